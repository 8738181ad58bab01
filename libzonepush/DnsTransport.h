#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

// One request and its answer with one DNS server, on the calling thread.
// Failures throw std::system_error carrying the errno (ETIMEDOUT when no
// answer came in time).
class DnsTransport {
public:
    struct Settings {
        sockaddr_in server{};
        int timeoutMs = 5000;  // per try
        int attempts = 1;      // UDP tries
    };

    // Sends the message over UDP, or over TCP when it is larger than a plain
    // UDP message may be, and returns the first answer carrying the message's
    // id. A truncated UDP answer is fetched again over TCP.
    static std::vector<uint8_t> exchange(const Settings& settings, const std::vector<uint8_t>& message);

    static std::vector<uint8_t> exchangeUdp(const Settings& settings, const std::vector<uint8_t>& message);
    static std::vector<uint8_t> exchangeTcp(const Settings& settings, const std::vector<uint8_t>& message);
};
