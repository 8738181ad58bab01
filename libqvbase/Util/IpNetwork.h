#pragma once

#include "Util/IpAddress.h"

#include <string>

// An address block: the inherited address is the network address (host bits
// cleared). Plain value; reentrant; failures throw std::runtime_error.
class IpNetwork : public IpAddress {
public:
    // "address/bits" or a bare address (full width). Throws as IpAddress for the
    // address and "invalid bitmask" for a prefix length that is empty, not a
    // number, followed by other characters, or above the family's width.
    IpNetwork(const std::string& text);

    unsigned char bitmask() const { return _bits; }
    // The netmask as address text (255.255.255.0, ffff:ffff:ffff:ffff::).
    std::string netmask() const;
    // False for an address of the other family.
    bool contains(const IpAddress& addr) const;
    // The network address plus offset in the host part. Throws "offset <n> too
    // large for bitmask <bits>" when the offset does not fit the host bits.
    IpAddress getAddress(unsigned long offset) const;

private:
    unsigned char _bits = 0;
    unsigned char _netmask[16] = {};
};
