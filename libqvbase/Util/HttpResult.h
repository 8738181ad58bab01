#pragma once

#include <map>
#include <string>

#include "Http/Http.h"
#include "Util/cURLpp.h"

// A parsed HTTP response: the last status line, the headers of every response
// of the transfer by lower-case name (repeated names joined with ","), the body
// and the Link relations. One result per request; one thread at a time.
class HttpResult : public cURLresult {
public:
    typedef std::map<std::string, std::map<std::string, std::string>> links_t;

    HttpResult() = default;
    ~HttpResult() override = default;

    // Throws "Failed to parse http header line!" for a line that is neither a
    // header, a continuation, a status line nor the empty line, and the
    // stoi errors for a status code that is not an int.
    size_t readHeaderLine(char* data, size_t size, size_t nmemb) override;

    int getStatus() const { return _status; }
    const std::string& getStatusTxt() const { return _statusTxt; }
    Http::Version getVersion() const { return _version; }
    const std::map<std::string, std::string>& getHttpHeaders() const { return _httpHeaders; }
    // Names are stored in lower case; an absent name gives an empty string.
    const std::string& getHeader(const std::string& name) const;
    // An empty name continues the last header; before any header that throws
    // "continuation line found without previos header name set!".
    void addHeader(const std::string& name, const std::string& value);
    // The URL of the first link (in URL order) whose parameter `name` is
    // exactly `value`, or an empty string. The Link header is parsed once.
    std::string findLinkByParam(const std::string& name, const std::string& value);

    static bool splitHeaderLine(const char* line, size_t length, std::string& name, std::string& value);
    static bool parseFirstResponseLine(const char* line, size_t length, Http::Version& version, int& status,
                                       std::string& statusTxt);
    static links_t parseLinks(const std::string& text);
    // The line that ends a header block (CR LF or a bare LF).
    static bool isEmptyLine(const char* line, size_t length);

private:
    std::map<std::string, std::string> _httpHeaders;
    std::string _lastHeaderName;
    Http::Version _version = Http::HTTP_1_1;
    int _status = 0;
    std::string _statusTxt;
    links_t _links;
};
