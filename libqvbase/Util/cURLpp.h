#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

class EventLoop;
class EventWatcherTimer;
class cURLresult;
template <class W>
class WatcherPtr;

// One libcurl easy transfer. It runs either synchronously on the calling
// thread (execute(result)) or asynchronously on the process's shared multi
// handle, which is driven by the bound EventLoop through libcurl's socket
// interface: watchers exist only for the sockets and the time-out libcurl asks
// for.
//
// Threads: an object is configured and executed by one thread at a time and is
// not reconfigured while its asynchronous transfer runs. Asynchronous
// transfers may be started and destroyed from any thread; all their callbacks
// run on the loop thread, with no lock of this class held.
//
// Destruction: any thread, also while the asynchronous transfer runs. The
// destructor detaches the transfer under _multiMtx first, so no header, data
// or other libcurl callback runs afterwards. When the completion callbacks of
// the object are running on the loop thread at that moment, a destructor on
// another thread waits until they have returned (so they must not wait for
// that thread); on the loop thread a complete or error callback may destroy
// its own object. A derived class whose members the callbacks use calls
// detachTransfer() first in its own destructor, before those members go.
// The static evSocketCb, evTimerCb and checkMultiInfo belong to the loop
// thread (asserted in debug builds).
//
// Lock order: _multiMtx before any lock of the event loop or its watchers.
//
// No exception crosses libcurl's frames: an error raised inside a callback
// stops the transfer; a synchronous execute() rethrows it once libcurl has
// returned, an asynchronous transfer reports its text through the error
// callback. Every asynchronous transfer ends with exactly one call of the
// complete or the error callback (when set); a transfer abandoned by
// destroying the object ends with none.
class cURLpp {
public:
    enum caStoreType : uint32_t { PEM = 1, DER = 2 };
    enum pauseBits {
        RECV = CURLPAUSE_RECV,
        SEND = CURLPAUSE_SEND,
        ALL = CURLPAUSE_ALL,
        CONT = CURLPAUSE_CONT
    };

    typedef std::function<size_t(char*, size_t, size_t)> dataCallback_t;
    typedef std::function<void()> completeCallback_t;
    typedef std::function<void(CURLcode, const char*)> errorCallback_t;
    typedef std::function<int(long, long, long, long)> progressCallback_t;
    typedef std::function<void(curl_infotype, char*, size_t)> debugCallback_t;

    // Throws "Failed to initialize curl!" when libcurl has no handle for us.
    cURLpp();
    cURLpp(const cURLpp&) = delete;
    cURLpp& operator=(const cURLpp&) = delete;

    // libcurl's global initialisation (once per process) and, with a loop, a
    // fresh shared multi handle bound to it, made by the first transfer;
    // transfers attached to a previous multi handle never complete. With null the loop is forgotten and only
    // synchronous transfers work. Call while no other thread uses libcurl.
    static void init(EventLoop* loop, int flags);
    // Releases the multi handle, its socket watchers and timer watcher, and
    // libcurl's global state. Call while no other thread uses libcurl; the
    // supervisor calls it before fork(). Watchers that their loop already
    // deleted (destroyed loop, hasForked) or that a parent process made are
    // only forgotten.
    static void cleanup();
    // The loop the multi handle is bound to, or null.
    static EventLoop* boundLoop();

    // Guarded option setter: options of _internalOpts throw "This curl opt is
    // used internally!" without reaching libcurl; a refusal throws "Curl Easy
    // setopt failed: %s". Integral values are passed as long (curl_off_t is
    // long here), strings as their characters, pointers unchanged.
    template <class T>
    void setOpt(CURLoption option, T value) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            setOptLong(option, static_cast<long>(value));
        } else if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
            setOptPtr(option, value.c_str());
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            setOptPtr(option, nullptr);
        } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
            setOptFunc(option, reinterpret_cast<void (*)()>(value));
        } else {
            static_assert(std::is_pointer_v<T>, "unsupported curl option value");
            setOptPtr(option, static_cast<const void*>(value));
        }
    }

    virtual size_t readHeaderLine(char* data, size_t size, size_t nmemb);
    virtual size_t readBody(char* data, size_t size, size_t nmemb);
    virtual void setDefaults();
    // Abandons a running asynchronous transfer: no callback runs for it.
    virtual ~cURLpp();
    // Appends "Name: value"; throws "Failed to add header!".
    virtual void addHeader(const std::string& line);
    // Resets the easy handle and applies the defaults. Stored callbacks, the
    // header list, CA settings and the result stay; the progress, upload and
    // debug registrations are gone until set again.
    virtual void reset();
    // Starts the transfer on the shared multi handle and returns at once; no
    // callback runs before it returns. Throws "cURLpp::execute() called
    // without event loop initialization" before init() with a loop. Any thread.
    virtual void execute();
    virtual void setHeaderCallback(dataCallback_t cb);
    virtual void setDataCallback(dataCallback_t cb);
    virtual void setCompleteCallback(completeCallback_t cb);
    virtual void setErrorCallback(errorCallback_t cb);
    virtual void setProgressCallback(progressCallback_t cb);
    // Supplies upload data (libcurl's read function).
    virtual void setWriteCallback(dataCallback_t cb);
    virtual void setDebugCallback(debugCallback_t cb);

    // Runs the transfer on the calling thread into `result` (unless header or
    // data callbacks are set). Throws "Curl easy perform failed: %s", or the
    // error a callback raised.
    cURLresult* execute(cURLresult* result);

    void setCaStore(const std::string& path);
    // The bytes are not copied: keep them alive while transfers run.
    void setCaStore(const unsigned char* data, size_t length, caStoreType type);
    void sslVerifyPeer(bool verify);
    void sslVerifyHost(bool verify);
    void sslVerifyStatus(bool verify);
    // libcurl's own verbose text to `stream`; null switches it off.
    void enableDebugLog(FILE* stream);
    // Throws "Curl easy pause error: %s".
    void pause(pauseBits bits);

    bool finished() const { return _finished; }
    const char* getError() const { return _errorBuffer; }
    CURL* getHandle() const { return _curl; }
    // The completion step of an asynchronous transfer (loop thread).
    void completed(CURLcode code);

    static void checkMultiInfo();
    static void evSocketCb(int fd, int events);
    static void evTimerCb(int events);

    static bool _dfltSslVerifyPeer;
    static bool _dfltSslVerifyHost;
    static bool _dfltSslVerifyStatus;
    static long _dfltTimeout;
    static const std::vector<CURLoption> _internalOpts;
    static const std::vector<CURLMoption> _internalMultiOpts;
    static std::mutex _multiMtx;

protected:
    // Takes a running asynchronous transfer off the multi handle, so that no
    // callback runs for it any more; when its completion runs on another
    // thread, waits until that has returned. Idempotent; the destructor calls
    // it, and so must a derived destructor before its own members go.
    void detachTransfer() noexcept;
    void setGenericExecuteOpts(bool header, bool body);
    void setSSLCaOpts();
    // Rethrows an error that a callback raised during the last transfer.
    void rethrowCallbackError();
    // Adds the prepared easy handle to the multi handle.
    void addToMulti();
    // The shared multi handle, made on first use while a loop is bound;
    // null without a loop. Under _multiMtx; throws when libcurl cannot make
    // one.
    static CURLM* multiHandle();

    static int curlCb_multiSockCb(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static int curlCb_multiTimerCb(CURLM* multi, long timeoutMs, void* userp);
    static CURLcode curlCb_sslCtx(CURL* curl, void* sslCtx, void* userp);
    static size_t curlCb_readHeaderLine(char* data, size_t size, size_t nmemb, void* userp);
    static size_t curlCb_readBody(char* data, size_t size, size_t nmemb, void* userp);
    static size_t curlCb_writeCb(char* buffer, size_t size, size_t nmemb, void* userp);
    static int curlCb_progressCb(void* userp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                 curl_off_t ulNow);
    static int curlCb_debugCb(CURL* handle, curl_infotype type, char* data, size_t size, void* userp);

    CURL* _curl = nullptr;
    char _errorBuffer[CURL_ERROR_SIZE];
    cURLresult* _result = nullptr;
    bool _finished = false;
    struct curl_slist* _headers = nullptr;
    const unsigned char* _caData = nullptr;
    size_t _caLength = 0;
    std::string _caPath;
    uint32_t _caStoreType = 0;
    dataCallback_t _headerCb;
    dataCallback_t _dataCb;
    completeCallback_t _completeCb;
    errorCallback_t _errorCb;
    progressCallback_t _progressCb;
    dataCallback_t _writeCb;
    debugCallback_t _debugCb;
    // First error raised inside a libcurl callback of the running transfer.
    std::exception_ptr _callbackError;
    std::string _callbackErrorText;

private:
    void setOptLong(CURLoption option, long value);
    void setOptPtr(CURLoption option, const void* value);
    void setOptFunc(CURLoption option, void (*value)());
    void checkOption(CURLoption option) const;
    void noteCallbackError(std::exception_ptr error) noexcept;
    static void wakeLoopFromOtherThread();

    static CURLM* _cmulti;
    static EventLoop* _loop;
    static WatcherPtr<EventWatcherTimer> _cmultiTimer;
    static int _runningRequests;
    static bool _curlGlobalInitialized;
};

// Header lines and body of a synchronous transfer.
class cURLresult {
public:
    cURLresult() = default;
    virtual ~cURLresult() = default;
    // Keeps every non-empty line without its line end, status lines included.
    virtual size_t readHeaderLine(char* data, size_t size, size_t nmemb);
    virtual size_t readBody(char* data, size_t size, size_t nmemb);
    virtual const std::list<std::string>& getHeaders() const { return _headers; }
    virtual const std::string& getBody() const { return _body; }

protected:
    std::list<std::string> _headers;
    std::string _body;
};
