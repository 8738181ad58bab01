#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Http/Http.h"
#include "Socket/SerializableInterface.h"
#include "Util/Json.h"

class ChunkQueue;
class HttpRequest;

// One answer to an HttpRequest: status, content type, extra headers and body
// pieces, written out by serialize() (called by HttpConnection::send through
// HttpRequest::answer). A chunked response can be answered several times:
// the header block goes out with the first call, each call sends one chunk,
// and a call without pieces sends the closing chunk.
//
// Copies (an output filter returns one) share the body pieces: whichever
// copy is serialised first takes a piece's content, so no piece is ever sent
// twice, and a piece never sent is released with its last holder.
//
// Threads: a response is used by one thread at a time, the one that runs the
// handler; the request it answers must outlive it.
class HttpResponse : public SerializableInterface {
public:
    // One body piece. Its content is handed to the output queue once and the
    // piece is then empty.
    struct Piece {
        enum Kind : uint8_t { STRING, VECTOR, MEMORY, FILE, JSON, TAKEN };
        Kind kind = TAKEN;
        std::unique_ptr<std::string> str;
        std::unique_ptr<std::vector<uint8_t>> vec;
        const char* mem = nullptr;
        int fd = -1;  // owned until taken
        size_t length = 0;
        json value;

        Piece() = default;
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;
        ~Piece();
    };
    typedef std::list<std::shared_ptr<Piece>> Pieces;

    explicit HttpResponse(const HttpRequest& request);
    HttpResponse(const HttpResponse&) = default;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse() override = default;

    void setStatus(Http::Status status) { _status = status; }
    Http::Status getStatus() const { return _status; }
    void contentType(std::string type) { _contentType = std::move(type); }
    const std::string& getContentType() const { return _contentType; }
    // There is no way back.
    void setChunked() { _chunked = true; }
    bool chunked() const { return _chunked; }
    // True: the body is never compressed (it is already encoded).
    void setCompressed(bool compressed) { _compressed = compressed; }
    // Sets or replaces the header of exactly that name (case matters).
    void addHeader(std::string name, std::string value);
    const std::map<std::string, std::string>& getHeaders() const { return _headers; }

    // Owned pieces; str and vec are taken over (null adds nothing).
    void add(std::string* str);
    void add(const std::string& str);
    void add(std::vector<uint8_t>* vec);
    // Borrowed: data stays valid until the response has been sent.
    void add(const char* data, size_t length);
    // fd is taken over; length bytes go out with sendfile.
    void add(int fd, size_t length);

    const Pieces& getData() const { return _pieces; }
    bool empty() const { return _pieces.empty(); }
    uint64_t getBytesTx() const { return _bytesTx; }
    bool headersSent() const { return _headersSent; }

    // Writes the header block (first call only) and the body pieces present
    // now. Throws std::runtime_error "No connection (invalid use?)" for a
    // request without connection, std::bad_cast for another connection type,
    // std::out_of_range for a status or version outside the tables, and the
    // JSON library's type error for invalid UTF-8 in a JSON piece; nothing is
    // appended to queue then.
    void serialize(ChunkQueue& queue) const override;

    // Server header of every response; set before serving starts.
    static void setServerSoftware(std::string software) { _serverSoftware = std::move(software); }
    static std::string _serverSoftware;

protected:
    void addJson(json&& value);
    const HttpRequest& request() const { return *_request; }

private:
    // Moves the content of the pending pieces to body.
    void takePieces(ChunkQueue& body) const;

    mutable bool _headersSent = false;
    std::map<std::string, std::string> _headers;
    bool _chunked = false;
    mutable bool _compressed = false;
    std::string _contentType;
    mutable uint64_t _bytesTx = 0;
    mutable Pieces _pieces;
    const HttpRequest* _request;
    Http::Status _status = Http::OK;

    friend class HttpRequest;
};
