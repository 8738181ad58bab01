/*
 * Builds DNS answers byte by byte in memory and checks what DnsAnswer reads from them, so neither
 * a server nor a socket is needed. The small helpers write wire fields, answer() joins them into a
 * whole message, and errorOf() turns a thrown runtime_error into text to compare. Several failure
 * cases take an answer with one record and spoil a single spot, so the expected error has one
 * cause.
 */
#include "DnsAnswer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Each label goes out as a length byte and its characters, and a zero byte ends the name:
// "ns1.test" becomes 3 ns1 4 test 0. Names are written in full, without compression pointers.
void putName(Bytes& b, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    b.push_back(0);
}

// An answer for www.example.test with the given answer records (type, rdata).
Bytes answer(unsigned rcode, const std::vector<std::pair<unsigned, Bytes>>& rrs) {
    Bytes b;
    put16(b, 0x1234);
    // 0x8400 marks an authoritative response; the code sits in the low four bits, so rcode must
    // stay below 16.
    put16(b, 0x8400 | rcode);
    put16(b, 1);
    put16(b, rrs.size());
    put16(b, 0);
    put16(b, 0);
    putName(b, "www.example.test");
    put16(b, 1);
    put16(b, 1);
    for (auto& [type, rdata] : rrs) {
        putName(b, "www.example.test");
        put16(b, type);
        put16(b, 1);
        // The TTL has 32 bits and goes out as two halves, 0 and then 600.
        put16(b, 0);
        put16(b, 600);
        put16(b, rdata.size());
        b.insert(b.end(), rdata.begin(), rdata.end());
    }
    return b;
}

Bytes nameData(const std::string& n) {
    Bytes b;
    putName(b, n);
    return b;
}

std::string errorOf(const Bytes& wire) {
    try {
        DnsAnswer::records(wire.data(), wire.size());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::string();
}

// Types 5 and 15 are the skipped ones: six records go in and four come out, still in answer order.
TEST(DnsAnswer, ReportsAddressNameAndTextRecordsAndSkipsOthers) {
    Bytes txt = {3, 'a', 'b', 'c', 2, 'd', 'e'};
    Bytes wire = answer(0, {{5, nameData("alias.example.test")},
                            {1, {192, 0, 2, 1}},
                            {28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                            {2, nameData("ns1.example.test")},
                            {16, txt},
                            {15, {0, 10, 0}}});
    auto recs = DnsAnswer::records(wire.data(), wire.size());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, rrTypes::A);
    EXPECT_EQ(recs[0].data, "192.0.2.1");
    EXPECT_EQ(recs[0].ttl, 600u);
    EXPECT_EQ(recs[0].operation, 0);
    EXPECT_EQ(recs[1].data, "2001:db8::1");
    // Name servers come without their final dot.
    EXPECT_EQ(recs[2].data, "ns1.example.test");
    // Later strings keep their length byte inside the text.
    EXPECT_EQ(recs[3].data, std::string("abc\x02"
                                        "de"));
}

TEST(DnsAnswer, TextEndsAtNulAndEmptyFirstStringGivesEmptyText) {
    Bytes wire = answer(0, {{16, {4, 'a', 0, 'b', 'c'}}, {16, {0, 2, 'x', 'y'}}});
    auto recs = DnsAnswer::records(wire.data(), wire.size());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].data, "a");
    EXPECT_EQ(recs[1].data, "");
}

TEST(DnsAnswer, BrokenAnswersGiveTheirErrors) {
    Bytes shortHeader = {0x12, 0x34, 0x84};
    EXPECT_EQ(errorOf(shortHeader), "Error while parsing nameserver answer!");
    Bytes missingRecord = answer(0, {{1, {192, 0, 2, 1}}});
    // Byte 7 is the low byte of the answer count; id, flags and question count fill bytes 0 to 5.
    missingRecord[7] = 2;  // claims two answers, holds one
    EXPECT_EQ(errorOf(missingRecord), "Error while parsing RR from dns query!");
    Bytes cutRecord = answer(0, {{1, {192, 0, 2, 1}}});
    // The length field still says four bytes while only two are left.
    cutRecord.resize(cutRecord.size() - 2);
    EXPECT_EQ(errorOf(cutRecord), "Error while parsing RR from dns query!");
    // Length field and data agree on three bytes here, but an A record needs four.
    Bytes badAddress = answer(0, {{1, {192, 0, 2}}});
    EXPECT_EQ(errorOf(badAddress), "Error while parsing RR from dns query!");
}

TEST(DnsAnswer, ResponseCodeNames) {
    const std::pair<unsigned, const char*> cases[] = {{0, "NOERROR"}, {3, "NXDOMAIN"}, {5, "REFUSED"},
                                                      {9, "NOTAUTH"}, {10, "NOTZONE"}, {11, ""},
                                                      {12, "12"}};
    for (auto& [code, name] : cases) EXPECT_EQ(DnsAnswer::rcodeName(code), name) << code;
    Bytes wire = answer(9, {});
    EXPECT_EQ(DnsAnswer::rcode(wire.data(), wire.size()), 9u);
}

}  // namespace
