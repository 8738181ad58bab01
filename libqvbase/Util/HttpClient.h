#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Http/Http.h"
#include "Util/HttpResult.h"
#include "Util/cURLpp.h"

// One HTTP or HTTPS request on a cURLpp transfer, run synchronously into an
// HttpResult or asynchronously on the bound event loop. Options persist from
// one request to the next until reset(). Every option goes through the guarded
// setter and throws "Curl Easy setopt failed: %s" when libcurl refuses it.
//
// Threads: one thread at a time configures and starts a client; the callbacks
// of an asynchronous request run on the loop thread. reset() and a new
// execute() may be called from inside the client's own result or error
// callback. A client may be destroyed from any thread while its request runs
// (no callback runs afterwards; see cURLpp), and from inside its own result or
// error callback on the loop thread.
class HttpClient : public cURLpp {
public:
    typedef std::function<void(const std::string&, const std::string&)> headerCallback_t;
    typedef std::function<void(const HttpResult&)> resultCallback_t;
    typedef std::function<void(Http::Version, int, const std::string&)> statusCallback_t;

    static const std::string _dfltUserAgent;
    static long _dfltMaxRedirects;
    static bool _dfltFollowRedirect;
    static bool _dfltAutoReferer;
    static bool _dfltUnrestrictedAuth;

    HttpClient();

    // Parses one line for the header and status callbacks, or hands it to
    // the base when no header callback is set.
    size_t readHeaderLine(char* data, size_t size, size_t nmemb) override;
    void setDefaults() override;
    ~HttpClient() override;
    void reset() override;
    // For callers that parse the response themselves: needs the header,
    // complete and error callbacks, else throws "Not all required callbacks
    // set. Required: headerCallback, completeCallback, errorCallback!".
    void execute() override;
    void setCompleteCallback(completeCallback_t cb) override;

    // Asynchronous into a new HttpResult that the client owns until the next
    // request, reset() or its destruction. Exactly one callback runs, on the
    // loop thread, never before this returns.
    void execute(resultCallback_t resultCb, errorCallback_t errorCb);
    // Synchronous; throws "Curl easy perform failed: %s" on transfer failure.
    HttpResult* execute(HttpResult* result);
    using cURLpp::addHeader;
    void addHeader(const std::string& name, const std::string& value);

    // Unknown methods are stored and set nothing.
    void setMethod(Http::Method method);
    void setUrl(const std::string& url, Http::Method method = Http::GET);
    // Sent with every request of this client (redirects included) until reset().
    void setCookie(const std::string& name, const std::string& value);
    void setCookie(const std::string& domain, const std::string& name, const std::string& value, long expiry,
                   bool includeSubdomains, const std::string& path, bool secure);
    void setAuth(const std::string& user, const std::string& password);
    void setAutoReferer(bool on);
    void setFollowRedirect(bool on);
    void setUnrestrictedAuth(bool on);
    void setMaxRedirects(long count);
    void setUserAgent(const std::string& agent);
    void setTimeout(long seconds);
    // With copy false the caller's string is sent in place and must stay
    // unchanged until the transfer ends. Does not choose the method.
    void setData(const std::string& body, bool copy);
    void chunked();
    void setContentType(const std::string& type);
    void setContentLength(long length);
    // Parsed headers (name, value) instead of raw lines; the raw-line form
    // of the base stays available.
    using cURLpp::setHeaderCallback;
    void setHeaderCallback(headerCallback_t cb);
    void setVersionStatusCallback(statusCallback_t cb);
    // The completion hook: the result callback with the result, else the
    // complete callback, else throws "No complete handler found!".
    void complete();

    Http::Method getMethod() const { return _method; }
    const std::string& getUrl() const { return _url; }

private:
    // Header and data routes of execute(resultCb, errorCb) lead into the owned
    // result; they go with it, and a synchronous execute() does not use them.
    void dropOwnedResultRoutes();

    headerCallback_t _httpHeaderCb;
    completeCallback_t _httpCompleteCb;
    resultCallback_t _resultCb;
    statusCallback_t _statusCb;
    Http::Method _method = Http::GET;
    std::string _url;
    std::string _cookies;  // set by setCookie(name, value), "; "-separated
    HttpResult* _httpResult = nullptr;
    std::unique_ptr<HttpResult> _ownedResult;
    bool _routedToOwnedResult = false;
};
