#include "Util/IpNetwork.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

std::string addressPart(const std::string& text) {
    return text.substr(0, text.find('/'));
}

}  // namespace

IpNetwork::IpNetwork(const std::string& text) : IpAddress(addressPart(text)) {
    unsigned w = width();
    _bits = static_cast<unsigned char>(w);
    std::string::size_type slash = text.find('/');
    if (slash != std::string::npos) {
        const char* start = text.c_str() + slash + 1;
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(start, &end, 10);
        // end short of the string's end also catches an embedded NUL
        if (end == start || end != text.c_str() + text.size() || errno == ERANGE || n > w)
            throw std::runtime_error("invalid bitmask");
        _bits = static_cast<unsigned char>(n);
    }
    mask(_bits);
    // The netmask is all ones cut to the prefix, the same way.
    IpNetwork m = *this;
    std::memset(m._address, 0xff, w / 8);
    m.mask(_bits);
    std::memcpy(_netmask, m._address, 16);
}

std::string IpNetwork::netmask() const {
    IpNetwork m = *this;
    std::memcpy(m._address, _netmask, 16);
    return m.IpAddress::operator std::string();
}

bool IpNetwork::contains(const IpAddress& addr) const {
    if (addr.getVersion() != getVersion()) return false;
    IpAddress masked = addr;
    masked.mask(_bits);
    return masked == static_cast<const IpAddress&>(*this);
}

IpAddress IpNetwork::getAddress(unsigned long offset) const {
    unsigned hostBits = width() - _bits;
    if (hostBits < 64 && offset >> hostBits != 0)
        throw std::runtime_error("offset " + std::to_string(offset) + " too large for bitmask " +
                                 std::to_string(_bits));
    IpNetwork r = *this;
    // Big-endian add into the last four (IPv4) or eight (IPv6) bytes; the host
    // bits are zero and the offset fits them, so this never carries further.
    unsigned last = width() / 8;
    unsigned first = last == 4 ? 0 : 8;
    unsigned __int128 carry = offset;
    for (unsigned i = last; i-- > first && carry;) {
        carry += r._address[i];
        r._address[i] = static_cast<unsigned char>(carry & 0xff);
        carry >>= 8;
    }
    return static_cast<const IpAddress&>(r);
}
