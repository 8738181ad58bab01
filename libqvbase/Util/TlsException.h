#pragma once

#include <stdexcept>
#include <string>

// Failure inside OpenSSL. Its text may carry the calling thread's OpenSSL
// error queue (see withStack).
class TlsException : public std::runtime_error {
public:
    explicit TlsException(const char* msg) : std::runtime_error(msg) {}
    explicit TlsException(const std::string& msg) : std::runtime_error(msg) {}

    // msg, then ": " and the reason of the oldest queued error, then the
    // function names of all queued errors (newest first) in parentheses.
    // Empties the calling thread's error queue; call it on the thread that saw
    // the failure before any other OpenSSL call there.
    static TlsException withStack(const std::string& msg);
};
