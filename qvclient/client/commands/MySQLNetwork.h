#pragma once

#include "Util/IpNetwork.h"

#include <string>

// A network a customer may connect from, written as the host part of a MySQL
// account. Built from "address[/bits]" as IpNetwork is (and throws as it does:
// host names, "localhost" and "%" are not networks).
class MySQLNetwork : public IpNetwork {
public:
    using IpNetwork::IpNetwork;

    // IPv4: the address with "/255.0.0.0", "/255.255.0.0" or "/255.255.255.0"
    // for /8, /16 and /24, the bare address for every other prefix. IPv6: the
    // leading groups followed by "%" (the full address for /128).
    std::string hostPattern() const;
    std::string ipv4HostPattern() const;
};
