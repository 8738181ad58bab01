#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Http/Http.h"
#include "Socket/Request.h"
#include "Socket/RequestConsumer.h"
#include "Util/Date.h"
#include "Util/Json.h"
#include "Util/UUID.h"
#include "Util/UniqueId.h"

class HttpConnection;
class HttpResponse;
class HttpRouterUriHandler;
class SerializableInterface;

// One HTTP request read by an HttpConnection, which creates, owns and
// deletes it. Lookups by name return StringUtil::emptyString when nothing is
// found and never throw; header names are lower case; form variables win
// over query variables.
//
// Threads: used by one thread at a time: the loop thread while the
// connection reads and finishes it, and in between the thread that runs its
// handler (possibly a job-queue worker). answer(), sendRaw() and
// handleExpectContinue() serialise on the calling thread and hand the bytes
// to the socket, which any thread may do. getCookie() fills a cache: not from
// two threads at once. Destroyed only by its connection on the loop thread.
class HttpRequest : public Request, public UniqueId<UUIDv4> {
public:
    typedef std::map<std::string, std::string> Vars;
    typedef std::function<HttpResponse(const HttpResponse&)> OutputFilter;

    // The request's client address: a trusted proxy's client header or the
    // socket's peer.
    const std::string& getPeerAddr() const override { return _clientAddr; }
    const std::string& getPeerPort() const override;
    int getPeerPid() const override;
    uint32_t getPeerUid() const override;
    uint32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;
    ~HttpRequest() override;

    // The first accepted Accept-Language entry (region cut off), else "en".
    std::string getLanguage() const override;
    // Form variable, else query variable, else the empty string.
    const std::string& operator[](const std::string& name) const override;
    // The value when regex matches it (unanchored search); otherwise
    // Http::exception 400 "Invalid value for '<name>'".
    const std::string& getParam(const std::string& name, const char* regex) const override;
    bool hasParam(const std::string& name) const override;
    // Marks the request aborted and aborts its consumer. Nothing more is sent.
    void abort() override;

    Http::Method getMethod() const { return _method; }
    Http::Version getVersion() const { return _version; }
    const std::string& getUri() const { return _path; }
    const std::string& getTarget() const { return _target; }
    const Vars& getHeaders() const { return _headers; }
    const std::vector<uint8_t>& getData() const { return _data; }
    std::string getServerName() const { return _serverName; }
    // The port the client addressed (Host header) or the local port.
    const std::string& getHostPort() const { return _serverPort; }
    bool hasTls() const;
    bool isAborted() const { return _state == ABORTED; }
    bool isDone() const { return _state == DONE; }
    bool isCorsChecked() const { return _corsChecked; }
    RequestConsumer* getConsumer() const { return _consumer.get(); }
    void setQvcpTaskId(uint32_t id) { _qvcpTaskId = id; }
    uint32_t getQvcpTaskId() const { return _qvcpTaskId; }
    bool hasQvcpTask() const { return _qvcpTaskId != 0; }
    int64_t getContentLength() const { return _contentLength; }
    uint64_t getMaxBodySize() const { return _maxBodySize; }
    void setMaxBodySize(uint64_t size) { _maxBodySize = size; }
    int getResponseStatus() const { return _responseStatus; }
    uint64_t getBytesRx() const { return _bytesRx; }
    uint64_t getBytesTx() const { return _bytesTx; }

    const std::string& getHeader(const std::string& name) const;
    const std::string& uriVar(const std::string& name) const;
    const Vars& getUriVars() const { return _uriVars; }
    const Vars& getQueryVars() const { return _queryVars; }
    const Vars& getFormVars() const { return _formVars; }

    // Routing state, written by the router.
    void setMethod(Http::Method method) { _method = method; }
    void setUri(std::string path) { _path = std::move(path); }
    void setUriVar(const std::string& name, std::string value) { _uriVars[name] = std::move(value); }
    void clearUriVars() { _uriVars.clear(); }
    // credentials: the answers also allow credentialed requests.
    void setCorsChecked(bool checked, bool credentials = false) {
        _corsChecked = checked;
        _corsCredentials = checked && credentials;
    }
    bool corsCredentials() const { return _corsCredentials; }
    void setRoute(const HttpRouterUriHandler* route) { _route = route; }
    const HttpRouterUriHandler* getRoute() const { return _route; }
    void setHeaderHandlerPending(bool pending) { _headerHandlerPending = pending; }
    bool isHeaderHandlerPending() const { return _headerHandlerPending; }

    // scheme + "s" with TLS + "://" + server name [+ ":" + port]; "http"
    // gives the configured proxy URL instead when one is set.
    std::string getServerUrl(const std::string& scheme) const;
    // The media type of Content-Type, lower-cased, equals type (lower case).
    bool contentTypeIs(const std::string& type) const;
    const std::string& getCookie(const std::string& name) const;
    // (weight 0..10, value) by descending weight, stable. The weight is the
    // RFC 9110 qvalue of a "q" parameter (any case, blanks around ";" and
    // "=") times ten, at least 1 when not 0; 10 without one. The value is
    // the text before the first ";", trimmed. Entries whose weight is not a
    // qvalue are left out.
    static std::vector<std::pair<uint8_t, std::string>> splitWeight(const std::string& text);
    // True when the Accept-Encoding header names gzip (any case) with a
    // weight above 0.
    bool acceptsGzip() const;
    // Throws std::runtime_error "Not \"basic\" authorization header!".
    std::pair<std::string, std::string> getBasicCredentials() const;
    // Throws Http::exception 401 with WWW-Authenticate when no Basic
    // credentials were sent; does not check them.
    void checkBasicAuth(const std::string& realm) const;
    // Parses the body strictly each time, within the payload bounds of the
    // QVCP reader (Qvcp::parseJson): a body nested too deep is refused before
    // anything recursive sees it. Throws a JSON library error.
    json getDataJson() const;

    // Sends response (through the output filter, when set). Returns 0 queued,
    // 1 aborted or socket closed (nothing sent), 2 queued with back-pressure.
    // A final response marks the request done. Throws what serialisation
    // throws. Any thread that owns the request.
    int answer(const HttpResponse& response);
    // Sends object as it is: no filter, no state or counters. Same results.
    int sendRaw(const SerializableInterface& object);
    // Answers "Expect: 100-continue" with an interim 100, once, and not
    // after the request was answered or aborted.
    void handleExpectContinue();
    // Takes consumer over (null removes the old one) and hands the
    // connection's further input to it. From then on the consumer owns the
    // request and the loop may end it at any time: a handler answers first
    // and touches the request no more after this call.
    void setConsumer(std::unique_ptr<RequestConsumer>&& consumer);
    void setOutputFilter(OutputFilter filter) { _outputFilter = std::move(filter); }
    // One line, one write(); failures are ignored.
    void writeAccessLog(int fd) const;

    HttpConnection& getHttpConnection() const;

private:
    enum State : int32_t { OPEN = 0, DONE = 1, ABORTED = 2 };

    explicit HttpRequest(HttpConnection* connection);

    bool _corsChecked = false;
    bool _corsCredentials = false;
    Date _requestTime;
    std::atomic<int32_t> _state{OPEN};
    Http::Method _method = Http::GET;
    std::string _path;
    std::string _target;
    Http::Version _version = Http::HTTP_1_0;
    Vars _headers;
    Vars _uriVars;
    Vars _queryVars;
    Vars _formVars;
    mutable Vars _cookies;
    std::string _clientAddr;
    int64_t _contentLength = -1;
    std::vector<uint8_t> _data;
    uint64_t _maxBodySize = 1048576;
    const HttpRouterUriHandler* _route = nullptr;
    bool _headerHandlerPending = false;
    int32_t _responseStatus = 200;
    uint64_t _bytesRx = 0;
    uint64_t _bytesTx = 0;
    std::string _serverName;
    std::string _serverPort;
    std::unique_ptr<RequestConsumer> _consumer;
    OutputFilter _outputFilter;
    uint32_t _qvcpTaskId = 0;
    // The interim 100 went out, or is no longer wanted.
    bool _expectAnswered = false;
    // The request-complete callback ran (it runs once per request).
    bool _completeRun = false;

    friend class HttpConnection;
};
