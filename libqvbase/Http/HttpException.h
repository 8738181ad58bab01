#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "Http/Http.h"

namespace Http {

// A failure that is to reach the client as an HTTP status; the server's
// request reader and handler runner answer it with an error page that
// carries every extra header.
class exception : public std::runtime_error {
public:
    exception(Status status, const std::string& message) : std::runtime_error(message), _status(status) {}
    exception(Status status, const std::string& message, std::map<std::string, std::string> headers)
        : std::runtime_error(message), _status(status), _headers(std::move(headers)) {}
    ~exception() override = default;

    Status status() const { return _status; }
    const std::map<std::string, std::string>& addHeaders() const { return _headers; }

private:
    Status _status;
    std::map<std::string, std::string> _headers;
};

}  // namespace Http
