/*
 * Drives ZonePush from queued change to server answer against live DNS peers. The named tests send
 * signed updates and then check the zone from outside with dig or a transfer, and from inside with
 * ZonePush's own queries. The responder tests use scripted answers, such as bad signatures, to
 * check that a failed update throws and leaves the queue as it was. Each named test gets a fresh
 * fixture and thus its own server and zones, so names like www can be used again.
 */
#include "ZonePush.h"

#include "DnsPeers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using zptest::kKeyName;
using zptest::kSecret;
const std::string kAlgo = ZonePush::Algos::HMAC_MD5;

// Works on a copy; the records of a set have no fixed order, so both sides of a comparison need
// one.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> texts(const std::vector<ZonePush::Record>& recs) {
    std::vector<std::string> out;
    for (auto& r : recs) out.push_back(ZonePush::type2Name(uint32_t(r.type)) + " " + r.data);
    return out;
}

// The server is a member of the fixture, so it starts out empty of test records for each test and
// outlives the ZonePush objects made in the test body.
class NamedTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM("named");
        QV_REQUIRE_PROGRAM("dig");
        QV_REQUIRE_PROGRAM("nsupdate");
        // A fatal failure here keeps the test body from running; the message is the log of the
        // last failed start.
        ASSERT_TRUE(named.start()) << named.error();
    }

    // Returned through a pointer because ZonePush can be neither copied nor moved. Without
    // setServer() the updates would go to port 53 instead of the port named listens on.
    std::unique_ptr<ZonePush> push(const std::string& zone, const std::string& host) {
        auto zp = std::make_unique<ZonePush>(zone, host);
        zp->setServer(named.address());
        return zp;
    }

    zptest::NamedServer named;
};

TEST_F(NamedTest, AddedAndRemovedRecordsReadBackWithDig) {
    auto zp = push("zp.test", "www");
    // Deleting a set that does not exist is no error in a DNS update, so the same delete-then-add
    // sequence works for a new name and for an existing one.
    zp->delRR(rrTypes::A, "");
    zp->addRR(rrTypes::A, 3600, "192.0.2.10");
    zp->addRR(rrTypes::A, 3600, "192.0.2.11");
    zp->addRR(rrTypes::AAAA, 600, "2001:db8::10");
    // The quotes belong to the presentation form: dig prints them again, while query() below
    // returns the bare text.
    zp->addRR(rrTypes::TXT, 600, "\"v=spf1 -all\"");
    zp->addRR(rrTypes::MX, 600, "10 mail.zp.test.");
    zp->send(kAlgo, kKeyName, kSecret);
    EXPECT_TRUE(zp->pending().empty());

    EXPECT_EQ(sorted(named.dig("www.zp.test", "A")), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(named.dig("www.zp.test", "AAAA"), std::vector<std::string>{"2001:db8::10"});
    EXPECT_EQ(named.dig("www.zp.test", "TXT"), std::vector<std::string>{"\"v=spf1 -all\""});
    EXPECT_EQ(named.dig("www.zp.test", "MX"), std::vector<std::string>{"10 mail.zp.test."});

    // ANY reads back address and text records and leaves out the MX.
    EXPECT_EQ(
        sorted(texts(zp->query(rrTypes::ANY, "www.zp.test"))),
        (std::vector<std::string>{"A 192.0.2.10", "A 192.0.2.11", "AAAA 2001:db8::10", "TXT v=spf1 -all"}));
    // Two addresses were added with TTL 3600, so this also shows that the TTL makes the round
    // trip.
    auto a = zp->query(rrTypes::A, "www.zp.test");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].ttl, 3600u);
    EXPECT_EQ(a[0].operation, 0);

    // Deleting one record keeps the other; replacing a set drops the old one.
    zp->delRR(rrTypes::A, "192.0.2.10");
    // The order in the queue matters: the server applies changes in sequence, so the old text goes
    // first and the new one stays. The other way round the delete would take the new record too.
    zp->delRR(rrTypes::TXT, "");
    zp->addRR(rrTypes::TXT, 600, "replaced");
    zp->send(kAlgo, kKeyName, kSecret);
    EXPECT_EQ(named.dig("www.zp.test", "A"), std::vector<std::string>{"192.0.2.11"});
    EXPECT_EQ(named.dig("www.zp.test", "TXT"), std::vector<std::string>{"\"replaced\""});

    // remove() deletes every record of the name; the queue is not touched.
    zp->addRR(rrTypes::A, 60, "192.0.2.99");
    zp->remove(kAlgo, kKeyName, kSecret);
    EXPECT_EQ(zp->pending().size(), 1u);
    for (const char* type : {"A", "AAAA", "TXT", "MX"})
        EXPECT_TRUE(named.dig("www.zp.test", type).empty()) << type;
    // With its last record gone the name no longer exists, and query() turns that into an empty
    // list instead of an error.
    EXPECT_TRUE(zp->query(rrTypes::ANY, "www.zp.test").empty());
}

TEST_F(NamedTest, ApexNameServersComeWithoutFinalDot) {
    // An empty host makes the zone itself the owner name, where the zone file holds exactly one NS
    // record, ns1.
    auto zp = push("zp.test", "");
    auto ns = zp->query(rrTypes::NS, "zp.test");
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].type, rrTypes::NS);
    EXPECT_EQ(ns[0].data, "ns1.zp.test");
    // The name is missing from an existing zone, so the answer is NXDOMAIN and no exception is
    // expected.
    auto none = push("zp.test", "nowhere")->query(rrTypes::A, "nowhere");
    EXPECT_TRUE(none.empty());
}

TEST_F(NamedTest, LongTxtComesBackAsSeveralStrings) {
    auto zp = push("zp.test", "dkim");
    // One string of a TXT record holds at most 255 bytes, so 300 characters must be split into 255
    // and 45. The replaced prefix has seven characters like the text it overwrites, so the length
    // stays 300.
    std::string key(300, 'k');
    key.replace(0, 7, "v=DKIM1");
    zp->addRR(rrTypes::TXT, 600, key);
    zp->send(kAlgo, kKeyName, kSecret);
    EXPECT_EQ(named.dig("dkim.zp.test", "TXT"),
              std::vector<std::string>{"\"" + key.substr(0, 255) + "\" \"" + key.substr(255) + "\""});
    // The second string's length byte stays inside the text.
    auto txt = zp->query(rrTypes::TXT, "dkim");
    ASSERT_EQ(txt.size(), 1u);
    // char(45) is the length byte of the second string, so the text read back has 301 characters:
    // 255, the length byte, then 45.
    EXPECT_EQ(txt[0].data, key.substr(0, 255) + char(45) + key.substr(255));
}

// A wrong secret under a known key name and an unknown key name both end in the same NOTAUTH text,
// so the message does not tell the two apart.
TEST_F(NamedTest, WrongSecretGivesNotauthAndKeepsTheQueue) {
    auto zp = push("zp.test", "www");
    zp->addRR(rrTypes::A, 60, "192.0.2.20");
    EXPECT_EQ(qvtest::errorText([&] { zp->send(kAlgo, kKeyName, "wrongwrongwrong"); }),
              "res_nsendsigned() query returned an error: NOTAUTH");
    EXPECT_EQ(qvtest::errorText([&] { zp->send(kAlgo, "otherkey", kSecret); }),
              "res_nsendsigned() query returned an error: NOTAUTH");
    EXPECT_EQ(zp->pending().size(), 1u);
    // Neither failed send may have changed the zone; only then does the final send prove that the
    // kept change was delivered by the right key.
    EXPECT_TRUE(named.dig("www.zp.test", "A").empty());
    // The kept change goes out with the right key.
    zp->send(kAlgo, kKeyName, kSecret);
    EXPECT_EQ(named.dig("www.zp.test", "A"), std::vector<std::string>{"192.0.2.20"});
}

TEST_F(NamedTest, RefusedChangeReportsTheAnswerCode) {
    // Not a zone of this server.
    auto zp = push("other.test", "www");
    // Key and secret are right here, so NOTAUTH comes from the zone and not from the signature;
    // the same code has two meanings.
    zp->addRR(rrTypes::A, 60, "192.0.2.30");
    EXPECT_EQ(qvtest::errorText([&] { zp->send(kAlgo, kKeyName, kSecret); }),
              "res_nsendsigned() query returned an error: NOTAUTH");
    auto q = push("other.test", "www");
    // A query for a foreign zone gets REFUSED because the server does no recursion.
    EXPECT_EQ(qvtest::errorText([&] { q->query(rrTypes::A, "www"); }),
              "res_nsend() query returned an error: REFUSED");
}

// The same changes made through nsupdate on a twin zone leave the same records.
TEST_F(NamedTest, SameZoneStateAsNsupdate) {
    auto zp = push("zp.test", "host");
    zp->addRR(rrTypes::A, 300, "192.0.2.1");
    zp->addRR(rrTypes::A, 300, "192.0.2.2");
    // ZonePush splits the 260 characters into strings of 255 and 5 by itself; the nsupdate script
    // below has to spell out the two strings.
    zp->addRR(rrTypes::TXT, 300, std::string(260, 't'));
    zp->addRR(rrTypes::CAA, 300, "0 issue \"ca.example\"");
    zp->addRR(rrTypes::SRV, 300, "10 5 443 srv.zp.test.");
    // Sent in two batches, as in the script, so that the deletes of the second batch meet records
    // already stored in the zone.
    zp->send(kAlgo, kKeyName, kSecret);
    zp->delRR(rrTypes::A, "192.0.2.1");
    zp->delRR(rrTypes::SRV, "");
    zp->addRR(rrTypes::AAAA, 300, "2001:db8::2");
    zp->addRR(rrTypes::NS, 300, "ns2.elsewhere.example.");
    zp->send(kAlgo, kKeyName, kSecret);
    // Added and then removed as a whole: the name must leave no trace in the transfer.
    auto gone = push("zp.test", "gone");
    gone->addRR(rrTypes::A, 300, "192.0.2.9");
    gone->send(kAlgo, kKeyName, kSecret);
    gone->remove(kAlgo, kKeyName, kSecret);

    const std::string t(260, 't');
    // The script holds three "send" lines and nsupdate() appends the fourth, which carries the
    // final delete of gone.ns.test.
    auto r = named.nsupdate(
        "zone ns.test\n"
        "update add host.ns.test. 300 IN A 192.0.2.1\n"
        "update add host.ns.test. 300 IN A 192.0.2.2\n"
        "update add host.ns.test. 300 IN TXT \"" +
        t.substr(0, 255) + "\" \"" + t.substr(255) +
        "\"\n"
        "update add host.ns.test. 300 IN CAA 0 issue \"ca.example\"\n"
        "update add host.ns.test. 300 IN SRV 10 5 443 srv.ns.test.\n"
        "send\n"
        "update delete host.ns.test. IN A 192.0.2.1\n"
        "update delete host.ns.test. IN SRV\n"
        "update add host.ns.test. 300 IN AAAA 2001:db8::2\n"
        "update add host.ns.test. 300 IN NS ns2.elsewhere.example.\n"
        "send\n"
        "update add gone.ns.test. 300 IN A 192.0.2.9\n"
        "send\n"
        "update delete gone.ns.test.\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Two failed transfers would give equal empty lists, so the record count is checked as well as
    // the equality.
    auto ours = named.records("zp.test");
    EXPECT_EQ(ours, named.records("ns.test"));
    EXPECT_EQ(ours.size(), 7u);  // NS and ns1 A of the apex, then five records of host
}

TEST_F(NamedTest, LargeUpdateGoesOverTcp) {
    // Must exist before send(), because the log line checked below is written during that call.
    qvtest::LogCapture log;
    // Thirty texts of 198 or 199 characters make nearly 6,000 bytes of text, far more than a plain
    // 512-byte UDP message. The number in each text keeps the records distinct; equal ones would
    // merge into one and spoil the count of 30.
    auto zp = push("zp.test", "big");
    for (int i = 0; i < 30; ++i)
        zp->addRR(rrTypes::TXT, 60, "record-" + std::to_string(i) + std::string(190, 'x'));
    zp->send(kAlgo, kKeyName, kSecret);
    EXPECT_EQ(named.dig("big.zp.test", "TXT").size(), 30u);
    EXPECT_TRUE(log.contains("INFO DNS Update buffer to small -> resizing and trying again!"));
    // The TXT answer is larger than a plain UDP answer: truncated, then read over TCP.
    EXPECT_EQ(zp->query(rrTypes::TXT, "big").size(), 30u);
}

// Each worker thread has its own object; nothing is shared between them.
TEST_F(NamedTest, ObjectsOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4, kRounds = 5;
    // One slot per thread, all made before the threads start, so no two threads write the same
    // string and no lock is needed. The main thread reads them only after the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // An exception that left the thread function would end the whole test program, so it
            // is kept as text and checked later.
            try {
                for (int round = 0; round < kRounds; ++round) {
                    auto zp = push("zp.test", "t" + std::to_string(t));
                    // Delete and add travel in one update, so each round replaces the address of
                    // the round before and the read-back must find exactly one.
                    zp->delRR(rrTypes::A, "");
                    zp->addRR(rrTypes::A, 60, "192.0.2." + std::to_string(t * 10 + round));
                    zp->send(kAlgo, kKeyName, kSecret);
                    if (zp->query(rrTypes::A, "t").size() != 1) errors[t] = "wrong read-back";
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    // Joining comes first also because the threads refer to local variables and to the fixture's
    // server.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << t;
        // Only the last round's address may remain, for thread 2 this is 2 * 10 + 5 - 1 = 24.
        EXPECT_EQ(named.dig("t" + std::to_string(t) + ".zp.test", "A"),
                  std::vector<std::string>{"192.0.2." + std::to_string(t * 10 + kRounds - 1)});
    }
}

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The responder needs this Python module. In CI a missing module is a failure, so the
        // tests cannot drop out unnoticed; elsewhere they are skipped.
        if (qvtest::run({"/usr/bin/python3", "-c", "import dns.tsig"}).exitCode != 0) {
            if (qvtest::inCi()) FAIL() << "python3-dnspython missing";
            GTEST_SKIP() << "python3-dnspython missing";
        }
    }
};

// An answer that is not signed by our key, or not now, is never success.
TEST_F(ResponderTest, UntrustedAnswersToAnUpdateAreErrors) {
    // The first four answers fail on the signature: wrong MAC, none at all, another key, or a time
    // out of range. In the last two the response code and the cut message decide the error.
    const std::pair<const char*, const char*> cases[] = {
        {"badmac", "DNS update failed (-1): Bogus TSIG signature (38)"},
        {"unsigned", "DNS update failed (-1): the answer carries no TSIG signature"},
        {"otherkey", "DNS update failed (-1): the answer is signed with another key"},
        {"badtime", "DNS update failed (-1): the answer's TSIG time is outside its fudge"},
        {"servfail", "res_nsendsigned() query returned an error: SERVFAIL"},
        {"short", "Error while parsing nameserver answer!"},
    };
    for (auto& [mode, error] : cases) {
        // A new responder for each mode, since the mode is fixed at start. It serves both requests
        // of the pass, first send() and then remove().
        zptest::DnsResponder responder(mode);
        ASSERT_TRUE(responder.started()) << mode;
        ZonePush zp("example.test", "www");
        zp.setServer(responder.address());
        zp.addRR(rrTypes::A, 60, "192.0.2.1");
        EXPECT_EQ(qvtest::errorText([&] { zp.send(kAlgo, kKeyName, kSecret); }), error) << mode;
        EXPECT_EQ(zp.pending().size(), 1u) << mode;
        // remove() has to judge the answer as strictly as send() does, so the same text is
        // expected.
        EXPECT_EQ(qvtest::errorText([&] { zp.remove(kAlgo, kKeyName, kSecret); }), error) << mode;
    }
}

TEST_F(ResponderTest, SignedAnswerIsAccepted) {
    zptest::DnsResponder responder("ok");
    ASSERT_TRUE(responder.started());
    ZonePush zp("example.test", "www");
    zp.setServer(responder.address());
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    zp.send(kAlgo, kKeyName, kSecret);
    EXPECT_TRUE(zp.pending().empty());
    // A small update needs a single UDP request; a needless retry would add a line here.
    EXPECT_EQ(responder.requests(), std::vector<std::string>{"udp UPDATE"});
}

TEST_F(ResponderTest, TruncatedAnswersAreFetchedAgainOverTcp) {
    zptest::DnsResponder responder("truncate");
    ASSERT_TRUE(responder.started());
    ZonePush zp("example.test", "www");
    zp.setServer(responder.address());
    zp.addRR(rrTypes::A, 60, "192.0.2.1");
    zp.send(kAlgo, kKeyName, kSecret);
    EXPECT_TRUE(zp.pending().empty());
    // The fallback must deliver the complete TCP answer, in answer order. The name server has lost
    // its final dot, and the text keeps the inner length byte 2.
    EXPECT_EQ(texts(zp.query(rrTypes::ANY, "www")),
              (std::vector<std::string>{"A 192.0.2.1", "AAAA 2001:db8::1", "NS ns1.example.test",
                                        std::string("TXT abc\x02"
                                                    "de")}));
    // Each operation tries UDP first and repeats the same opcode over TCP once the answer comes
    // back truncated.
    EXPECT_EQ(responder.requests(),
              (std::vector<std::string>{"udp UPDATE", "tcp UPDATE", "udp QUERY", "tcp QUERY"}));
}

TEST_F(ResponderTest, FailedQueryIsLoggedAndThrown) {
    zptest::DnsResponder responder("servfail");
    ASSERT_TRUE(responder.started());
    qvtest::LogCapture log;
    ZonePush zp("example.test", "www");
    zp.setServer(responder.address());
    EXPECT_EQ(qvtest::errorText([&] { zp.query(rrTypes::A, "www.example.test"); }),
              "res_nsend() query returned an error: SERVFAIL");
    EXPECT_TRUE(log.contains("DEBUG DNS query for 'www.example.test' failed: SERVFAIL"));
}

}  // namespace
