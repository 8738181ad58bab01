/*
 * Gathers status, headers and body pieces for an answer and turns them into bytes on an output
 * queue. The add methods wrap content in shared pieces; serialize() first moves them into a body
 * queue of its own, because the length has to be known before the header block or chunk line is
 * written. The first call also writes the header block and updates the connection's keep-alive
 * count, later calls send only body. Serialising is const, so what it changes (pieces, sent flag,
 * byte count, compressed flag) is mutable.
 */
#include "Http/HttpResponse.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponseContinue.h"
#include "Http/HttpResponseJson.h"
#include "Socket/ChunkQueue.h"
#include "Socket/TimeoutManager.h"

std::string HttpResponse::_serverSoftware;

// Closes only a descriptor that was never handed on: takePieces() sets fd to -1 once the body
// queue has it.
HttpResponse::Piece::~Piece() {
    if (kind == FILE && fd >= 0) ::close(fd);
}

HttpResponse::HttpResponse(const HttpRequest& request) : _request(&request) {}

// serialize() looks for "Connection", "Content-Length" and "Access-Control-Allow-Origin" in
// exactly this spelling; only then does the caller's header stand in for the generated one.
void HttpResponse::addHeader(std::string name, std::string value) {
    _headers[std::move(name)] = std::move(value);
}

// A null pointer adds no piece, so on a chunked response it leaves the next call free to send the
// closing chunk.
void HttpResponse::add(std::string* str) {
    if (!str) return;
    auto p = std::make_shared<Piece>();
    p->kind = Piece::STRING;
    p->str.reset(str);
    _pieces.push_back(std::move(p));
}

void HttpResponse::add(const std::string& str) {
    add(new std::string(str));
}

void HttpResponse::add(std::vector<uint8_t>* vec) {
    if (!vec) return;
    auto p = std::make_shared<Piece>();
    p->kind = Piece::VECTOR;
    p->vec.reset(vec);
    _pieces.push_back(std::move(p));
}

// Only the pointer is stored, so the bytes must not change before they are sent either.
void HttpResponse::add(const char* data, size_t length) {
    auto p = std::make_shared<Piece>();
    p->kind = Piece::MEMORY;
    p->mem = data;
    p->length = length;
    _pieces.push_back(std::move(p));
}

void HttpResponse::add(int fd, size_t length) {
    auto p = std::make_shared<Piece>();
    p->kind = Piece::FILE;
    p->fd = fd;
    p->length = length;
    _pieces.push_back(std::move(p));
}

// The tree is kept and turned into text only in takePieces(), where the request's "nice" parameter
// is read and invalid UTF-8 throws.
void HttpResponse::addJson(json&& value) {
    auto p = std::make_shared<Piece>();
    p->kind = Piece::JSON;
    p->value = std::move(value);
    _pieces.push_back(std::move(p));
}

// Swapping the list out leaves this response without pieces, so a second call starts empty. Copies
// of the response still list the same shared pieces and recognise them by the TAKEN mark.
void HttpResponse::takePieces(ChunkQueue& body) const {
    Pieces pieces;
    pieces.swap(_pieces);
    const bool nice = (*_request)["nice"] == "1";
    for (auto& p : pieces) {
        switch (p->kind) {
            case Piece::STRING:
                body.add(p->str.release());
                break;
            case Piece::VECTOR:
                body.add(p->vec.release());
                break;
            case Piece::MEMORY:
                body.add(p->mem, p->length);
                break;
            case Piece::FILE:
                body.add(p->fd, p->length);
                // The body queue owns the descriptor now; without this the piece's destructor
                // would close it before the file was sent.
                p->fd = -1;
                break;
            case Piece::JSON:
                // Indent -1 gives one compact line, 2 gives an indented document. An exception
                // from dump() leaves the caller's queue untouched, since everything so far went to
                // the local body.
                body.add(new std::string(p->value.dump(nice ? 2 : -1)));
                body.add(std::string("\n"));
                // Frees the tree at once, even if a copy of the response keeps the piece alive.
                p->value = json();
                break;
            case Piece::TAKEN:
                continue;
        }
        p->kind = Piece::TAKEN;
    }
}

void HttpResponse::serialize(ChunkQueue& queue) const {
    const HttpRequest& req = *_request;
    // Fail on bad tables and a missing connection before any piece leaves.
    const Http::Version version = req.getVersion();
    const std::string& versionName = Http::versionNames.at(version);
    HttpConnection* conn = nullptr;
    if (!_headersSent && version != Http::HTTP_0_9) {
        Http::statusTitles.at(_status);
        conn = &HttpConnection::of(req);
    }

    // Only HTTP/1.1 knows chunks: a stream to an older client goes out as
    // it is and ends with the connection.
    const bool framed = _chunked && version == Http::HTTP_1_1;
    ChunkQueue body;
    takePieces(body);
    // The header block was the whole HEAD answer; pieces added later are taken and dropped here.
    if (_headersSent && req.getMethod() == Http::HEAD && version != Http::HTTP_0_9) return;

    if (!_headersSent) {
        if (version != Http::HTTP_0_9) {
            std::string head;
            head.reserve(512);
            head += versionName;
            head += ' ';
            head += std::to_string(static_cast<int>(_status));
            head += ' ';
            head += Http::statusTitles.at(_status);
            head += "\r\n";
            if (!_serverSoftware.empty()) head += "Server: " + _serverSoftware + "\r\n";
            if (version == Http::HTTP_1_0 || version == Http::HTTP_1_1) {
                if (_chunked && !framed) conn->setKeepaliveCount(0);
                // A Connection header set by the handler is written with the other headers below;
                // the count of 0 ends keep-alive whatever its value says.
                if (_headers.count("Connection")) {
                    conn->setKeepaliveCount(0);
                } else {
                    // With a count of 5, the answer says max=5 and 4 is stored. With 1 or 0, it
                    // says close and 0 is stored.
                    uint16_t count = conn->getKeepaliveCount();
                    // The answer after which the connection closes says so:
                    // a pipelining client then knows to send the requests
                    // that follow again (RFC 9112 9.6).
                    if (count > 1) {
                        conn->setKeepaliveCount(count - 1);
                        head += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
                        head += std::to_string(conn->getKeepaliveTimeout());
                        head += ", max=";
                        head += std::to_string(count);
                        head += "\r\n";
                    } else {
                        conn->setKeepaliveCount(0);
                        head += "Connection: close\r\n";
                    }
                }
            }
            if (!_contentType.empty()) {
                head += "Content-Type: " + _contentType + "\r\n";
                head += "X-Content-Type-Options: nosniff\r\n";
            }
            head += "Date: " + Http::formatDate(time(nullptr)) + "\r\n";
            for (const auto& h : _headers) head += h.first + ": " + h.second + "\r\n";

            // 1xx and 204 answers carry neither a body nor its framing.
            const bool noBody = _status < 200 || _status == Http::NO_CONTENT;
            const bool isHead = req.getMethod() == Http::HEAD;
            if (noBody) body.clear();
            // A streamed answer leaves piece by piece: one gzip member made
            // of its first piece would be followed by plain bytes.
            const bool mayCompress =
                !_compressed && !_chunked && !noBody && body.isCompressable() && body.size() > 127;
            // Sent even when this client gets plain bytes, because a cache must know that the
            // answer depends on Accept-Encoding. A body of 127 bytes is left alone, one of 128
            // qualifies.
            if (mayCompress) head += "Vary: Accept-Encoding\r\n";
            // compress() is tested last so that it runs only when its result will be used, and
            // before Content-Length is written, which then counts the compressed bytes.
            if (mayCompress && !isHead && req.acceptsGzip() && body.compress()) {
                _compressed = true;
                head += "Content-Encoding: gzip\r\n";
            }
            if (noBody) {
            } else if (_status == Http::NOT_MODIFIED && body.empty()) {
            } else if (framed) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (_chunked) {
                // Delimited by the end of the connection.
            } else if (!_headers.count("Content-Length")) {
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            }
            uint64_t hsts = conn->getHsts();
            if (hsts != 0) head += "Strict-Transport-Security: max-age=" + std::to_string(hsts) + "\r\n";
            const std::string& origin = req.getHeader("origin");
            // The router has already matched this origin against the allowed list, so it can be
            // echoed. Vary keeps a cache from giving the answer to another origin.
            if (req.isCorsChecked() && !origin.empty() && !_headers.count("Access-Control-Allow-Origin")) {
                head += "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
                // Without it a browser drops the answer to a credentialed request.
                if (req.corsCredentials()) head += "Access-Control-Allow-Credentials: true\r\n";
            }
            head += "\r\n";
            _bytesTx += head.size();
            queue.add(new std::string(std::move(head)));
            _headersSent = true;
            // A HEAD answer ends with its header block: a closing chunk would
            // be read as the start of the next response.
            if (noBody || isHead) return;
        }
        // Reached by HTTP/0.9, which gets no header block at all; the flag still marks the first
        // call as done.
        _headersSent = true;
    }

    if (framed) {
        // Eight hex digits, CR, LF and the terminating zero need 11 bytes. A body of 300 bytes
        // gives "12c"; an empty one gives "0", which together with the line end added below forms
        // the closing chunk.
        char line[16];
        snprintf(line, sizeof(line), "%x\r\n", static_cast<uint32_t>(body.size()));
        queue.add(std::string(line));
        // Added after the size was printed, because the line end that closes a chunk is not part
        // of its length.
        body.add(std::string("\r\n"));
    }
    _bytesTx += body.size();
    queue.add(body);
}

// Bypasses the base class, so the interim answer neither uses up a keep-alive count nor marks the
// headers as sent. The empty line ends it, and the final status line can follow directly.
void HttpResponseContinue::serialize(ChunkQueue& queue) const {
    queue.add(Http::versionNames.at(request().getVersion()) + " 100 " +
              Http::statusTitles.at(Http::CONTINUE) + "\r\n\r\n");
}

// These are defaults: a later addHeader() or contentType() call replaces them until the header
// block is sent.
HttpResponseJson::HttpResponseJson(const HttpRequest& request) : HttpResponse(request) {
    contentType("application/json");
    addHeader("Content-Security-Policy", "frame-ancestors 'none';");
    addHeader("Cache-Control", "no-store");
}

HttpResponseJson::HttpResponseJson(const HttpRequest& request, json&& value, Http::Status status)
    : HttpResponseJson(request) {
    setStatus(status);
    setJson(std::move(value));
}
