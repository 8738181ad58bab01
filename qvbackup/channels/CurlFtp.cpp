/*
 * Runs one FTP upload, download or batch of deletions at a time on an event loop through a libcurl
 * handle. A start method clears the previous request's flags, settles the connected callback, sets
 * the common options in reset(), adds its own and hands over to execute(). That order matters,
 * since reset() installs the pre-request hook only if a callback is stored. File data flows
 * through passData(), which also stamps the time that idleCheck() measures against. cancel() and
 * the watchdog set flags that the progress callback reads. onComplete() and onError() drop the
 * timers before they tell the owner.
 */
#include "channels/CurlFtp.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Worker.h"

#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace qvbackup {

namespace {

constexpr double kickInterval = 0.05;

// Monotonic, so a change of the wall clock neither triggers nor delays the watchdog; only
// differences between two values mean anything.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Called from libcurl's C code, through which no exception may pass: one that is caught here is
// logged and aborts the request instead.
int curlPrereq(void* clientp, char*, char*, int, int) {
    try {
        return static_cast<CurlFtp*>(clientp)->preReqCb();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "FTP connected event failed: %s", e.what());
    } catch (...) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "FTP connected event failed");
    }
    return CURL_PREREQFUNC_ABORT;
}

// Unreserved characters and the directory separator stay; libcurl decodes
// the rest back to the byte itself.
std::string encodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too: 0xE4
        // becomes "%E4".
        auto c = static_cast<unsigned char>(path[i]);
        // Only a slash at index 0 is encoded: "/a b" becomes "%2Fa%20b". Left plain, it would
        // merge with the URL's own separator and the path would start at the login directory.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || (c == '/' && i != 0);
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string urlPrefix(const std::string& host, int port) {
    std::string url = "ftp://" + host;
    if (port != -1) url += ":" + std::to_string(port);
    return url + "/";
}

}  // namespace

void CurlFtp::SlistFree::operator()(curl_slist* list) const {
    curl_slist_free_all(list);
}

CurlFtp::CurlFtp(std::string host, int port, std::string user, std::string password, bool insecure,
                 bool keepAlive, DataCb dataCb, ErrorCb errorCb, FinishedCb finishedCb)
    : host(std::move(host)),
      port(port),
      user(std::move(user)),
      password(std::move(password)),
      insecure(insecure),
      keepAlive(keepAlive),
      finishedCb(std::move(finishedCb)),
      errorCb(std::move(errorCb)),
      dataCb(std::move(dataCb)) {
    // The members are checked, not the parameters of the same name, which have been moved from by
    // now.
    checkText(this->host, "host");
    checkText(this->user, "user");
    checkText(this->password, "password");
}

CurlFtp::~CurlFtp() = default;

void CurlFtp::checkText(const std::string& value, const char* what) {
    // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::runtime_error(std::string("Invalid FTP ") + what + ": line breaks are not allowed");
}

std::string CurlFtp::fileUrl(const std::string& host, int port, const std::string& path) {
    return urlPrefix(host, port) + encodePath(path);
}

std::string CurlFtp::directoryUrl(const std::string& host, int port, const std::string& path) {
    size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b/", and a bare "c" gives an empty directory, the login one. For "/c" the
    // slash itself is encoded, so the next line adds a separator: "%2F/".
    std::string dir = encodePath(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return urlPrefix(host, port) + dir;
}

void CurlFtp::beginRequest(const std::string& path) {
    // Cleared before the path check can throw, so that isTimedOut() and wasConnected() never
    // answer for an earlier request.
    cancelled = false;
    idleTimedOut = false;
    connectPending = false;
    reachedServer = false;
    ownerPaused = false;
    lastActivity = steadySeconds();
    checkText(path, "path");
}

// Clears the handle and builds the common set-up again, so no option of an upload leaks into a
// following deletion. connectedCb must be settled before this call.
void CurlFtp::reset() {
    curl.reset();
    curl.setCompleteCallback([this] { onComplete(); });
    curl.setErrorCallback([this](CURLcode code, const char* text) { onError(code, text); });
    if (connectedCb) {
        curl.setOpt(CURLOPT_PREREQFUNCTION, &curlPrereq);
        curl.setOpt(CURLOPT_PREREQDATA, static_cast<void*>(this));
        if (!connectedWake) connectedWake.reset(workerLoop->watchAsync([this] { connectedEvent(); }));
    }
    // Reports each header line as consumed; a smaller count would make libcurl fail the transfer.
    curl.setHeaderCallback([](char*, size_t size, size_t count) { return size * count; });
    curl.setOpt(CURLOPT_USERAGENT, "Quelvane/qvbackup 0.1");
    curl.setOpt(CURLOPT_TCP_KEEPALIVE, 1L);
    curl.setOpt(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // libcurl asks this while connecting, transferring or paused and then
    // continued: the way cancel() and the watchdog end a request.
    curl.setProgressCallback([this](long, long, long, long) { return cancelled || idleTimedOut ? 1 : 0; });
    curl.setOpt(CURLOPT_USERNAME, user);
    curl.setOpt(CURLOPT_PASSWORD, password);
    curl.setOpt(CURLOPT_FORBID_REUSE, 1L);
    curl.setOpt(CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    // Before 8.9 libcurl ends a TLS 1.3 data connection so that servers may
    // lose the end of an upload (and answer 426): TLS 1.2 there.
    if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080900)
        curl.setOpt(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    if (insecure) {
        curl.setOpt(CURLOPT_SSL_VERIFYHOST, 0L);
        curl.setOpt(CURLOPT_SSL_VERIFYPEER, 0L);
    }
    // No limit on the total time: a large file may take hours, and only a lack of progress should
    // end it.
    curl.setOpt(CURLOPT_TIMEOUT, 0L);
    kickTimer.reset(workerLoop->watchTimer(
        kickInterval, [this](int) { kick(); }, true, true));
    if (keepAlive) {
        curl.setOpt(CURLOPT_TCP_KEEPALIVE, 1L);
        curl.setOpt(CURLOPT_TCP_KEEPIDLE, 120L);
        curl.setOpt(CURLOPT_TCP_KEEPINTVL, 60L);
#if LIBCURL_VERSION_NUM >= 0x080900
        // Checked at run time as well, since the library loaded may be older than the headers
        // compiled against. With it a dead peer is noticed after about 120 + 3 * 60 = 300 seconds.
        if (curl_version_info(CURLVERSION_NOW)->version_num >= 0x080900) curl.setOpt(CURLOPT_TCP_KEEPCNT, 3L);
#endif
        idleTimer.reset();
    } else {
        idleTimer.reset(workerLoop->watchTimer(
            idleTimeout, [this](int) { idleCheck(); }, false, true));
    }
}

void CurlFtp::startUpload(std::string path, ConnectedCb connected) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    beginRequest(path);
    if (connected) connectedCb = std::move(connected);
    reset();
    if (path.empty()) throw std::out_of_range("empty FTP path");
    curl.setOpt(CURLOPT_URL, fileUrl(host, port, path));
    curl.setOpt(CURLOPT_UPLOAD, 1L);
    curl.setWriteCallback([this](char* buffer, size_t size, size_t count) -> size_t {
        return passData(buffer, size, count, CURL_READFUNC_PAUSE);
    });
    // If changing into a directory fails, libcurl creates it and tries again, even when the
    // creation fails because another client was quicker.
    curl.setOpt(CURLOPT_FTP_CREATE_MISSING_DIRS, long(CURLFTP_CREATE_DIR_RETRY));
    execute();
}

void CurlFtp::startDownload(std::string path, ConnectedCb connected) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    beginRequest(path);
    if (connected) connectedCb = std::move(connected);
    reset();
    if (path.empty()) throw std::out_of_range("empty FTP path");
    curl.setOpt(CURLOPT_URL, fileUrl(host, port, path));
    curl.setOpt(CURLOPT_UPLOAD, 0L);
    // Data that arrives counts as activity too, so a long restore is not
    // taken for an idle one.
    curl.setDataCallback([this](char* data, size_t size, size_t count) -> size_t {
        return passData(data, size, count, CURL_WRITEFUNC_PAUSE);
    });
    execute();
}

// pauseCode is the direction's own pause value, returned by the owner in place of a count. Any
// other result, also the 0 that ends an upload, counts as activity; a pause does not, so the
// watchdog keeps measuring through it.
size_t CurlFtp::passData(char* data, size_t size, size_t count, size_t pauseCode) {
    // Data moves: nothing to nudge any more. (Maybe called from kick().)
    if (kickTimer) kickTimer->stop();
    const unsigned long n = dataCb(this, data, size, count);
    if (n != pauseCode)
        lastActivity = steadySeconds();
    else
        ownerPaused = true;
    return n;
}

void CurlFtp::execute() {
    // Set before libcurl starts, because preReqCb() and kick() do nothing while it is false.
    running = true;
    try {
        curl.execute();
    } catch (...) {
        endRequest();
        throw;
    }
}

void CurlFtp::deleteFile(std::string path) {
    deleteFiles({std::move(path)});
}

void CurlFtp::deleteFiles(const std::vector<std::string>& paths) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    beginRequest(std::string());
    for (const std::string& p : paths) checkText(p, "path");
    // Dropped for good: a later upload or download started without a callback gets no connected
    // event either.
    connectedCb = nullptr;
    reset();
    if (paths.empty() || paths.front().empty()) throw std::out_of_range("empty FTP path");
    // The commands go out before libcurl changes directory, so each DELE carries its whole path,
    // unencoded; the URL merely gives the request a valid target.
    curl.setOpt(CURLOPT_URL, directoryUrl(host, port, paths.front()));
    curl.setOpt(CURLOPT_UPLOAD, 0L);
    // The listing libcurl fetches after the commands is of no use.
    curl.setDataCallback([](char*, size_t size, size_t count) { return size * count; });
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const std::string& p : paths) {
        curl_slist* extended = curl_slist_append(list.get(), ("DELE " + p).c_str());
        if (extended == nullptr) throw std::runtime_error("Failed to add FTP command");
        // Appending returns the same head once the list has one, so resetting without the release
        // would free the list just extended. A failed append leaves the old list to its owner.
        list.release();
        list.reset(extended);
    }
    curl.setOpt(CURLOPT_QUOTE, list.get());
    // libcurl keeps only the pointer, so the list must outlive this function; the move changes its
    // owner, not its address.
    quoteList = std::move(list);
    execute();
}

void CurlFtp::pause(cURLpp::pauseBits bits) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    // Set before the call, since continuing may run the data callback at once, and a new pause
    // from there must not be overwritten.
    ownerPaused = bits != cURLpp::CONT;
    curl.pause(bits);
}

void CurlFtp::kick() {
    if (!running || ownerPaused) return;
    try {
        curl.pause(cURLpp::ALL);
        curl.pause(cURLpp::CONT);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "FTP request nudge: %s", e.what());
    }
}

void CurlFtp::cancel() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    cancelled = true;
}

int CurlFtp::preReqCb() {
    if (!running || !connectedWake) return 0;
    reachedServer = true;
    connectPending = true;
    // The owner's callback is put off to the loop, as it may destroy this object or start a
    // request, which must not happen inside libcurl's own call.
    connectedWake->trigger();
    return 0;
}

void CurlFtp::connectedEvent() {
    // A request that has ended meanwhile gets no connected event.
    if (!running || !std::exchange(connectPending, false) || !connectedCb) return;
    // A copy, because the callback may replace the stored one by starting another request.
    ConnectedCb cb = connectedCb;
    cb(this);
}

// Leaves reachedServer and idleTimedOut alone, so the owner can still ask for them in its final
// callback.
void CurlFtp::endRequest() {
    running = false;
    connectPending = false;
    idleTimer.reset();
    kickTimer.reset();
}

void CurlFtp::onComplete() {
    quoteList.reset();
    endRequest();
    // A copy: the owner may destroy this object from within the callback.
    FinishedCb cb = finishedCb;
    cb(this);
}

void CurlFtp::onError(CURLcode code, const char* text) {
    quoteList.reset();
    // Before the owner hears of it: a request started from within errorCb would otherwise lose its
    // running flag and timers here.
    endRequest();
    // libcurl leaves its message empty for some failures (a 421 greeting).
    std::string message = text != nullptr && *text != '\0' ? text : curl_easy_strerror(code);
    ErrorCb cb = errorCb;
    cb(this, code, message.c_str());
}

void CurlFtp::idleCheck() {
    if (!running) return;
    double idle = steadySeconds() - lastActivity;
    if (idle < idleTimeout) {
        // Data only updates the time stamp, so the timer is set again for the rest. With a limit
        // of 60 and data last seen at second 45, it fires at 60, waits 45 more and checks again at
        // 105.
        idleTimer->set(idleTimeout - idle);
        return;
    }
    idleTimedOut = true;
    // A paused transfer asks its progress function (and its data source)
    // again only once it runs.
    try {
        // The watchdog overrides a pause by the owner, which would otherwise keep the request from
        // ever ending.
        ownerPaused = false;
        curl.pause(cURLpp::ALL);
        curl.pause(cURLpp::CONT);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "FTP idle watchdog: %s", e.what());
    }
}

}  // namespace qvbackup
