#pragma once

#include "ZonePush.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reading a name server's answer the way ZonePush reports it. Stateless; any
// thread. Failures throw std::runtime_error with ZonePush's texts.
class DnsAnswer {
public:
    // The response code of the header ("Error while parsing nameserver
    // answer!" when there is no whole header).
    static unsigned rcode(const uint8_t* wire, size_t size);
    // Mnemonic of a response code; 11 has none, unknown codes are decimal.
    static std::string rcodeName(unsigned rcode);
    // The A, AAAA, NS and TXT records of the answer section in order, each
    // with operation 0; other types are skipped. "Error while parsing RR from
    // dns query!" when the message does not parse.
    static std::vector<ZonePush::Record> records(const uint8_t* wire, size_t size);
};
