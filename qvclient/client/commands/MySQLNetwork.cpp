/*
 * Writes a network as the host part of a MySQL account, with a netmask for IPv4 and a trailing
 * wildcard for IPv6.
 */
#include "client/commands/MySQLNetwork.h"

#include <sys/socket.h>

std::string MySQLNetwork::ipv4HostPattern() const {
    std::string text = *this;
    switch (bitmask()) {
        case 8:
            return text + "/255.0.0.0";
        case 16:
            return text + "/255.255.0.0";
        case 24:
            return text + "/255.255.255.0";
        default:
            // MySQL matches only these three masks; anything else stays exact.
            return text;
    }
}

std::string MySQLNetwork::hostPattern() const {
    if (_family == AF_INET) return ipv4HostPattern();
    if (_family != AF_INET6) return "";
    std::string text = *this;
    // A /128 is one address, so it gets no wildcard.
    if (text.empty() || bitmask() == 128) return text;
    auto endsWith = [&text](const char* tail) {
        std::string t(tail);
        return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
    };
    // "2001:db8::" only gains the "%". "2001:db8:1:2:3:4:5:0" first loses its ":0" and ends as
    // "2001:db8:1:2:3:4:5:%".
    if (!endsWith("::")) {
        while (endsWith(":0")) text.resize(text.size() - 2);
        text += ":";
    }
    return text + "%";
}
