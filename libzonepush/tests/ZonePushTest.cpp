/*
 * Checks the ZonePush library from name building and queueing, through encoding, to signing and
 * sending. Tests queue changes with addRR() and delRR(), then call encode() for the raw message or
 * send() for the whole path. Sends go to a loopback port with no listener, so "Connection refused"
 * shows that encoding and signing were passed, while another text shows an earlier stop. After a
 * failed send the tests look at pending(), which must still hold the queued changes. The last test
 * reads the built binaries instead, to check how they are linked.
 */
#include "ZonePush.h"

#include "DnsPeers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string kAlgo = ZonePush::Algos::HMAC_MD5;

// A loopback UDP and TCP port with nothing behind it.
uint16_t closedPort() {
    return uint16_t(qvtest::freeLoopbackPort(true));
}

TEST(ZonePush, OwnerAndZoneNames) {
    struct Case {
        const char* zone;
        const char* host;
        const char* owner;
        const char* zoneName;
    } cases[] = {
        {"example.test", "www", "www.example.test.", "example.test."},
        {"example.test", "a.b", "a.b.example.test.", "example.test."},
        {"example.test", "", "example.test.", "example.test."},
    };
    for (auto& c : cases) {
        // Both names get one final dot, and an empty host stands for the zone itself: its owner is
        // "example.test.", with no leading dot.
        ZonePush zp(c.zone, c.host);
        EXPECT_EQ(zp.ownerName(), c.owner);
        EXPECT_EQ(zp.zoneName(), c.zoneName);
    }
    EXPECT_STREQ(ZonePush::Algos::HMAC_MD5, "HMAC-MD5.SIG-ALG.REG.INT");
}

TEST(ZonePush, QueuesChangesInOrder) {
    ZonePush zp("example.test", "www");
    // A deletion with empty data is queued as operation 0 with TTL 0; additions are operation 1
    // and keep the TTL they were given.
    zp.delRR(rrTypes::A, "");
    zp.addRR(rrTypes::A, 3600, "192.0.2.1");
    zp.addRR(rrTypes::A, 60, "192.0.2.2");
    ASSERT_EQ(zp.pending().size(), 3u);
    auto it = zp.pending().begin();
    EXPECT_EQ(it->operation, 0);
    EXPECT_EQ(it->ttl, 0u);
    EXPECT_EQ(it->data, "");
    ++it;
    EXPECT_EQ(it->operation, 1);
    EXPECT_EQ(it->ttl, 3600u);
    EXPECT_EQ(it->data, "192.0.2.1");
    ++it;
    EXPECT_EQ(it->ttl, 60u);
}

TEST(ZonePush, SendWithoutChangesThrows) {
    ZonePush zp("example.test", "www");
    EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, "key", "secret"); }),
              "At least one record must be updated!");
}

TEST(ZonePush, TypeNames) {
    // 65280 still fits the 16-bit type field and prints as TYPE65280, while 70000 does not and
    // gets the BADTYPE prefix. The number after BADTYPE is printed as signed, so 4294967295 comes
    // out as -1.
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "A"},
        {2, "NS"},
        {16, "TXT"},
        {28, "AAAA"},
        {257, "CAA"},
        {65280, "TYPE65280"},
        {70000, "BADTYPE70000"},
        {4294967295u, "BADTYPE-1"},
    };
    for (auto& [type, name] : cases) EXPECT_EQ(ZonePush::type2Name(type), name) << type;
}

TEST(ZonePush, QueryRejectsOtherTypesAndBadNames) {
    ZonePush zp("example.test", "www");
    for (rrTypes t : {rrTypes::MX, rrTypes::CNAME, rrTypes::SRV, rrTypes::CAA})
        EXPECT_EQ(qvtest::errorText([&] { zp.query(t, "www"); }),
                  "Only NS,A,AAAA,TXT are implemented for querying!");
    // The zone's own final dot leaves an empty label in the name. Had the name been accepted, the
    // closed port would have given a res_nsend() error instead.
    ZonePush dotted("example.test.", "www");
    dotted.setServer(zptest::loopback(closedPort()));
    EXPECT_EQ(qvtest::errorText([&] { dotted.query(rrTypes::A, "www"); }), "res_nmkquery failed");
}

// Nothing is sent for these: the message or the key cannot be made.
TEST(ZonePush, UnencodableUpdatesThrowAndKeepTheQueue) {
    // Each row must fail as a whole rather than be sent in altered form. The row with a newline
    // would otherwise turn one change into two records. Wrapping is as harmful: 65536 in a 16-bit
    // field would become 0, a valid but different MX preference, and 256 would do the same in an
    // 8-bit field.
    struct Case {
        const char* zone;
        rrTypes type;
        const char* data;
    } cases[] = {
        {"example.test.", rrTypes::A, "192.0.2.1"},  // a final dot gives an empty label
        {"example.test", rrTypes::A, "not-an-address"},
        {"example.test", rrTypes::AAAA, "192.0.2.1"},
        {"example.test", rrTypes::MX, "ten mx.example.test."},
        {"example.test", rrTypes::TXT, "\"unterminated"},
        {"example.test", rrTypes::TXT, "bad\\9"},
        {"example.test", rrTypes::A, "192.0.2.1\nwww 60 IN A 192.0.2.2"},
        // The reader would drop the rest as a comment, or close the quote.
        {"example.test", rrTypes::MX, "10 mx.example.test. ; note"},
        {"example.test", rrTypes::A, "192.0.2.1;192.0.2.2"},
        {"example.test", rrTypes::CAA, "0 issue ca.example.test;x"},
        {"example.test", rrTypes::MX, "10 mx\\\\;x"},
        {"example.test", rrTypes::CAA, "0 issue ca.example.test x"},
        {"example.test", rrTypes::CAA, "0 issue ca\\"},
        {"example.test", rrTypes::CAA, "0 issue \"ca.example.test"},
        // The reader would wrap a number wider than its field.
        {"example.test", rrTypes::MX, "65536 mx.example.test."},
        {"example.test", rrTypes::MX, "99999999999999999999999 mx.example.test."},
        {"example.test", rrTypes::SRV, "10 5 99999 sip.example.test."},
        {"example.test", rrTypes::SRV, "70000 5 5060 sip.example.test."},
        {"example.test", rrTypes::CAA, "256 issue ca.example.test"},
        {"example.test", rrTypes::CAA, "-1 issue ca.example.test"},
        {"example.test", rrTypes::CAA, "+1 issue ca.example.test"},
        {"example.test", rrTypes::SSHFP, "1 256 0123456789abcdef"},
        {"example.test", rrTypes::TLSA, "3 1 256 0123456789abcdef"},
        {"example.test", rrTypes::DNSKEY, "65536 3 8 AwEAAQ=="},
        {"example.test", rrTypes::NSEC3PARAM, "1 0 65536 -"},
    };
    for (auto& c : cases) {
        ZonePush zp(c.zone, "www");
        zp.setServer(zptest::loopback(closedPort()));
        zp.addRR(c.type, 60, c.data);
        EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, "key", "secret"); }),
                  "res_nmkupdate() failed (error -1)")
            << c.zone << " " << c.data;
        // encode() must refuse the same rows with the same text as send(), so a caller can test a
        // change without a server or key.
        EXPECT_EQ(qvtest::errorText([&] { zp.encode(); }), "res_nmkupdate() failed (error -1)")
            << c.zone << " " << c.data;
        EXPECT_EQ(zp.pending().size(), 1u);
    }
}

TEST(ZonePush, EncodesOneUpdateRecordPerChange) {
    ZonePush zp("example.test", "www");
    zp.delRR(rrTypes::CAA, "");
    zp.addRR(rrTypes::CAA, 60, "0 issue ca.example.test");
    // A semicolon inside quotes is data, not the start of a comment, so this value must encode
    // while the unquoted "ca.example.test;x" is refused above.
    zp.addRR(rrTypes::CAA, 60, "128 iodef \"mailto:a;b@example.test\"");
    // The reader sees mx\;x, an escaped semicolon that belongs to the name. The refused row above
    // has two backslashes there: they escape each other and leave the semicolon bare.
    zp.addRR(rrTypes::MX, 60, "10 mx\\;x.example.test.");
    const std::vector<uint8_t> message = zp.encode();
    // A DNS header is 12 bytes long; the reads of bytes 2, 8 and 9 below rely on this check.
    ASSERT_GE(message.size(), 12u);
    // The opcode is the four bits below the top bit of byte 2, hence the shift by 3 and the mask.
    EXPECT_EQ((message[2] >> 3) & 0xf, 5);  // UPDATE
    // Bytes 8 and 9 are a big-endian count of the update section's records: one deletion plus
    // three additions gives 4.
    EXPECT_EQ(message[8] << 8 | message[9], 4);
    // Built from iterators so that zero bytes stay in the text. The pattern searched for starts
    // with one too, so its length is given: 2 length bytes plus 1 flag, 1 tag length, 5 for
    // "issue" and 15 for the value, 24 in all.
    const std::string text(message.begin(), message.end());
    // The bare value goes out whole: 22 bytes of data, flag 0, tag, value.
    EXPECT_NE(text.find(std::string("\0\x16\0\x05issueca.example.test", 24)), std::string::npos);
    EXPECT_NE(text.find("mailto:a;b@example.test"), std::string::npos);
}

TEST(ZonePush, IntegerFieldsUpToTheirWidthEncode) {
    ZonePush zp("example.test", "www");
    zp.addRR(rrTypes::MX, 60, "65535 mx.example.test.");
    // The limit is on the value, not on the digits: 00065535 has eight digits but still fits 16
    // bits.
    zp.addRR(rrTypes::SRV, 60, "0 00065535 65535 sip.example.test.");
    zp.addRR(rrTypes::CAA, 60, "255 issue ca.example.test");
    zp.addRR(rrTypes::TLSA, 60, "255 255 255 0123456789abcdef");
    zp.addRR(rrTypes::NSEC3PARAM, 60, "1 0 65535 -");
    // The algorithm may be a mnemonic, so the range check must not insist on digits in this field.
    zp.addRR(rrTypes::DNSKEY, 60, "257 3 RSASHA256 AwEAAQ==");
    const std::vector<uint8_t> message = zp.encode();
    ASSERT_GE(message.size(), 12u);
    EXPECT_EQ(message[8] << 8 | message[9], 6);
}

TEST(ZonePush, OverlongKeyNameOrAlgorithmThrows) {
    ZonePush zp("example.test", "www");
    zp.setServer(zptest::loopback(closedPort()));
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    // Neither text mentions the connection, so both lengths are refused before the network is
    // reached. Only one argument is too long in each call, which ties each message to its own
    // check.
    EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, std::string(1025, 'k'), "secret"); }),
              "Key data to long!");
    EXPECT_EQ(qvtest::errorText([&] { zp.send(std::string(1025, 'a'), "key", "secret"); }),
              "Key Algo to long!");
    EXPECT_EQ(zp.pending().size(), 1u);
}

TEST(ZonePush, UnreachableServerReportsTheSystemError) {
    ZonePush zp("example.test", "www");
    zp.setServer(zptest::loopback(closedPort()));
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, "key", "secret"); }),
              "DNS update failed (-1): Connection refused (errno: 111)");
    // remove() fails in the same way as send(), and the final size check shows that it neither
    // leaves an entry of its own in the queue nor drops the waiting one.
    EXPECT_EQ(qvtest::errorText([&] { zp.remove(kAlgo, "key", "secret"); }),
              "DNS update failed (-1): Connection refused (errno: 111)");
    EXPECT_EQ(qvtest::errorText([&] { zp.query(rrTypes::A, "www"); }),
              "res_nsend() failed: Connection refused");
    EXPECT_EQ(zp.pending().size(), 1u);
}

TEST(ZonePush, UnknownAlgorithmFailsBeforeSending) {
    ZonePush zp("example.test", "www");
    zp.setServer(zptest::loopback(closedPort()));
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    EXPECT_EQ(qvtest::errorText([&] { zp.send("no-such-algorithm", "key", "secret"); }),
              "DNS update failed (-1): Unknown cryptographic algorithm (26)");
    // Known names pass on to the server, whatever their case and final dot.
    EXPECT_EQ(qvtest::errorText([&] { zp.send("hmac-md5.sig-alg.reg.int.", "key", "secret"); }),
              "DNS update failed (-1): Connection refused (errno: 111)");
    EXPECT_EQ(zp.pending().size(), 1u);
}

TEST(ZonePush, EmptySecretIsSignedAndSentWithoutFault) {
    ZonePush zp("example.test", "www");
    zp.setServer(zptest::loopback(closedPort()));
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    // The refused connection shows that signing with a zero-length secret completed and the
    // message reached the network step.
    EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, "key", ""); }),
              "DNS update failed (-1): Connection refused (errno: 111)");
    EXPECT_EQ(zp.pending().size(), 1u);
}

// A message past 2048 bytes is sized up in 2048-byte steps, each step logged
// through the host program's Log (libqvbase, loaded by this binary).
TEST(ZonePush, LargeUpdateLogsEachBufferStep) {
    // Must exist before send(), since it collects the lines logged while the message is being
    // built.
    qvtest::LogCapture log;
    ZonePush zp("example.test", "www");
    zp.setServer(zptest::loopback(closedPort()));
    // 200 characters fit in one TXT string, which holds at most 255. The letter starts again at
    // 'a' from the 27th record on, so four values occur twice; the size estimate below counts them
    // all.
    for (int i = 0; i < 30; ++i) zp.addRR(rrTypes::TXT, 60, std::string(200, char('a' + i % 26)));
    EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, "key", "secret"); }),
              "DNS update failed (-1): Connection refused (errno: 111)");
    int steps = 0;
    for (size_t i = 0; i < log.got.size(); ++i) {
        EXPECT_EQ(log.got[i], "INFO DNS Update buffer to small -> resizing and trying again!");
        EXPECT_EQ(log.where[i].rfind("ZonePush.cpp:", 0), 0u) << log.where[i];  // the library's own position
        ++steps;
    }
    // 30 records of about 235 bytes: 2048 -> 4096 -> 6144 -> 8192.
    EXPECT_EQ(steps, 3);
}

// Returns the names in the order readelf lists them, which the load-order test depends on. The
// list is empty when the output has no such entry.
std::vector<std::string> neededLibraries(const std::string& file) {
    auto r = qvtest::run({"readelf", "-d", file});
    std::vector<std::string> libs;
    size_t pos = 0;
    while ((pos = r.out.find("Shared library: [", pos)) != std::string::npos) {
        // Skips the 17 characters of the search text, so pos stands on the first letter of the
        // name; the next search goes on from there.
        pos += 17;
        libs.push_back(r.out.substr(pos, r.out.find(']', pos) - pos));
    }
    return libs;
}

// The library must not pull libqvbase in itself, and a program must load
// libqvbase ahead of it so its Log calls reach the program's channels.
TEST(ZonePush, LoadsAfterLibqvbaseWithoutNeedingIt) {
    QV_REQUIRE_PROGRAM("readelf");
    auto lib = neededLibraries(ZONEPUSH_LIBRARY);
    // With an empty list the loop below would pass without having checked anything.
    ASSERT_FALSE(lib.empty());
    for (auto& l : lib) EXPECT_EQ(l.find("libqvbase"), std::string::npos) << l;

    auto prog = neededLibraries(ZONEPUSH_TEST_BINARY);
    // -1 means not found. The two ASSERT_GE checks must come before the comparison, or a missing
    // libqvbase at -1 would count as loaded first.
    int base = -1, zone = -1;
    for (size_t i = 0; i < prog.size(); ++i) {
        if (prog[i].rfind("libqvbase.so", 0) == 0) base = int(i);
        if (prog[i].rfind("libzonepush.so", 0) == 0) zone = int(i);
    }
    ASSERT_GE(base, 0);
    ASSERT_GE(zone, 0);
    // The dynamic loader searches libraries in the order they are listed, so a symbol found in
    // both is taken from the earlier one.
    EXPECT_LT(base, zone);
}

}  // namespace
