#include "client/commands/DnsZoneHandler.h"

#include "DnsPeers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// dig +short TXT lines read back into their texts (quoted pieces joined,
// \X and \DDD escapes undone).
std::multiset<std::string> dnsZoneTxtTexts(const std::vector<std::string>& lines) {
    std::multiset<std::string> out;
    for (const auto& line : lines) {
        std::string text;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 3 < line.size() && isdigit((unsigned char)line[i + 1])) {
                text += char(std::stoi(line.substr(i + 1, 3)));
                i += 3;
            } else if (c == '\\') {
                text += line[++i];
            } else if (quoted) {
                text += c;
            }
        }
        out.insert(text);
    }
    return out;
}

std::vector<std::string> dnsZoneSorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class DnsZoneNamedTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM("named");
        QV_REQUIRE_PROGRAM("dig");
        QV_REQUIRE_PROGRAM("nsupdate");
        std::string why;
        // The agent always talks to 127.0.0.1 port 53: named takes that port in
        // a network namespace of the test's own.
        if (!zptest::enterPrivateNetwork(why)) {
            if (qvtest::inCi()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(named.start()) << named.error();
    }

    static json payload(const std::string& host, const json& data) {
        json p = {
            {"cmd", "updateSubdomain"}, {"key", zptest::kSecretBase64}, {"zone", "zp.test"}, {"host", host}};
        if (!data.is_discarded()) p["data"] = data;
        return p;
    }

    // Runs the update; the error text, empty on success.
    static std::string update(json p) {
        return qvtest::errorText([&] { EXPECT_TRUE(DnsZoneHandler::updateSubdomain(p)); });
    }

    // The zone's rows of one owner ("www.ZONE."), TTL and all.
    std::vector<std::string> rows(const std::string& zone, const std::string& owner) {
        std::vector<std::string> out;
        for (auto& r : named.records(zone))
            if (r.rfind(owner + " ", 0) == 0) out.push_back(r);
        return out;
    }

    std::string status(const std::string& name) {
        auto r = qvtest::run({"dig", "+time=2", "+tries=1", "-p", "53", "@127.0.0.1", name, "A"});
        auto at = r.out.find("status: ");
        return at == std::string::npos ? r.out : r.out.substr(at + 8, r.out.find(',', at) - at - 8);
    }

    zptest::NamedServer named{"Quelvane", 53};
};

TEST_F(DnsZoneNamedTest, AddressesGoOutWithTheirOwnTtls) {
    ASSERT_EQ(
        update(payload("www", {{"a", json::array({"192.0.2.1", {{"data", "192.0.2.2"}, {"ttl", 60}}})}})),
        "");
    EXPECT_EQ(dnsZoneSorted(named.dig("www.zp.test", "A")),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // One record set has one TTL on the server: the later record's.
    EXPECT_EQ(rows("zp.test", "www.ZONE."),
              (std::vector<std::string>{"www.ZONE. 60 A 192.0.2.1", "www.ZONE. 60 A 192.0.2.2"}));
    // Alone, an address keeps the default.
    ASSERT_EQ(update(payload("www", {{"a", "192.0.2.3"}})), "");
    EXPECT_EQ(rows("zp.test", "www.ZONE."), std::vector<std::string>{"www.ZONE. 3600 A 192.0.2.3"});
}

TEST_F(DnsZoneNamedTest, LongTxtWithQuotesAndBackslashesComesBackWhole) {
    std::string mixed;
    for (int i = 0; mixed.size() < 300; ++i) mixed += i % 7 == 0 ? "\"q\"" : i % 5 == 0 ? "\\b\\" : "text";
    mixed.resize(300);
    // Escaped, the quote lands on the cut at 255.
    std::string atCut = std::string(254, 'c') + "\"tail\\end";
    ASSERT_EQ(update(payload("txt", {{"txt", json::array({{{"data", mixed}}, {{"data", atCut}}})}})), "");
    EXPECT_EQ(dnsZoneTxtTexts(named.dig("txt.zp.test", "TXT")), (std::multiset<std::string>{mixed, atCut}));
}

// Name servers outside the zone: named refuses in-zone ones without addresses.
TEST_F(DnsZoneNamedTest, ApexNameServersAreSynchronised) {
    ASSERT_EQ(update(payload(
                  "", {{"ns", json::array({{{"data", "n1.example.net"}}, {{"data", "n2.example.net"}}})}})),
              "");
    EXPECT_EQ(dnsZoneSorted(named.dig("zp.test", "NS")),
              (std::vector<std::string>{"n1.example.net.", "n2.example.net."}));
    ASSERT_EQ(update(payload(
                  "", {{"ns", json::array({{{"data", "n2.example.net"}}, {{"data", "n3.example.net"}}})}})),
              "");
    EXPECT_EQ(dnsZoneSorted(named.dig("zp.test", "NS")),
              (std::vector<std::string>{"n2.example.net.", "n3.example.net."}));
    // Existing records and a bare string entry: refused, nothing sent.
    json bad = payload("", {{"ns", "n4.example.net"}});
    EXPECT_THROW(DnsZoneHandler::updateSubdomain(bad), json::exception);
    EXPECT_EQ(dnsZoneSorted(named.dig("zp.test", "NS")),
              (std::vector<std::string>{"n2.example.net.", "n3.example.net."}));
}

// The names came back without the final dot and were compared byte for byte:
// a wanted name written with the dot or in capitals was added and then
// deleted as unwanted in the same update (and the server, keeping the last
// name server of the apex, was left with the unwanted one).
TEST_F(DnsZoneNamedTest, NameServerWrittenWithFinalDotOrCapitalsIsKept) {
    ASSERT_EQ(update(payload(
                  "", {{"ns", json::array({{{"data", "n2.example.net"}}, {{"data", "n3.example.net"}}})}})),
              "");
    ASSERT_EQ(update(payload("", {{"ns", json::array({{{"data", "N2.example.NET."}}})}})), "");
    EXPECT_EQ(named.dig("zp.test", "NS"), std::vector<std::string>{"n2.example.net."});
}

TEST_F(DnsZoneNamedTest, NoDataRemovesTheWholeName) {
    ASSERT_EQ(update(payload("gone", {{"a", "192.0.2.7"}, {"txt", json::array({{{"data", "x"}}})}})), "");
    EXPECT_EQ(status("gone.zp.test"), "NOERROR");
    ASSERT_EQ(update(payload("gone", json(json::value_t::discarded))), "");
    EXPECT_EQ(status("gone.zp.test"), "NXDOMAIN");
    EXPECT_EQ(update(payload("gone", json::object())), "At least one record must be updated!");
}

TEST_F(DnsZoneNamedTest, WrongSecretIsRefusedByTheNameServer) {
    json p = payload("www", {{"a", "192.0.2.8"}});
    p["key"] = "d3Jvbmd3cm9uZ3dyb25n";
    std::string error = update(p);
    EXPECT_EQ(error.rfind("res_nsendsigned() query returned an error: ", 0), 0u) << error;
    p.erase("data");
    error = update(p);
    EXPECT_EQ(error.rfind("res_nsendsigned() query returned an error: ", 0), 0u) << error;
    EXPECT_TRUE(named.dig("www.zp.test", "A").empty());
}

// The same changes sent with nsupdate to the twin zone leave the same records.
TEST_F(DnsZoneNamedTest, SameZoneAsNsupdate) {
    const std::string longText = std::string(254, 't') + "\"x\\y";
    ASSERT_EQ(
        update(payload(
            "twin",
            {{"a", json::array({"192.0.2.1", "192.0.2.2"})},
             {"aaaa", "2001:db8::1"},
             {"mx", json::array({{{"prio", 10}, {"data", "mx.zp.test."}}})},
             {"txt", json::array({{{"data", longText}}})},
             {"caa", json::array({{{"flag", 0}, {"property", "issue"}, {"data", "\"ca.test\""}}})},
             {"srv", json::array({{{"prio", 1}, {"weight", 2}, {"port", 5060}, {"data", "sip.zp.test."}}})},
             {"ttl", 600}})),
        "");
    // "ttl" inside data is not a record member: the default applies.
    std::string escaped;
    for (char c : longText) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    auto r = named.nsupdate(
        "zone ns.test\n"
        "update add twin.ns.test. 3600 IN A 192.0.2.1\n"
        "update add twin.ns.test. 3600 IN A 192.0.2.2\n"
        "update add twin.ns.test. 3600 IN AAAA 2001:db8::1\n"
        "update add twin.ns.test. 3600 IN MX 10 mx.ns.test.\n"
        "update add twin.ns.test. 3600 IN TXT \"" +
        escaped.substr(0, 254) + "\" \"" + escaped.substr(254) +
        "\"\n"
        "update add twin.ns.test. 3600 IN CAA 0 issue \"ca.test\"\n"
        "update add twin.ns.test. 3600 IN SRV 1 2 5060 sip.ns.test.\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto ours = rows("zp.test", "twin.ZONE.");
    EXPECT_EQ(ours.size(), 7u);
    EXPECT_EQ(ours, rows("ns.test", "twin.ZONE."));
}

// Record texts the name server's own update tool refuses are refused, and
// the ones it takes are taken and leave the same records.
TEST_F(DnsZoneNamedTest, RecordTextsAreReadAsNsupdateReadsThem) {
    struct Case {
        const char* member;
        json entry;
        const char* nsupdateData;  // "<TYPE> <rdata>"
        bool accepted;
    } cases[] = {
        {"mx", {{"prio", 10}, {"data", "m.example.com. ; note"}}, "MX 10 m.example.com. ; note", false},
        {"caa",
         {{"flag", 0}, {"property", "issue"}, {"data", "ca.example.net"}},
         "CAA 0 issue ca.example.net",
         true},
        {"caa",
         {{"flag", 128}, {"property", "iodef"}, {"data", "mailto:a\\\"b@example.net"}},
         "CAA 128 iodef mailto:a\\\"b@example.net",
         true},
        {"caa",
         {{"flag", 0}, {"property", "issue"}, {"data", "\"ca.example.net; x\""}},
         "CAA 0 issue \"ca.example.net; x\"",
         true},
        {"caa",
         {{"flag", 0}, {"property", "issue"}, {"data", "ca.example.net x"}},
         "CAA 0 issue ca.example.net x",
         false},
        {"caa",
         {{"flag", 0}, {"property", "issue"}, {"data", "\"ca.example.net"}},
         "CAA 0 issue \"ca.example.net",
         false},
        // Numbers wider than their field are refused, not wrapped.
        {"mx", {{"prio", 70000}, {"data", "m.example.com."}}, "MX 70000 m.example.com.", false},
        {"mx", {{"prio", 65535}, {"data", "m.example.com."}}, "MX 65535 m.example.com.", true},
        {"srv",
         {{"prio", 0}, {"weight", 5}, {"port", 99999}, {"data", "sip.example.com."}},
         "SRV 0 5 99999 sip.example.com.",
         false},
        {"srv",
         {{"prio", 0}, {"weight", 5}, {"port", 65535}, {"data", "sip.example.com."}},
         "SRV 0 5 65535 sip.example.com.",
         true},
        {"caa",
         {{"flag", 256}, {"property", "issue"}, {"data", "ca.example.net"}},
         "CAA 256 issue ca.example.net",
         false},
        {"caa",
         {{"flag", -1}, {"property", "issue"}, {"data", "ca.example.net"}},
         "CAA -1 issue ca.example.net",
         false},
        {"sshfp",
         {{"algorithm", 1}, {"type", 256}, {"data", "0123456789abcdef"}},
         "SSHFP 1 256 0123456789abcdef",
         false},
    };
    int n = 0;
    for (auto& c : cases) {
        const std::string host = "r" + std::to_string(n++);
        SCOPED_TRACE(host + " " + c.nsupdateData);
        const std::string error = update(payload(host, {{c.member, json::array({c.entry})}}));
        auto r =
            named.nsupdate("zone ns.test\nupdate add " + host + ".ns.test. 3600 IN " + c.nsupdateData + "\n");
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_EQ(error, "res_nmkupdate() failed (error -1)");
            EXPECT_NE(r.exitCode, 0);
        }
        auto ours = rows("zp.test", host + ".ZONE.");
        EXPECT_EQ(ours.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(ours, rows("ns.test", host + ".ZONE."));
    }
}

}  // namespace
