/*
 * Turns the bytes of a DNS message into its response code, that code's mnemonic and plain records.
 * records() first lets rcode() check the header, then has ldns parse the message and passes each
 * answer record to the helper for its type, which builds the text from the record's fields. One
 * malformed record of a handled type throws, and the whole list is lost with it. Nothing is kept
 * between calls.
 */
#include "DnsAnswer.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct CharFree {
    void operator()(char* p) const { free(p); }
};

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameText = 1025;

// The raw record data, which ldns keeps split into fields.
std::string rawData(const ldns_rr* rr) {
    std::string raw;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* f = ldns_rr_rdf(rr, i);
        raw.append(reinterpret_cast<const char*>(ldns_rdf_data(f)), ldns_rdf_size(f));
    }
    return raw;
}

// The length is checked before inet_ntop(), which reads as many bytes as the family needs, 4 or
// 16, whatever the string holds.
std::string address(const ldns_rr* rr, int family, size_t size) {
    std::string raw = rawData(rr);
    if (raw.size() != size) throw std::runtime_error("Error while parsing RR from dns query!");
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, raw.data(), text, sizeof text))
        throw std::runtime_error("Error while parsing RR from dns query!");
    return text;
}

// The name without its final dot, the way the agent compares NS targets.
std::string nameText(const ldns_rr* rr) {
    if (ldns_rr_rd_count(rr) != 1) throw std::runtime_error("ns_name_uncompress() failed");
    std::unique_ptr<char, CharFree> text(ldns_rdf2str(ldns_rr_rdf(rr, 0)));
    if (!text) throw std::runtime_error("ns_name_uncompress() failed");
    std::string name(text.get());
    if (name.size() > kMaxNameText) throw std::runtime_error("ns_name_uncompress() failed");
    // The root name "." keeps its dot, as it would be empty without it; "ns1.zone." becomes
    // "ns1.zone".
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
}

// The data after the first length byte up to the first NUL: further strings
// keep their length bytes in the text.
std::string txtText(const ldns_rr* rr) {
    std::string raw = rawData(rr);
    // An empty first string gives an empty result even when others follow. Otherwise the data 2 a
    // b 1 c gives "ab", a byte of value 1, then "c".
    if (raw.empty() || raw[0] == 0) return std::string();
    std::string text = raw.substr(1);
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace

unsigned DnsAnswer::rcode(const uint8_t* wire, size_t size) {
    if (!wire || size < kHeaderSize) throw std::runtime_error("Error while parsing nameserver answer!");
    // The low four bits of the fourth header byte; the high four hold other fields, so 0x83 gives
    // 3.
    return wire[3] & 0x0f;
}

std::string DnsAnswer::rcodeName(unsigned rcode) {
    static const char* const names[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                        "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", ""};
    if (rcode < sizeof names / sizeof names[0]) return names[rcode];
    return std::to_string(rcode);
}

std::vector<ZonePush::Record> DnsAnswer::records(const uint8_t* wire, size_t size) {
    // Called only for its throw: a null or short message gets the header's error text, and ldns is
    // not handed it.
    rcode(wire, size);
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, wire, size) != LDNS_STATUS_OK || !parsed)
        throw std::runtime_error("Error while parsing RR from dns query!");
    std::unique_ptr<ldns_pkt, PktFree> pkt(parsed);

    std::vector<ZonePush::Record> out;
    const ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
    for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        ZonePush::Record rec{0, static_cast<rrTypes>(ldns_rr_get_type(rr)), ldns_rr_ttl(rr), std::string()};
        switch (rec.type) {
            case rrTypes::NS:
                rec.data = nameText(rr);
                break;
            case rrTypes::A:
                rec.data = address(rr, AF_INET, 4);
                break;
            case rrTypes::AAAA:
                rec.data = address(rr, AF_INET6, 16);
                break;
            case rrTypes::TXT:
                rec.data = txtText(rr);
                break;
            default:
                // Continues the for loop, not the switch, so push_back() is passed over.
                continue;
        }
        out.push_back(std::move(rec));
    }
    return out;
}
