/*
 * Turns text, socket addresses and integer words into one stored form, a family and up to 16 bytes
 * in network order, and back again. Each constructor sets both or throws, and the other methods
 * work on those bytes. IPv4 uses the first four; the rest keep their zero initialiser, so the word
 * getters need no case for the family.
 */
#include "Util/IpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r may return a static string and leave buf untouched, so its return value is
    // used, not buf.
    return strerror_r(err, buf, sizeof buf);
}

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

IpAddress::IpAddress(char const* text) {
    // Building a std::string from a null pointer is undefined, so null becomes empty text first.
    std::string name = text ? text : "";
    auto fail = [&](const std::string& why) {
        return std::runtime_error("getaddrinfo(" + name + ") failed: " + why);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) throw fail(gai_strerror(rc));
    // Takes the list before the checks below, so each throw still frees it.
    std::unique_ptr<addrinfo, AddrInfoFree> owner(res);
    if (!res || !res->ai_addr) throw fail("no result");
    if (res->ai_family == AF_INET) {
        // getaddrinfo also takes the inet_aton forms (127.1, 0x7f.1, 010.1.1.1
        // as octal); only the plain dotted quad is an address here.
        in_addr strict;
        if (inet_pton(AF_INET, name.c_str(), &strict) != 1) throw fail(gai_strerror(EAI_NONAME));
        _family = AF_INET;
        std::memcpy(_address, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    } else if (res->ai_family == AF_INET6) {
        _family = AF_INET6;
        std::memcpy(_address, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
    } else {
        throw fail("not supported");
    }
}

IpAddress::IpAddress(const std::string& text) : IpAddress(text.c_str()) {
    // the C parse stops at a NUL; "10.0.0.1\0junk" is not an address
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error("getaddrinfo(" + text + ") failed: " + gai_strerror(EAI_NONAME));
}

IpAddress::IpAddress(sockaddr const* sa) {
    if (!sa) throw std::runtime_error("nullpointer IP address");
    if (sa->sa_family == AF_INET) {
        _family = AF_INET;
        std::memcpy(_address, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        _family = AF_INET6;
        std::memcpy(_address, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    } else {
        throw std::runtime_error("address family not supported");
    }
}

IpAddress::IpAddress(unsigned char version, unsigned int high, unsigned int low) {
    // htonl puts the most significant byte first: high 0x0A000001 is stored as 10, 0, 0, 1.
    // Version 4 ignores low.
    uint32_t words[2] = {htonl(high), htonl(low)};
    if (version == 4) {
        _family = AF_INET;
        std::memcpy(_address, words, 4);
    } else {
        _family = AF_INET6;
        std::memcpy(_address, words, 8);
    }
}

IpAddress::operator std::string() const {
    if (_family != AF_INET && _family != AF_INET6) return std::string();
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(_family, _address, buf, sizeof buf)) throw std::runtime_error(errnoText(errno));
    return buf;
}

unsigned IpAddress::width() const {
    return _family == AF_INET ? 32 : 128;
}

void IpAddress::mask(unsigned char n) {
    unsigned w = width();
    // Also keeps the sizes below in range: n = 200 on IPv4 would make w / 8 - full wrap to a huge
    // length.
    if (n >= w) return;
    unsigned full = n / 8;
    unsigned rest = n % 8;
    if (rest) _address[full++] &= static_cast<unsigned char>(0xff00u >> rest);
    std::memset(_address + full, 0, w / 8 - full);
}

bool IpAddress::operator==(const IpAddress& o) const {
    return _family == o._family && std::memcmp(_address, o._address, width() / 8) == 0;
}

bool IpAddress::operator<(const IpAddress& o) const {
    if (_family != o._family) return _family == AF_INET;
    return std::memcmp(_address, o._address, width() / 8) < 0;
}

unsigned char IpAddress::getVersion() const {
    return _family == AF_INET ? 4 : 6;
}

// For IPv6 the last 64 bits are not reported: 2001:db8::1 and 2001:db8::2 give the same pair.
void IpAddress::getRaw(unsigned int* high, unsigned int* low) const {
    uint32_t words[2];
    std::memcpy(words, _address, 8);
    *high = ntohl(words[0]);
    *low = ntohl(words[1]);
}

void IpAddress::getRawNBO(unsigned int* w0, unsigned int* w1, unsigned int* w2, unsigned int* w3) const {
    std::memcpy(w0, _address, 4);
    std::memcpy(w1, _address + 4, 4);
    std::memcpy(w2, _address + 8, 4);
    std::memcpy(w3, _address + 12, 4);
}
