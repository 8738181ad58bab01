// The request reader of HttpConnection: parses one request at a time in
// place on the socket's receive buffer and leaves the bytes of a following
// request with the socket.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Http/HttpConnection.h"
#include "Http/HttpException.h"
#include "Http/HttpResponse.h"
#include "Socket/ChunkQueue.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

namespace {

// RFC 9110 token characters.
bool isTchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds capitals onto small letters: 'G' (0x47) becomes 'g' (0x67). The
    // neighbours stay out, as '@' turns into '`' and '[' into '{', both outside a to z.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also matches the NUL that ends its list, so c == 0 has to be ruled out separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The line before the first LF (without a CR right before it); 0 when no
// line is complete. `skip` gets the bytes the line takes with its end.
bool takeLine(const uint8_t* data, size_t length, std::string& line, size_t& skip) {
    const void* lf = std::memchr(data, '\n', length);
    if (!lf) return false;
    size_t end = static_cast<const uint8_t*>(lf) - data;
    // For "Host: a\r\n" the LF is at 8, so skip is 9 while the line keeps 7 characters. skip has
    // to count the line end, or the next call would start on it.
    skip = end + 1;
    // The end > 0 test keeps a line made of a lone LF from reading the byte before data.
    if (end > 0 && data[end - 1] == '\r') --end;
    line.assign(reinterpret_cast<const char*>(data), end);
    return true;
}

// A CR that does not end the line, or a NUL, lets two parsers disagree on
// where a line ends.
bool hasBareCrOrNul(const std::string& line) {
    // takeLine removes one CR at most, so "a\r\r\n" still arrives here with a CR in it and is
    // caught.
    return line.find('\r') != std::string::npos || line.find('\0') != std::string::npos;
}

// One host name, IPv4 address or bracketed IPv6 literal, with an optional
// port: the value flows into Location, URLs and page headers.
bool validHost(const std::string& host) {
    size_t i = 0;
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        // The shortest literal let through has its bracket at 3, such as "[::]"; "[]" and "[1]"
        // stop here.
        if (close == std::string::npos || close < 3) return false;
        for (size_t k = 1; k < close; ++k) {
            char c = host[k];
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        i = close + 1;
    } else {
        while (i < host.size() && host[i] != ':') {
            char c = host[i];
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
            ++i;
        }
        // An empty host, or one that starts with the colon such as ":80", has no name.
        if (i == 0) return false;
    }
    if (i == host.size()) return true;
    if (host[i] != ':') return false;
    // A colon with nothing behind it passes too; processHeaders then takes the socket's own port.
    for (++i; i < host.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(host[i]))) return false;
    return true;
}

}  // namespace

// ioRead calls this only when bytes are waiting and no request is current, so both clocks start
// with the first bytes of a request and not while a kept-alive connection idles. A per-request
// field left out here would carry its value over from the request before.
void HttpConnection::newRequest() {
    _request.reset(new HttpRequest(this));
    _parseState = 0;
    _lastHeader.clear();
    _contentLength = -1;
    _bodyRead = -1;
    const int64_t now = TimeoutManager::now();
    _headerDeadline = now + HEADER_TIMEOUT;
    _requestStart = now;
    _requestBytes = 0;
    _headerBytes = 0;
}

size_t HttpConnection::ioRead(const uint8_t* data, size_t length, bool bufferFull) {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    size_t consumed = 0;
    try {
        // Once the request has a consumer, input goes straight to it and the HTTP parser below
        // sees none of it.
        if (_request && _request->getConsumer()) {
            bool stop = false, complete = false;
            consumed = _request->getConsumer()->ioRead(data, length, bufferFull, stop, complete);
            _request->_bytesRx += consumed;
            if (complete) _parseState = 3;
            // Returning here skips the tail of the function, which could otherwise arm the
            // deadline again that was just cleared.
            if (stop || complete) {
                _socket.wantRead(false);
                clearDeadline();
                return consumed;
            }
            // Pongs and answers the client does not read: stop taking its
            // input until they are out.
            if (outputBacklogged()) {
                _outputPaused = true;
                _socket.wantRead(false);
            }
        } else {
            const bool emptyRead = data == nullptr;
            while (true) {
                if (consumed == length) {
                    // The empty read a handler asks for once the request is
                    // complete runs the completion step, once; without a
                    // request there is nothing to do.
                    if (emptyRead && _parseState == 3 && _request && !_request->_completeRun)
                        requestComplete();
                    // Leaves before the tail, so an empty read on an idle connection arms no read
                    // deadline.
                    if (emptyRead && !_request) return 0;
                    break;
                }
                if (!_request) newRequest();
                // Separate ifs, not else-ifs, let one pass go from the request line through the
                // headers into the body. A step that returns 0 lacks a complete line or a body
                // byte: the loop ends, and the bytes not counted in consumed stay with the socket
                // until more arrive.
                if (_parseState == 0) {
                    size_t n = parseFirstLine(data + consumed, length - consumed);
                    if (n == 0) break;
                    consumed += n;
                    _request->_bytesRx += n;
                }
                if (_parseState == 1) {
                    size_t n = parseHeaders(data + consumed, length - consumed);
                    if (n == 0) break;
                    consumed += n;
                    _request->_bytesRx += n;
                    // parseHeaders takes one line per call; state 1 after it means that the blank
                    // line has not come yet.
                    if (_parseState == 1) continue;
                    // The request may already be with a worker, so nothing after this may touch
                    // it. Body bytes are not in consumed and wait in the socket until reading
                    // resumes.
                    if (!headersComplete()) return consumed;
                }
                if (_parseState == 2) {
                    size_t n = parseBody(data + consumed, length - consumed);
                    if (n == 0) break;
                    consumed += n;
                    _request->_bytesRx += n;
                }
                if (_parseState == 3) {
                    // The flag keeps the completion callback from running twice when more input or
                    // an empty read arrives while the request is still being answered. The break
                    // leaves the bytes of a following request unread.
                    if (!_request->_completeRun) requestComplete();
                    break;
                }
            }
        }
    } catch (...) {
        return readFailed(std::current_exception(), consumed, length);
    }

    _requestBytes += consumed;
    // A request in state 3 expects no more input, so only the earlier states get a deadline.
    if (_parseState < 3) armReadDeadline();
    return consumed;
}

void HttpConnection::armReadDeadline() {
    const int64_t now = TimeoutManager::now();
    const int64_t elapsed = now - _requestStart;
    // 4000 bytes after 10 seconds make 400 per second, below MIN_DATA_RATE. Waiting for
    // READ_TIMEOUT gives a slow start some time and also rules out a division by zero.
    if (elapsed >= READ_TIMEOUT && _requestBytes / static_cast<uint64_t>(elapsed) < MIN_DATA_RATE) {
        QV_LOG(Log::INFO, Log::Category::Socket, "%s: aborting connection, data rate too low (%lu bps)",
               _socket.getPeerAddr().c_str(), static_cast<unsigned long>(_requestBytes / elapsed));
        // A moment already past wins the comparison below, so the deadline registered has expired.
        _headerDeadline = now - 1;
    }
    int64_t deadline = now + READ_TIMEOUT;
    // Each read moves the read deadline, but the header deadline stands still, so trickled headers
    // cannot extend it. A request begun at 100 has 115 as its header deadline; a read at 108 would
    // give 118 and is cut to 115. Zero means that the headers are through and the cap is off.
    if (_headerDeadline > 0 && _headerDeadline < deadline) deadline = _headerDeadline;
    _deadline = deadline;
    _timeoutManager.add(this);
}

bool HttpConnection::headersComplete() {
    _headerDeadline = 0;
    // Runs before the callback, which can then rely on the client address, server name and port
    // being set, and is not called at all for headers refused here.
    processHeaders();
    if (_headerReadyCb) {
        // Off before the hand-over: a worker may resume reading before the
        // callback returns, and turning it off afterwards would drop that.
        _socket.wantRead(false);
        if (_headerReadyCb(*_request) == Http::RouterStatus::DEFERRED) {
            // Reading is off while the request is deferred, so a running deadline would time out a
            // client that is not at fault.
            clearDeadline();
            return false;
        }
        _socket.wantRead(true);
    }
    // Checked after the callback, so a body limit that the callback sets on the request counts. A
    // length equal to the limit is accepted.
    if (_contentLength > 0 && static_cast<uint64_t>(_contentLength) > _request->getMaxBodySize())
        throw Http::exception(Http::BAD_REQUEST, "Content-Length too large");
    // A header-stage handler answers the expectation itself, once.
    _request->handleExpectContinue();
    return true;
}

void HttpConnection::requestComplete() {
    // Set before the callback, because the request may be finished, and so deleted, by the time
    // the callback returns.
    _request->_completeRun = true;
    clearDeadline();
    _socket.wantRead(false);
    if (!_requestCompleteCb) {
        QV_LOG(Log::EMERG, Log::Category::Socket, "no handler found, aborting connection");
        _socket.shutdown();
        return;
    }
    // Last use of the request here: the callback may pass it to a worker. ioRead afterwards
    // touches only the connection's own fields.
    _requestCompleteCb(*_request);
}

size_t HttpConnection::parseFirstLine(const uint8_t* data, size_t length) {
    std::string line;
    size_t skip;
    if (!takeLine(data, length, line, skip)) {
        // With the buffer full and no LF in it, the line can never be completed, so waiting for
        // more would stall.
        if (length >= Socket::BUFFER_SIZE) throw Http::exception(Http::BAD_REQUEST, "Request too large");
        return 0;
    }
    _headerBytes += skip;
    if (hasBareCrOrNul(line)) throw Http::exception(Http::BAD_REQUEST, "Invalid request line");

    HttpRequest& req = *_request;
    auto sp = line.find(' ');
    std::string method = line.substr(0, sp);
    StringUtil::toLower(method);
    auto m = Http::methodsByName.find(method);
    if (m == Http::methodsByName.end()) throw Http::exception(Http::METHOD_NOT_ALLOWED, "Invalid method");
    req._method = m->second;
    // "GET" alone asks for "/" and "GET /x" has no version; both count as HTTP/0.9, for which
    // processHeaders ends keep-alive.
    if (sp == std::string::npos) {
        req._target = "/";
        req._version = Http::HTTP_0_9;
    } else {
        auto sp2 = line.find(' ', sp + 1);
        if (sp2 == std::string::npos) {
            req._target = line.substr(sp + 1);
            req._version = Http::HTTP_0_9;
        } else {
            // In "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10, so the target is the 6
            // characters from 4. A further blank would become part of the version text and has to
            // pass the table lookup.
            req._target = line.substr(sp + 1, sp2 - sp - 1);
            std::string version = line.substr(sp2 + 1);
            StringUtil::toLower(version);
            auto v = Http::versionsByName.find(version);
            if (v == Http::versionsByName.end()) throw Http::exception(Http::BAD_REQUEST, "Invalid version");
            req._version = v->second;
        }
    }
    // "/a?x=1" gives the path "/a" and the variable x. Only the variables are decoded here; path
    // and target keep their percent escapes as sent.
    auto q = req._target.find('?');
    if (q != std::string::npos) {
        parseUrlVars(req._target.begin() + q + 1, req._target.end(), req._queryVars);
        req._path = req._target.substr(0, q);
    } else {
        req._path = req._target;
    }
    _parseState = 1;
    return skip;
}

size_t HttpConnection::parseHeaders(const uint8_t* data, size_t length) {
    std::string line;
    size_t skip;
    if (!takeLine(data, length, line, skip)) {
        if (length >= Socket::BUFFER_SIZE) throw Http::exception(Http::BAD_REQUEST, "Request too large");
        return 0;
    }
    _headerBytes += skip;
    // The count began with the request line, so this bounds the whole head even when it comes as
    // many short lines that each fit the buffer.
    if (_headerBytes > MAX_HEADER_BYTES) throw Http::exception(Http::BAD_REQUEST, "Request too large");
    if (line.empty()) {
        // Without a Content-Length the value is still -1, so both that and a length of 0 skip the
        // body state.
        _parseState = _contentLength < 1 ? 3 : 2;
        return skip;
    }
    // Folded lines, blanks before the colon, lines without a colon, bare CRs
    // and NULs are where two parsers disagree about a header: refused.
    if (hasBareCrOrNul(line) || line[0] == ' ' || line[0] == '\t')
        throw Http::exception(Http::BAD_REQUEST, "Invalid header line");
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        throw Http::exception(Http::BAD_REQUEST, "Invalid header line");
    for (size_t i = 0; i < colon; ++i)
        if (!isTchar(static_cast<unsigned char>(line[i])))
            throw Http::exception(Http::BAD_REQUEST, "Invalid header line");
    std::string name = line.substr(0, colon);
    StringUtil::toLower(name);
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // Blanks around a value are not part of it (RFC 9110 5.5).
    const size_t end = line.find_last_not_of(" \t");
    std::string value = start == std::string::npos ? std::string() : line.substr(start, end + 1 - start);

    auto& headers = _request->_headers;
    auto it = headers.find(name);
    if (it == headers.end()) {
        // Counts distinct names: the 101st is refused, while repeats of a known name are merged
        // below and bounded by the byte limit.
        if (headers.size() >= MAX_HEADER_NAMES)
            throw Http::exception(Http::BAD_REQUEST, "Too many request headers");
        it = headers.emplace(name, std::move(value)).first;
    } else {
        // Repeated headers become one value in the order received: "a=1" and "b=2" join to "a=1;
        // b=2" for cookie, to "a=1,b=2" for others.
        it->second += name == "cookie" ? "; " : ",";
        it->second += value;
    }
    _lastHeader = std::move(name);

    if (_lastHeader == "content-length") {
        // This is the merged value, so two headers of 5 read "5,5" and are refused instead of one
        // being picked. At most 18 digits stay below the int64_t maximum, so strtoll cannot
        // overflow.
        const std::string& v = it->second;
        // Digits only: no sign, blank, list or empty value.
        bool ok = !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
        if (!ok) throw Http::exception(Http::BAD_REQUEST, "invalid Content-Length header");
        _contentLength = std::strtoll(v.c_str(), nullptr, 10);
        _request->_contentLength = _contentLength;
        _bodyRead = 0;
    }
    return skip;
}

void HttpConnection::processHeaders() {
    HttpRequest& req = *_request;
    const std::string& connection = req.getHeader("connection");
    const Http::Version version = req.getVersion();
    // HTTP/1.0 stays open only if it asks to; HTTP/1.1 stays open unless it names something other
    // than keep-alive. The count is only ever lowered here.
    if (connection == "close" || version == Http::HTTP_0_9 || version == Http::HTTP_2 ||
        (version == Http::HTTP_1_0 && connection != "keep-alive") ||
        (version == Http::HTTP_1_1 && !connection.empty() && connection != "keep-alive"))
        _keepaliveCount = 0;

    if (!_proxyIpHeader.empty()) {
        const std::string& client = req.getHeader(_proxyIpHeader);
        if (!client.empty()) {
            const std::string& peer = _socket.getPeerAddr();
            // The header counts only when the socket's own peer is a listed proxy; from another
            // peer it is ignored, since a client could write what it likes there.
            for (const auto& proxy : _proxyIpFrom)
                if (proxy == peer) {
                    req._clientAddr = client;
                    break;
                }
        }
    }
    if (req._clientAddr.empty()) req._clientAddr = _socket.getPeerAddr();

    const std::string& host = req.getHeader("host");
    // RFC 9112 3.2: an HTTP/1.1 request names its host.
    if (version == Http::HTTP_1_1 && !req.getHeaders().count("host"))
        throw Http::exception(Http::BAD_REQUEST, "Missing Host header");
    if (host.empty()) {
        req._serverName = _canonicalHost.empty() ? _socket.getServerAddr() : _canonicalHost;
        req._serverPort = _socket.getServerPort();
    } else {
        if (!validHost(host)) throw Http::exception(Http::BAD_REQUEST, "Invalid Host header");
        // In "[::1]" the last colon is at 2 with the bracket behind it, so it is part of the
        // address and there is no port. In "[::1]:8080" it is at 5 and splits name from port.
        auto sep = host.rfind(':');
        if (sep != std::string::npos && host.find(']', sep) != std::string::npos) sep = std::string::npos;
        req._serverName = host.substr(0, sep);
        long port = 0;
        // Six characters are the colon and five digits, which keeps strtol in range. ":8080" is
        // used; ":0", ":99999" and longer ones fall back to the socket's port.
        if (sep != std::string::npos && sep + 1 < host.size() && host.size() - sep <= 6)
            port = std::strtol(host.c_str() + sep + 1, nullptr, 10);
        req._serverPort = port >= 1 && port <= 65535 ? std::to_string(port) : _socket.getServerPort();
        // Thrown so that no handler sees the request; readFailed copies the Location header into
        // its answer and treats this status as one that may keep the connection.
        if (!_canonicalHost.empty() && !_canonicalRedirect.empty() && req._serverName != _canonicalHost)
            throw Http::exception(Http::MOVED_PERMANENTLY, "Wrong host name",
                                  {{"Location", _canonicalRedirect}});
    }

    // The body is delimited by Content-Length alone. Another coding let through would have its
    // body bytes read as the next request.
    const std::string& te = req.getHeader("transfer-encoding");
    if (!te.empty() && te != "identity")
        throw Http::exception(Http::BAD_REQUEST, "Invalid Transfer-Encoding");
}

size_t HttpConnection::parseBody(const uint8_t* data, size_t length) {
    // Takes no more than the body still lacks: with a length of 10, 6 read and 9 bytes here, 4 are
    // taken and 5 stay for the next request. State 2 implies that _bodyRead is below
    // _contentLength, so the difference is positive.
    size_t n = std::min<uint64_t>(length, static_cast<uint64_t>(_contentLength - _bodyRead));
    auto& body = _request->_data;
    body.insert(body.end(), data, data + n);
    _bodyRead += static_cast<int64_t>(n);
    if (_bodyRead >= _contentLength) _parseState = 3;
    return n;
}

size_t HttpConnection::readFailed(std::exception_ptr failure, size_t consumed, size_t length) {
    HttpRequest& req = *_request;
    const std::string where = "METHOD: " + Http::methodNames.at(req.getMethod()) +
                              "; URL: " + StringUtil::hexEscapeNonPrintable(req.getUri());
    bool keep = false;
    // The outer try catches failures in building or sending the error answer itself, so the
    // clean-up below still runs after them.
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const Http::exception& e) {
            QV_LOG(Log::DEBUG, Log::Category::Default,
                   "Http Exception: " + Http::statusTitles.at(e.status()));
            QV_LOG(Log::DEBUG, Log::Category::Default, where);
            HttpResponse page = errorPage(req, e.status(), e.what(), json());
            for (const auto& h : e.addHeaders()) page.addHeader(h.first, h.second);
            // These two say nothing against how the request was framed, so the connection may go
            // on; other statuses end keep-alive.
            keep = e.status() == Http::NOT_FOUND || e.status() == Http::MOVED_PERMANENTLY;
            if (!keep) _keepaliveCount = 0;
            req.answer(page);
        } catch (const std::exception& e) {
            QV_LOG(Log::EMERG, Log::Category::Default,
                   std::string("HttpParser Uncaught exception: ") + e.what());
            QV_LOG(Log::EMERG, Log::Category::Default, where);
            if (!ExceptionTracer::logNested(e) && !ExceptionTracer::getLastExceptionMsg().empty())
                QV_LOG(Log::EMERG, Log::Category::Default, ExceptionTracer::getLastExceptionMsg());
            _keepaliveCount = 0;
            req.answer(errorPage(req, Http::INTERNAL_SERVER_ERROR, "", json()));
        }
    } catch (const std::exception& e) {
        _keepaliveCount = 0;
        QV_LOG(Log::ERR, Log::Category::Socket, "%s: error answer not sent: %s",
               _socket.getPeerAddr().c_str(), e.what());
    }
    clearDeadline();
    _socket.wantRead(false);
    // Returning consumed leaves a following request in the socket. A failure from headersComplete
    // comes after the blank line was counted, so that position is just behind the head. Returning
    // length instead discards the rest, as nothing more will be served.
    size_t result = consumed;
    if (_contentLength > 0) {
        // The body that follows cannot be told from a next request: drop it.
        _socket.shutdown();
        _keepaliveCount = 0;
        result = length;
    } else if (_keepaliveCount == 0) {
        result = length;
    }
    // Has to come last, as it may delete the request that req refers to; result is a local and
    // outlives it.
    finish(req);
    return result;
}
