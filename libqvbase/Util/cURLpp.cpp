/*
 * Runs HTTP-style transfers through libcurl, either blocking in execute(result) or asynchronously
 * on one process-wide multi handle driven by the event loop that init() bound. For the latter
 * libcurl names sockets and deadlines through two callbacks; their watchers report back with
 * curl_multi_socket_action(), and checkMultiInfo() then runs completed() for each finished
 * transfer on the loop thread. _multiMtx guards this shared state and is released while complete
 * and error callbacks run. Exceptions from data callbacks cannot cross libcurl's C frames, so they
 * are stored in the object and reported when the transfer ends.
 */
#include "Util/cURLpp.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/WatcherPtr.h"

// Null until the first asynchronous transfer, and again after cleanup() or an init() with a loop.
CURLM* cURLpp::_cmulti = nullptr;
// Not recursive. The socket and timer callbacks run inside libcurl calls made with it held, so
// they must not lock it. The same holds for the header, body, write, progress and debug callbacks
// of an asynchronous transfer: they must not start or destroy a transfer or call boundLoop().
std::mutex cURLpp::_multiMtx;
EventLoop* cURLpp::_loop = nullptr;
WatcherPtr<EventWatcherTimer> cURLpp::_cmultiTimer;
// Written by curl_multi_socket_action(): the transfers still in progress.
int cURLpp::_runningRequests = 0;
bool cURLpp::_curlGlobalInitialized = false;
// The defaults reach a handle in setDefaults(), so a change affects new objects and those that
// call reset(), not handles already set up.
bool cURLpp::_dfltSslVerifyPeer = true;
bool cURLpp::_dfltSslVerifyHost = true;
bool cURLpp::_dfltSslVerifyStatus = false;
long cURLpp::_dfltTimeout = 60;

// Options this class sets itself; checkOption() refuses them. CURLOPT_PRIVATE, for one, holds the
// object's address, and another value there would send checkMultiInfo() to a wrong object.
// Headers, CA data, logging and callbacks have their own methods instead.
const std::vector<CURLoption> cURLpp::_internalOpts = {
    CURLOPT_HEADERFUNCTION,   CURLOPT_HEADERDATA,       CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA,
    CURLOPT_READFUNCTION,     CURLOPT_READDATA,         CURLOPT_ERRORBUFFER,   CURLOPT_PRIVATE,
    CURLOPT_XFERINFOFUNCTION, CURLOPT_XFERINFODATA,     CURLOPT_NOPROGRESS,    CURLOPT_VERBOSE,
    CURLOPT_STDERR,           CURLOPT_HTTPHEADER,       CURLOPT_CAINFO,        CURLOPT_CAPATH,
    CURLOPT_SSLCERTTYPE,      CURLOPT_SSL_CTX_FUNCTION, CURLOPT_SSL_CTX_DATA,  CURLOPT_DEBUGFUNCTION,
    CURLOPT_DEBUGDATA};

const std::vector<CURLMoption> cURLpp::_internalMultiOpts = {CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION};

namespace {

// The I/O watcher of each socket libcurl asked us to watch (libcurl's socket
// data points at it too). Guarded by _multiMtx.
std::map<curl_socket_t, WatcherPtr<EventWatcherIO>> g_socketWatchers;
// Socket watchers that libcurl gave up on another thread (a transfer detached
// by its destructor). Their callback may be running on the loop thread right
// now, so they are only stopped there and deleted by the loop thread later.
// Guarded by _multiMtx.
std::vector<WatcherPtr<EventWatcherIO>> g_retiredWatchers;

// Loop thread (or no loop running), under _multiMtx.
void deleteRetiredWatchers() {
    g_retiredWatchers.clear();
}

// Transfers whose completion runs right now, with the thread running it, so
// that a destructor on another thread can wait for it. Guarded by _multiMtx.
std::vector<std::pair<const cURLpp*, std::thread::id>> g_completing;
// Waited on with _multiMtx by detachTransfer() and signalled by checkMultiInfo() after each
// completion.
std::condition_variable g_completionEnded;

// Call with _multiMtx held. Entries of the calling thread do not count: a callback that destroys
// its own transfer would otherwise wait for itself forever.
bool completingElsewhere(const cURLpp* transfer) {
    std::thread::id self = std::this_thread::get_id();
    return std::any_of(g_completing.begin(), g_completing.end(),
                       [&](const auto& entry) { return entry.first == transfer && entry.second != self; });
}

// Relies on the GNU strerror_r(), which returns the address of the text and may leave buf unused.
std::string errnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof(buf));
}

std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Process level

void cURLpp::init(EventLoop* loop, int flags) {
    // Tested before the mutex is taken, so two threads must not make the first call at once. The
    // flags count in that call alone, until cleanup() clears the mark.
    if (!_curlGlobalInitialized) {
        curl_global_init(flags);
        _curlGlobalInitialized = true;
    }
    std::unique_lock<std::mutex> lock(_multiMtx);
    // A null loop unbinds: the timer goes and execute() without a result throws from now on, while
    // an existing multi handle is kept.
    if (loop == nullptr) {
        _cmultiTimer.reset();
        _loop = nullptr;
        return;
    }
    // A timer of another loop goes; one its loop already deleted (a forked
    // worker's inherited loop, a destroyed loop) is only forgotten.
    if (_cmultiTimer && _cmultiTimer->getLoop() != loop) _cmultiTimer.reset();
    // Set before the old multi handle goes, because releasing it may call curlCb_multiSockCb(),
    // which reads _loop and _cmulti; for the same reason _cmulti is cleared after the release.
    // Transfers still attached to the old handle end without a complete or error callback.
    _loop = loop;
    if (_cmulti != nullptr) curl_multi_cleanup(_cmulti);
    _cmulti = nullptr;
    // They watched the sockets of the multi handle just released.
    g_socketWatchers.clear();
    deleteRetiredWatchers();
    if (!_cmultiTimer) {
        _cmultiTimer.reset(loop->watchTimer(0.0, evTimerCb, false, true));
    } else {
        _cmultiTimer->set(0.0);
    }
}

void cURLpp::cleanup() {
    {
        // The multi handle is released first, while the loop, the timer and the watchers that its
        // callbacks use still exist. curl_global_cleanup() comes last because no libcurl call may
        // follow it, so transfer objects have to be destroyed before cleanup().
        std::unique_lock<std::mutex> lock(_multiMtx);
        if (_cmulti != nullptr) {
            curl_multi_cleanup(_cmulti);
            _cmulti = nullptr;
        }
        g_socketWatchers.clear();
        deleteRetiredWatchers();
        _cmultiTimer.reset();
        _loop = nullptr;
        _runningRequests = 0;
    }
    if (_curlGlobalInitialized) {
        curl_global_cleanup();
        _curlGlobalInitialized = false;
    }
}

EventLoop* cURLpp::boundLoop() {
    std::lock_guard<std::mutex> lock(_multiMtx);
    return _loop;
}

// Made by the first transfer, not by init(): a process that never makes
// one never loads libcurl.
CURLM* cURLpp::multiHandle() {
    // Call with _multiMtx held. Returns null when there is neither a handle nor a loop to drive a
    // new one.
    if (_cmulti != nullptr || _loop == nullptr) return _cmulti;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("Curl Multi init failed");
    // Set up through the local pointer, so a failure leaves _cmulti null and the next transfer
    // tries again.
    CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, curlCb_multiSockCb);
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, curlCb_multiTimerCb);
    if (rc != CURLM_OK) {
        curl_multi_cleanup(multi);
        throw std::runtime_error(
            StringUtil::sprintf("Curl Multi failed setopt socket/timer cb: %s", curl_multi_strerror(rc)));
    }
    _cmulti = multi;
    return _cmulti;
}

// A loop blocked in its wait does not see a watcher or deadline changed by another thread until it
// is woken. On the loop thread itself nothing is needed. Call with _multiMtx held, which guards
// _loop.
void cURLpp::wakeLoopFromOtherThread() {
    if (_loop != nullptr && !_loop->isLoopThread()) _loop->wakeup();
}

// ---------------------------------------------------------------------------
// Object

cURLpp::cURLpp() {
    std::memset(_errorBuffer, 0, sizeof(_errorBuffer));
    _curl = curl_easy_init();
    if (_curl == nullptr) throw std::runtime_error("Failed to initialize curl!");
    try {
        cURLpp::setDefaults();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // freed here.
        curl_easy_cleanup(_curl);
        throw;
    }
}

cURLpp::~cURLpp() {
    // Comes first, so that no completion still uses the object on another thread. The handle is
    // then freed under the mutex, as closing its connection may call the socket callback. The
    // header list goes last because libcurl keeps a pointer to it, not a copy.
    detachTransfer();
    if (_curl != nullptr) {
        std::lock_guard<std::mutex> lock(_multiMtx);
        curl_easy_cleanup(_curl);
    }
    curl_slist_free_all(_headers);
}

// On return the transfer is out of the multi handle and no other thread runs its completion;
// called from its own callback it returns without waiting. The caller must not hold _multiMtx, nor
// a lock the complete or error callback needs, since the wait would then not end.
void cURLpp::detachTransfer() noexcept {
    if (_curl == nullptr) return;
    std::unique_lock<std::mutex> lock(_multiMtx);
    for (;;) {
        // A handle that is not attached is ignored by libcurl; removing it
        // also drops a completion message not read yet.
        if (_cmulti != nullptr) curl_multi_remove_handle(_cmulti, _curl);
        if (!completingElsewhere(this)) return;
        // Its complete or error callback runs on the loop thread; it may even
        // have started the transfer again, hence the second removal.
        g_completionEnded.wait(lock);
    }
}

void cURLpp::checkOption(CURLoption option) const {
    if (std::find(_internalOpts.begin(), _internalOpts.end(), option) != _internalOpts.end())
        throw std::runtime_error("This curl opt is used internally!");
}

// curl_easy_setopt() is variadic and reads the type the option calls for, so long, pointer and
// function pointer each have their own method; an int passed as a long option would be read
// wrongly.
void cURLpp::setOptLong(CURLoption option, long value) {
    checkOption(option);
    CURLcode rc = curl_easy_setopt(_curl, option, value);
    if (rc != CURLE_OK)
        throw std::runtime_error(StringUtil::sprintf("Curl Easy setopt failed: %s", curl_easy_strerror(rc)));
}

// Whether libcurl copies the data depends on the option. It copies most strings, but
// CURLOPT_POSTFIELDS keeps the pointer, so that buffer must live until the transfer has ended.
void cURLpp::setOptPtr(CURLoption option, const void* value) {
    checkOption(option);
    CURLcode rc = curl_easy_setopt(_curl, option, value);
    if (rc != CURLE_OK)
        throw std::runtime_error(StringUtil::sprintf("Curl Easy setopt failed: %s", curl_easy_strerror(rc)));
}

void cURLpp::setOptFunc(CURLoption option, void (*value)()) {
    checkOption(option);
    CURLcode rc = curl_easy_setopt(_curl, option, value);
    if (rc != CURLE_OK)
        throw std::runtime_error(StringUtil::sprintf("Curl Easy setopt failed: %s", curl_easy_strerror(rc)));
}

void cURLpp::setDefaults() {
    setOpt(CURLOPT_SSL_VERIFYPEER, _dfltSslVerifyPeer ? 1L : 0L);
    // 2 is libcurl's value for checking the host name against the certificate; 0 turns the check
    // off.
    setOpt(CURLOPT_SSL_VERIFYHOST, _dfltSslVerifyHost ? 2L : 0L);
    setOpt(CURLOPT_SSL_VERIFYSTATUS, _dfltSslVerifyStatus ? 1L : 0L);
    setOpt(CURLOPT_TIMEOUT, _dfltTimeout);
}

void cURLpp::reset() {
    // Clears the handle's options but not this object's members. Headers, the CA store and the
    // header and data callbacks apply again at the next execution. Progress, write and debug
    // callbacks stay stored but are not called until their setters install them again.
    curl_easy_reset(_curl);
    setDefaults();
}

void cURLpp::addHeader(const std::string& line) {
    // The line is copied. On failure the old list is still valid, so _headers changes only after
    // success.
    struct curl_slist* list = curl_slist_append(_headers, line.c_str());
    if (list == nullptr) throw std::runtime_error("Failed to add header!");
    _headers = list;
}

// A path and a memory store exclude each other: each form clears the other's fields, so the last
// call counts. Type 0 marks that no memory store is set.
void cURLpp::setCaStore(const std::string& path) {
    _caPath = path;
    _caData = nullptr;
    _caLength = 0;
    _caStoreType = 0;
}

void cURLpp::setCaStore(const unsigned char* data, size_t length, caStoreType type) {
    // Only the pointer is kept, so the bytes must stay valid while transfers run; curlCb_sslCtx()
    // reads them when a TLS context is set up.
    _caData = data;
    _caLength = length;
    _caStoreType = type;
    _caPath.clear();
}

void cURLpp::sslVerifyPeer(bool verify) {
    setOpt(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
}
void cURLpp::sslVerifyHost(bool verify) {
    setOpt(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
}
void cURLpp::sslVerifyStatus(bool verify) {
    setOpt(CURLOPT_SSL_VERIFYSTATUS, verify ? 1L : 0L);
}

// A null stream turns logging off. Otherwise the stream must stay open as long as the handle may
// write to it; a debug callback, once installed, receives the output in its place.
void cURLpp::enableDebugLog(FILE* stream) {
    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_VERBOSE, stream != nullptr ? 1L : 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_STDERR, stream);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl Easy: setopt failed debug log: %s", curl_easy_strerror(rc)));
}

void cURLpp::pause(pauseBits bits) {
    // When a transfer is resumed, libcurl may deliver held-back data from inside this call. No
    // lock is taken, so an asynchronous transfer has to be paused and resumed on the loop thread.
    CURLcode rc = curl_easy_pause(_curl, bits);
    if (rc != CURLE_OK)
        throw std::runtime_error(StringUtil::sprintf("Curl easy pause error: %s", curl_easy_strerror(rc)));
}

void cURLpp::setHeaderCallback(dataCallback_t cb) {
    _headerCb = std::move(cb);
}
void cURLpp::setDataCallback(dataCallback_t cb) {
    _dataCb = std::move(cb);
}
void cURLpp::setCompleteCallback(completeCallback_t cb) {
    _completeCb = std::move(cb);
}
void cURLpp::setErrorCallback(errorCallback_t cb) {
    _errorCb = std::move(cb);
}

void cURLpp::setProgressCallback(progressCallback_t cb) {
    _progressCb = std::move(cb);
    // libcurl calls the progress function only while NOPROGRESS is 0. A non-zero result from the
    // callback stops the transfer.
    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, curlCb_progressCb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl Easy setopt failed process cb: %s", curl_easy_strerror(rc)));
}

// Supplies the upload body: what libcurl calls its read function is a write from this side. The
// callback fills the buffer and returns the bytes stored; 0 ends the upload.
void cURLpp::setWriteCallback(dataCallback_t cb) {
    _writeCb = std::move(cb);
    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_READFUNCTION, curlCb_writeCb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_READDATA, this);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl easy setopt failed write cb: %s", curl_easy_strerror(rc)));
}

void cURLpp::setDebugCallback(debugCallback_t cb) {
    _debugCb = std::move(cb);
    // An empty callback leaves the handle's options as they are; if curlCb_debugCb() was installed
    // earlier, it now drops the output.
    if (!_debugCb) return;
    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_DEBUGFUNCTION, curlCb_debugCb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_DEBUGDATA, this);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl Easy setopt failed debug cb: %s", curl_easy_strerror(rc)));
}

// ---------------------------------------------------------------------------
// Execution

void cURLpp::setGenericExecuteOpts(bool header, bool body) {
    // Repeated for each execution because reset() clears these options. The handle gets the
    // addresses of this object and its error buffer, so the object must stay in place while a
    // transfer runs.
    CURLcode rc = CURLE_OK;
    if (header) {
        rc = curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, curlCb_readHeaderLine);
        if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_HEADERDATA, this);
    }
    if (rc == CURLE_OK && body) {
        rc = curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, curlCb_readBody);
        if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_PRIVATE, this);
    if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, _errorBuffer);
    if (rc != CURLE_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl Easy: setopt failed generic Opts: %s", curl_easy_strerror(rc)));
    if (_headers != nullptr) curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
    // An error left from an earlier run would otherwise be reported for this one.
    _callbackError = nullptr;
    _callbackErrorText.clear();
    setSSLCaOpts();
}

void cURLpp::setSSLCaOpts() {
    // A directory is given as CAPATH, anything else as a CAINFO bundle. With neither a path nor a
    // memory store the handle's existing CA settings stay.
    if (!_caPath.empty()) {
        struct stat st;
        if (::stat(_caPath.c_str(), &st) != 0)
            throw std::runtime_error(StringUtil::sprintf("Failed to stat file '%s': %s'", _caPath.c_str(),
                                                         errnoText(errno).c_str()));
        CURLcode rc =
            curl_easy_setopt(_curl, S_ISDIR(st.st_mode) ? CURLOPT_CAPATH : CURLOPT_CAINFO, _caPath.c_str());
        if (rc != CURLE_OK)
            throw std::runtime_error(
                StringUtil::sprintf("Curl Easy: setopt failed to set ca opts: %s", curl_easy_strerror(rc)));
    } else if (_caStoreType != 0) {
        if (_caData == nullptr)
            throw std::runtime_error("Invalid state found caSore type known but no ca data available!");
        // The default locations are switched off, so that the certificates added by
        // curlCb_sslCtx() are the ones that count.
        curl_easy_setopt(_curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(_curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, curlCb_sslCtx);
        curl_easy_setopt(_curl, CURLOPT_SSL_CTX_DATA, this);
    }
}

// Blocks the calling thread and needs no event loop. result is borrowed, and filled by the header
// and body functions when no callback takes their place.
cURLresult* cURLpp::execute(cURLresult* result) {
    _result = result;
    setGenericExecuteOpts(true, true);
    CURLcode rc = curl_easy_perform(_curl);
    // Comes before the rc check, so the caller gets the exception its callback threw and not
    // libcurl's general text about an aborted transfer.
    rethrowCallbackError();
    if (rc != CURLE_OK)
        throw std::runtime_error(StringUtil::sprintf("Curl easy perform failed: %s", curl_easy_strerror(rc)));
    return result;
}

void cURLpp::rethrowCallbackError() {
    if (_callbackError) {
        std::exception_ptr error = _callbackError;
        // Cleared before the throw, so the same error is not reported a second time.
        _callbackError = nullptr;
        std::rethrow_exception(error);
    }
}

void cURLpp::execute() {
    {
        // An early check before options are set. The loop may be unbound once the lock is
        // released, so addToMulti() checks again under its own lock.
        std::lock_guard<std::mutex> lock(_multiMtx);
        if (_loop == nullptr)
            throw std::runtime_error("cURLpp::execute() called without event loop initialization");
    }
    setGenericExecuteOpts(true, true);
    addToMulti();
}

void cURLpp::addToMulti() {
    std::lock_guard<std::mutex> lock(_multiMtx);
    if (multiHandle() == nullptr)
        throw std::runtime_error("cURLpp::execute() called without event loop initialization");
    // Does no transfer work here: libcurl asks for a short timeout, and evTimerCb() then starts
    // the transfer on the loop thread. A handle that is still attached is refused, which ends in
    // the exception below.
    CURLMcode rc = curl_multi_add_handle(_cmulti, _curl);
    if (rc != CURLM_OK)
        throw std::runtime_error(
            StringUtil::sprintf("Curl Multi add handle failed: %s", curl_multi_strerror(rc)));
}

// Runs on the loop thread without _multiMtx, so its callbacks may start or destroy transfers. No
// member is touched after a callback, since it may have destroyed this object. If a data callback
// threw "disk full", libcurl ends with a write error and the error callback gets that code with
// the text "disk full".
void cURLpp::completed(CURLcode code) {
    _finished = true;
    // Copies: a callback may reset and re-execute this object, replacing the
    // callbacks and the error text while they are in use.
    if (_callbackError) {
        // The transfer was stopped by an error of ours: report that text.
        _callbackError = nullptr;
        std::string text = _callbackErrorText;
        // A debug callback can throw in a transfer that still succeeds; the error callback then
        // gets a failure code to go with the text.
        if (code == CURLE_OK) code = CURLE_ABORTED_BY_CALLBACK;
        if (errorCallback_t cb = _errorCb) cb(code, text.c_str());
        return;
    }
    if (code != CURLE_OK) {
        // May be empty, as libcurl does not give a detailed text for each failure.
        std::string text = _errorBuffer;
        if (errorCallback_t cb = _errorCb) cb(code, text.c_str());
    } else if (completeCallback_t cb = _completeCb) {
        cb();
    }
}

void cURLpp::noteCallbackError(std::exception_ptr error) noexcept {
    // The first error is the cause and is kept; later ones are often its consequences.
    if (_callbackError) return;
    _callbackError = error;
    // Copying the text can itself fail for lack of memory. The stored exception still marks the
    // failure, with an empty text.
    try {
        _callbackErrorText = exceptionText(error);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Event-loop glue

int cURLpp::curlCb_multiSockCb(CURL*, curl_socket_t s, int what, void*, void*) {
    try {
        // Called under _multiMtx, on whichever thread drives libcurl: the
        // loop thread, or a thread that starts or destroys a transfer.
        auto it = g_socketWatchers.find(s);
        // An entry can hold an empty pointer when the loop has already deleted its watchers; a new
        // watcher then takes its place below.
        EventWatcherIO* watcher = it != g_socketWatchers.end() ? it->second.get() : nullptr;
        if (what == CURL_POLL_REMOVE) {
            if (it != g_socketWatchers.end()) {
                // On another thread the watcher moves to the retired list and erase() removes an
                // empty entry. On the loop thread erase() deletes the watcher at once.
                if (_loop != nullptr && !_loop->isLoopThread()) {
                    if (watcher != nullptr) watcher->stop();
                    g_retiredWatchers.push_back(std::move(it->second));
                }
                g_socketWatchers.erase(it);
            }
            wakeLoopFromOtherThread();
            curl_multi_assign(_cmulti, s, nullptr);
            return 0;
        }
        // Keeps the read bit 1 and the write bit 2, which libcurl and the watchers number alike:
        // CURL_POLL_INOUT is 3 and asks for both.
        int events = what & 3;
        if (watcher != nullptr) {
            // The event set is changed while the watcher is stopped, then it is started again with
            // the new one.
            watcher->stop();
            watcher->set(events);
            watcher->start();
        } else {
            int fd = s;
            // The lambda passes fd by value and evSocketCb() is static, so nothing is read from
            // the watcher if libcurl gives the socket up, and the watcher is deleted, during its
            // own callback.
            WatcherPtr<EventWatcherIO> owned(
                _loop->watchIO(fd, events, [fd](int fired) { evSocketCb(fd, fired); }));
            watcher = owned.get();
            g_socketWatchers[s] = std::move(owned);
            curl_multi_assign(_cmulti, s, watcher);
            watcher->start();
        }
        wakeLoopFromOtherThread();
        return 0;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    } catch (...) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "unknown exception in curl socket callback");
    }
    // Tells libcurl that the socket cannot be watched; the exception itself must not pass through
    // its C code.
    return -1;
}

// libcurl's one deadline for the whole multi handle: 1500 sets the timer to 1.5 seconds, 0 means
// as soon as possible and -1 leaves it stopped. It only arms the timer, because this runs inside a
// libcurl call and must not enter curl_multi_socket_action() again.
int cURLpp::curlCb_multiTimerCb(CURLM*, long timeoutMs, void*) {
    try {
        if (!_cmultiTimer) return 0;
        _cmultiTimer->stop();
        if (timeoutMs >= 0) _cmultiTimer->set(timeoutMs / 1000.0);
        wakeLoopFromOtherThread();
        return 0;
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, e.what());
    } catch (...) {
        QV_LOG(Log::ERR, Log::Category::Default, "unknown exception in curl timer callback");
    }
    return -1;
}

void cURLpp::evSocketCb(int fd, int events) {
    {
        // Held in its own block, because checkMultiInfo() locks the mutex again. The event may
        // arrive after cleanup() released the multi handle, hence the null test.
        std::lock_guard<std::mutex> lock(_multiMtx);
        if (_cmulti == nullptr) return;
        QV_ASSERT_LOOP_THREAD(_loop);
        deleteRetiredWatchers();
        // The event bits match libcurl's: 1 is readable, 2 is writable.
        CURLMcode rc = curl_multi_socket_action(_cmulti, fd, events & 3, &_runningRequests);
        if (rc != CURLM_OK)
            throw std::runtime_error(
                StringUtil::sprintf("Curl Multi socket action (socket) failed: %s", curl_multi_strerror(rc)));
    }
    checkMultiInfo();
}

void cURLpp::evTimerCb(int) {
    {
        std::lock_guard<std::mutex> lock(_multiMtx);
        if (_cmulti == nullptr) return;
        QV_ASSERT_LOOP_THREAD(_loop);
        deleteRetiredWatchers();
        // Lets libcurl handle expired timeouts and start newly added transfers; no socket is
        // involved, so the event mask is 0.
        CURLMcode rc = curl_multi_socket_action(_cmulti, CURL_SOCKET_TIMEOUT, 0, &_runningRequests);
        if (rc != CURLM_OK)
            throw std::runtime_error(
                StringUtil::sprintf("Curl Multi socket action (timer) failed: %s", curl_multi_strerror(rc)));
    }
    checkMultiInfo();
}

void cURLpp::checkMultiInfo() {
    std::exception_ptr firstError;
    std::unique_lock<std::mutex> lock(_multiMtx);
    QV_ASSERT_LOOP_THREAD(_loop);
    for (;;) {
        // Tested in each round, since a callback of the round before may have called cleanup() or
        // init().
        if (_cmulti == nullptr) break;
        int queued = 0;
        CURLMsg* msg = curl_multi_info_read(_cmulti, &queued);
        if (msg == nullptr) break;
        if (msg->msg != CURLMSG_DONE) continue;
        // Both values are copied now, because curl_multi_remove_handle() makes the message
        // invalid.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        char* priv = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        // Taken out before the callbacks run, so that they may execute the same object again.
        curl_multi_remove_handle(_cmulti, easy);
        auto* transfer = reinterpret_cast<cURLpp*>(priv);
        if (transfer == nullptr) continue;
        // Listed while its callbacks run without the mutex: a destructor on
        // another thread waits for them instead of freeing the object under
        // them.
        const std::pair<const cURLpp*, std::thread::id> entry(transfer, std::this_thread::get_id());
        g_completing.push_back(entry);
        lock.unlock();
        // A failing callback must not strand the transfers behind it.
        try {
            transfer->completed(code);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        // The search below runs from the back to the newest equal entry; base() points one past
        // it. With the match at index 1 of 3, base() is index 2 and the - 1 leads back to 1.
        lock.lock();
        // The callback may have destroyed the object: only its address is used.
        g_completing.erase(std::find(g_completing.rbegin(), g_completing.rend(), entry).base() - 1);
        // Wakes all waiters: destructors of different transfers share this condition, and each
        // checks for its own.
        g_completionEnded.notify_all();
    }
    lock.unlock();
    if (firstError) std::rethrow_exception(firstError);
}

// ---------------------------------------------------------------------------
// Transfer data

size_t cURLpp::readHeaderLine(char* data, size_t size, size_t nmemb) {
    // The header callback goes before the result. With neither, the transfer fails at its first
    // header line, whereas readBody() then discards the data and reports it as consumed.
    if (_headerCb) return _headerCb(data, size, nmemb);
    if (_result != nullptr) return _result->readHeaderLine(data, size, nmemb);
    throw std::runtime_error("Please specify a result pointer on execution or a header callback!");
}

size_t cURLpp::readBody(char* data, size_t size, size_t nmemb) {
    if (_dataCb) return _dataCb(data, size, nmemb);
    if (_result != nullptr) return _result->readBody(data, size, nmemb);
    return size * nmemb;
}

size_t cURLpp::curlCb_readHeaderLine(char* data, size_t size, size_t nmemb, void* userp) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        return self->readHeaderLine(data, size, nmemb);
    } catch (...) {
        self->noteCallbackError(std::current_exception());
    }
    // Fewer bytes than offered, so libcurl stops the transfer.
    return 0;
}

// Reports an exception by a count that differs from the offered one: 0 for 5 bytes, but 1 for an
// empty chunk, where 0 would mean success.
size_t cURLpp::curlCb_readBody(char* data, size_t size, size_t nmemb, void* userp) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        return self->readBody(data, size, nmemb);
    } catch (...) {
        self->noteCallbackError(std::current_exception());
    }
    // A short count makes libcurl stop with a write error.
    return size * nmemb == 0 ? 1 : 0;
}

size_t cURLpp::curlCb_writeCb(char* buffer, size_t size, size_t nmemb, void* userp) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        // Without a callback the upload ends here as if it had no more data; an exception aborts
        // the transfer instead.
        if (!self->_writeCb) return 0;
        return self->_writeCb(buffer, size, nmemb);
    } catch (...) {
        self->noteCallbackError(std::current_exception());
    }
    return CURL_READFUNC_ABORT;
}

int cURLpp::curlCb_progressCb(void* userp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        if (!self->_progressCb) return 0;
        return self->_progressCb(static_cast<long>(dlTotal), static_cast<long>(dlNow),
                                 static_cast<long>(ulTotal), static_cast<long>(ulNow));
    } catch (...) {
        self->noteCallbackError(std::current_exception());
    }
    // Non-zero makes libcurl abort the transfer.
    return 1;
}

int cURLpp::curlCb_debugCb(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        if (self->_debugCb) self->_debugCb(type, data, size);
    } catch (...) {
        // Debug output cannot stop a transfer; the error surfaces at its end.
        self->noteCallbackError(std::current_exception());
    }
    return 0;
}

CURLcode cURLpp::curlCb_sslCtx(CURL*, void* sslCtx, void* userp) {
    auto* self = static_cast<cURLpp*>(userp);
    try {
        // The store belongs to the TLS context and is not freed here.
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
        if (self->_caStoreType == PEM) {
            // Reads straight from _caData without copying it.
            BIO* bio = BIO_new_mem_buf(self->_caData, static_cast<int>(self->_caLength));
            if (bio == nullptr || store == nullptr) {
                BIO_free(bio);
                return CURLE_ABORTED_BY_CALLBACK;
            }
            STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            if (infos == nullptr) return CURLE_ABORTED_BY_CALLBACK;
            for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
                X509_INFO* info = sk_X509_INFO_value(infos, i);
                // The store takes its own reference, so freeing the whole list below does not
                // remove the certificate. An entry may hold a certificate, a revocation list, or
                // neither.
                if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
                if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
            }
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
            return CURLE_OK;
        }
        if (self->_caStoreType == DER) {
            if (store == nullptr) return CURLE_ABORTED_BY_CALLBACK;
            const unsigned char* p = self->_caData;
            size_t remaining = self->_caLength;
            // Certificates stand one after another, and d2i_X509() moves p past the one it read.
            // Of 2000 bytes with a first certificate of 900, 1100 remain for the next round. One
            // unreadable certificate fails the whole setup.
            while (remaining != 0) {
                const unsigned char* before = p;
                X509* cert = d2i_X509(nullptr, &p, static_cast<long>(remaining));
                if (cert == nullptr) {
                    char buf[256];
                    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
                    QV_LOG(Log::ERR, Log::Category::Util, "Error at d2i_X509: %s", buf);
                    return CURLE_ABORTED_BY_CALLBACK;
                }
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
                remaining -= static_cast<size_t>(p - before);
            }
            return CURLE_OK;
        }
    } catch (...) {
        self->noteCallbackError(std::current_exception());
    }
    // An unknown store type or an exception ends the connection attempt, so that it does not go on
    // without the requested certificates.
    return CURLE_ABORTED_BY_CALLBACK;
}

// ---------------------------------------------------------------------------

size_t cURLresult::readHeaderLine(char* data, size_t size, size_t nmemb) {
    std::string line(data, size * nmemb);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) _headers.push_back(std::move(line));
    // The count before trimming, since libcurl compares it with what it offered: "Server: x" with
    // CR and LF is stored as 9 characters but returns 11. The blank line that ends a header block
    // is not stored.
    return size * nmemb;
}

size_t cURLresult::readBody(char* data, size_t size, size_t nmemb) {
    // Appends, so chunks join in order, and a result used for a second transfer keeps the first
    // body in front.
    _body.append(data, size * nmemb);
    return size * nmemb;
}
