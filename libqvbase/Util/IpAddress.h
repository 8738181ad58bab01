#pragma once

#include <string>

struct sockaddr;

// One IPv4 or IPv6 address, a plain value. Text is parsed as a numeric address
// only: host names are refused and never looked up. All operations are
// reentrant; failures throw std::runtime_error.
class IpAddress {
public:
    // Throws "getaddrinfo(<text>) failed: ..." for anything that is not a
    // numeric address (host names included). IPv4 must be the four-part decimal
    // form: shorthand, octal and hexadecimal parts are refused, since 010.0.0.1
    // would otherwise mean 8.0.0.1. An IPv6 scope suffix (%lo) is accepted and
    // dropped.
    IpAddress(char const* text);
    IpAddress(const std::string& text);
    // Takes the address of an AF_INET or AF_INET6 socket address; the port is
    // ignored. Throws for a null pointer and for every other family, AF_UNIX
    // included: callers holding a peer of unknown family check it first.
    explicit IpAddress(sockaddr const* sa);
    // Version 4: the address is `high`. Otherwise an IPv6 address whose first
    // 64 bits are high and low (host order) and whose last 64 bits are zero.
    IpAddress(unsigned char version, unsigned int high, unsigned int low);

    // inet_ntop's form; throws with the system's error text when it fails.
    virtual operator std::string() const;

    // Keeps the first n bits; n at or above the width changes nothing.
    void mask(unsigned char n);

    bool operator==(const IpAddress& o) const;
    bool operator!=(const IpAddress& o) const { return !(*this == o); }
    // IPv4 sorts before IPv6; within a family, as big-endian numbers.
    bool operator<(const IpAddress& o) const;

    unsigned char getVersion() const;
    // First and second 32-bit words in host order (second is 0 for IPv4).
    void getRaw(unsigned int* high, unsigned int* low) const;
    // The four words as stored, in network byte order.
    void getRawNBO(unsigned int* w0, unsigned int* w1, unsigned int* w2, unsigned int* w3) const;

protected:
    // Address width in bits: 32 for IPv4, else 128.
    unsigned width() const;

    int _family = 0;
    unsigned char _address[16] = {};
};
