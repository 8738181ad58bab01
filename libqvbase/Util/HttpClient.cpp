/*
 * Adds HTTP methods, headers, cookies and result handling to the cURLpp transfer class. A request
 * is configured by setters and then started by one of three execute() overloads: with the caller's
 * own callbacks, with a result object owned by the client, or with a result supplied by the
 * caller. In the first two, header lines and completion come back through callbacks registered
 * with cURLpp. Those callbacks hold raw pointers to the client or its result, so the routes must
 * be dropped before either goes away. reset() does this and restores the defaults for the next
 * request.
 */
#include "Util/HttpClient.h"

#include <stdexcept>

const std::string HttpClient::_dfltUserAgent = "libqvbase-curl-client/0.9.1";
// These values are read by setDefaults(), so a change reaches clients created or reset later, not
// options already set.
long HttpClient::_dfltMaxRedirects = 10;
bool HttpClient::_dfltFollowRedirect = true;
bool HttpClient::_dfltAutoReferer = true;
bool HttpClient::_dfltUnrestrictedAuth = false;

HttpClient::HttpClient() {
    HttpClient::setDefaults();
}

HttpClient::~HttpClient() {
    // Before the result and the callbacks go: the loop thread may be
    // delivering header lines into them right now.
    detachTransfer();
}

void HttpClient::setDefaults() {
    cURLpp::setDefaults();
    setOpt(CURLOPT_AUTOREFERER, _dfltAutoReferer ? 1L : 0L);
    setOpt(CURLOPT_FOLLOWLOCATION, _dfltFollowRedirect ? 1L : 0L);
    setOpt(CURLOPT_UNRESTRICTED_AUTH, _dfltUnrestrictedAuth ? 1L : 0L);
    setOpt(CURLOPT_MAXREDIRS, _dfltMaxRedirects);
    setOpt(CURLOPT_USERAGENT, _dfltUserAgent);
    // An empty file name switches the cookie engine on without reading a file.
    setOpt(CURLOPT_COOKIEFILE, "");
}

void HttpClient::setMethod(Http::Method method) {
    _method = method;
    switch (method) {
        case Http::GET:
            setOpt(CURLOPT_HTTPGET, 1L);
            break;
        case Http::POST:
            setOpt(CURLOPT_POST, 1L);
            break;
        case Http::HEAD:
            setOpt(CURLOPT_HTTPGET, 1L);
            // Must follow CURLOPT_HTTPGET, which switches CURLOPT_NOBODY off again.
            setOpt(CURLOPT_NOBODY, 1L);
            break;
        case Http::PATCH:
            setOpt(CURLOPT_POST, 1L);
            setOpt(CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        case Http::PUT:
            setOpt(CURLOPT_POST, 1L);
            // This replaces only the method word in the request line; CURLOPT_POST above still
            // makes libcurl send the body given by setData().
            setOpt(CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Http::DELETE:
            setOpt(CURLOPT_HTTPGET, 1L);
            setOpt(CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Http::OPTIONS:
            setOpt(CURLOPT_HTTPGET, 1L);
            setOpt(CURLOPT_NOBODY, 1L);
            setOpt(CURLOPT_CUSTOMREQUEST, "OPTIONS");
            break;
    }
}

void HttpClient::setUrl(const std::string& url, Http::Method method) {
    _url = url;
    setMethod(method);
    setOpt(CURLOPT_URL, _url);
}

void HttpClient::addHeader(const std::string& name, const std::string& value) {
    cURLpp::addHeader(name + ": " + value);
}

void HttpClient::setCookie(const std::string& name, const std::string& value) {
    // libcurl's cookie store drops an entry without a domain, so these go
    // out as the request's own Cookie header, on redirects too.
    std::string cookies = _cookies.empty() ? name + "=" + value : _cookies + "; " + name + "=" + value;
    setOpt(CURLOPT_COOKIE, cookies);
    // Setting a=1 and then b=2 sends "a=1; b=2". The joined text is kept because CURLOPT_COOKIE
    // replaces the earlier value instead of adding to it.
    _cookies = std::move(cookies);
}

void HttpClient::setCookie(const std::string& domain, const std::string& name, const std::string& value,
                           long expiry, bool includeSubdomains, const std::string& path, bool secure) {
    std::string line = domain + "\t" + (includeSubdomains ? "1" : "0") + "\t" + path + "\t" +
                       (secure ? "1" : "0") + "\t" + std::to_string(expiry) + "\t" + name + "\t" + value;
    // This goes into libcurl's cookie store, where it is matched against the request, unlike the
    // cookies of the two-argument overload.
    setOpt(CURLOPT_COOKIELIST, line);
}

void HttpClient::setAuth(const std::string& user, const std::string& password) {
    setOpt(CURLOPT_USERNAME, user);
    setOpt(CURLOPT_PASSWORD, password);
}

void HttpClient::setAutoReferer(bool on) {
    setOpt(CURLOPT_AUTOREFERER, on ? 1L : 0L);
}
void HttpClient::setFollowRedirect(bool on) {
    setOpt(CURLOPT_FOLLOWLOCATION, on ? 1L : 0L);
}
void HttpClient::setUnrestrictedAuth(bool on) {
    setOpt(CURLOPT_UNRESTRICTED_AUTH, on ? 1L : 0L);
}
void HttpClient::setMaxRedirects(long count) {
    setOpt(CURLOPT_MAXREDIRS, count);
}
void HttpClient::setUserAgent(const std::string& agent) {
    setOpt(CURLOPT_USERAGENT, agent);
}
void HttpClient::setTimeout(long seconds) {
    setOpt(CURLOPT_TIMEOUT, seconds);
}

void HttpClient::setData(const std::string& body, bool copy) {
    _writeCb = nullptr;
    // The size must be set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes; without it
    // libcurl would stop at the first zero byte.
    setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (copy) {
        setOpt(CURLOPT_COPYPOSTFIELDS, body.data());
    } else {
        // libcurl keeps only the pointer, so the caller's string must stay alive and unchanged
        // until the transfer has ended.
        setOpt(CURLOPT_POSTFIELDS, body.data());
    }
}

void HttpClient::chunked() {
    cURLpp::addHeader("Transfer-Encoding: chunked");
}
void HttpClient::setContentType(const std::string& type) {
    cURLpp::addHeader("Content-Type: " + type);
}
void HttpClient::setContentLength(long length) {
    // Sets the same option as setData(), so whichever of the two is called last decides the
    // length.
    setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
}

void HttpClient::setHeaderCallback(headerCallback_t cb) {
    _httpHeaderCb = std::move(cb);
    cURLpp::setHeaderCallback([this](char* data, size_t size, size_t nmemb) {
        return HttpClient::readHeaderLine(data, size, nmemb);
    });
}

void HttpClient::setVersionStatusCallback(statusCallback_t cb) {
    _statusCb = std::move(cb);
}

void HttpClient::setCompleteCallback(completeCallback_t cb) {
    _httpCompleteCb = std::move(cb);
    cURLpp::setCompleteCallback([this]() { complete(); });
}

// Sorts a raw line into header field, status line or the blank line that ends a header block, and
// throws for anything else. A status line is accepted without a status callback and then dropped.
size_t HttpClient::readHeaderLine(char* data, size_t size, size_t nmemb) {
    if (!_httpHeaderCb) return cURLpp::readHeaderLine(data, size, nmemb);
    size_t length = size * nmemb;
    std::string name, value;
    Http::Version version;
    int status;
    std::string statusTxt;
    if (HttpResult::splitHeaderLine(data, length, name, value)) {
        _httpHeaderCb(name, value);
    } else if (HttpResult::parseFirstResponseLine(data, length, version, status, statusTxt)) {
        if (_statusCb) _statusCb(version, status, statusTxt);
    } else if (!HttpResult::isEmptyLine(data, length)) {
        throw std::runtime_error("Failed to parse http header line!");
    }
    // libcurl aborts the transfer when a callback reports fewer bytes than it was given.
    return length;
}

// The result callback takes precedence while a result is set. reset() clears only the result
// pointer, not the callback, so after it the plain complete callback is chosen.
void HttpClient::complete() {
    // Copies: the callback may reset the client and start the next request.
    if (_resultCb && _httpResult != nullptr) {
        resultCallback_t cb = _resultCb;
        // The callback gets a reference to the result. For the client's own result it ends with
        // reset() or the next execute() that makes a new one, so code needing the data longer must
        // copy it.
        cb(*_httpResult);
    } else if (_httpCompleteCb) {
        completeCallback_t cb = _httpCompleteCb;
        cb();
    } else {
        throw std::runtime_error("No complete handler found!");
    }
}

void HttpClient::execute() {
    // Checked before cURLpp is called, so a missing callback throws with no transfer started.
    if (!_httpHeaderCb || !_httpCompleteCb || !_errorCb)
        throw std::runtime_error(
            "Not all required callbacks set. Required: headerCallback, completeCallback, errorCallback!");
    cURLpp::execute();
}

void HttpClient::execute(resultCallback_t resultCb, errorCallback_t errorCb) {
    _ownedResult = std::make_unique<HttpResult>();
    _httpResult = _ownedResult.get();
    HttpResult* result = _httpResult;
    // The lambdas capture the result itself, replacing a header route set by setHeaderCallback().
    // The flag set below records that these routes depend on the owned object.
    cURLpp::setHeaderCallback([result](char* data, size_t size, size_t nmemb) {
        return result->readHeaderLine(data, size, nmemb);
    });
    cURLpp::setDataCallback(
        [result](char* data, size_t size, size_t nmemb) { return result->readBody(data, size, nmemb); });
    _routedToOwnedResult = true;
    _resultCb = std::move(resultCb);
    cURLpp::setCompleteCallback([this]() { complete(); });
    setErrorCallback(std::move(errorCb));
    cURLpp::execute();
}

// Takes the owned result out of the header and data routes. A header callback set by the user is
// put back, while the data route is left empty. Without the flag nothing changes, so a data
// callback set by the user survives.
void HttpClient::dropOwnedResultRoutes() {
    if (!_routedToOwnedResult) return;
    cURLpp::setHeaderCallback(_httpHeaderCb ? dataCallback_t([this](char* data, size_t size, size_t nmemb) {
        return HttpClient::readHeaderLine(data, size, nmemb);
    })
                                            : dataCallback_t());
    cURLpp::setDataCallback(nullptr);
    _routedToOwnedResult = false;
}

HttpResult* HttpClient::execute(HttpResult* result) {
    // Done first, so no route from an earlier request still leads to the client's own result.
    dropOwnedResultRoutes();
    cURLpp::execute(result);
    return result;
}

void HttpClient::reset() {
    curl_slist_free_all(_headers);
    // The list is gone, so the pointer is cleared to let later headers start a new one.
    _headers = nullptr;
    _url.clear();
    _cookies.clear();
    _method = Http::GET;
    _caData = nullptr;
    _caLength = 0;
    // Drops the cookies and the pending cookie-file list, which the easy
    // reset would otherwise leak when no transfer has consumed it.
    curl_easy_setopt(_curl, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    cURLpp::reset();
    _httpResult = nullptr;
    dropOwnedResultRoutes();  // they point into the result released here
    _ownedResult.reset();
    // Comes last because the reset above wipes the handle's options; this also switches the cookie
    // engine on again.
    setDefaults();
}
