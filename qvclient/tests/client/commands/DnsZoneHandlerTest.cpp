/*
 * Checks how DNS update payloads become queued record changes, and that bad payloads fail before
 * anything is sent. The queue tests pass JSON records to queueChanges with a fresh ZonePush and
 * compare its pending changes, written as short text lines, with the expected list. The TXT tests
 * check quoting and cutting, partly against fixed texts and partly by reading the result back. The
 * last tests call updateSubdomain itself and tell by the exception's type or text where the
 * payload was stopped.
 */
#include "client/commands/DnsZoneHandler.h"

#include "ZonePush.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// The queued changes as "add TYPE TTL text" or "del TYPE[ text]".
std::vector<std::string> dnsZoneQueued(const ZonePush& zp) {
    // Keeps the order of pending(), since the tests also check that a type's deletion comes before
    // its additions.
    std::vector<std::string> out;
    for (const auto& r : zp.pending()) {
        std::string type = ZonePush::type2Name(uint32_t(r.type));
        // A deletion is shown without a TTL, and one without data, such as "del A", stands for all
        // records of that type.
        if (r.operation)
            out.push_back("add " + type + " " + std::to_string(r.ttl) + " " + r.data);
        else
            out.push_back("del " + type + (r.data.empty() ? "" : " " + r.data));
    }
    return out;
}

// Each call starts from an empty ZonePush, so the result holds only the changes of these records.
// The ttl applies to entries that bring none of their own.
std::vector<std::string> dnsZoneQueue(json records, uint32_t ttl = 3600) {
    ZonePush zp("zp.test", "www");
    DnsZoneHandler::queueChanges(zp, ttl, records);
    return dnsZoneQueued(zp);
}

// Reads TXT presentation text back as the name server would: quoted pieces,
// backslash escapes, joined. Fails the test on a malformed text.
std::string dnsZoneUnquote(const std::string& text, std::vector<size_t>* pieceLengths = nullptr) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // This check does not stop the loop, but the index still moves on, so even a malformed
        // text comes to an end.
        EXPECT_EQ(text[i], '"') << text;
        size_t start = ++i;
        while (i < text.size() && text[i] != '"') {
            // Skips the backslash and takes the next character as it is, so an escaped quote does
            // not close the piece. The second bounds check covers a text that ends in a backslash.
            if (text[i] == '\\') ++i;
            if (i < text.size()) out += text[i++];
        }
        EXPECT_LT(i, text.size()) << "unterminated piece in " << text;
        // Measures the escaped form, backslashes included: the piece "\"b" adds two characters to
        // the result but counts as 3.
        if (pieceLengths) pieceLengths->push_back(i - start);
        ++i;
    }
    return out;
}

// The expected order is the handler's own and not alphabetical: MX comes before DNSKEY, and TXT
// before CNAME. nlohmann::json sorts object keys by default, so simply walking through the object
// could not produce it.
TEST(DnsZoneHandlerTest, QueuesMembersInTheirOrderWithTheirFormats) {
    // Keys given in reverse of the order the changes must go out in.
    json records = {
        {"ptr", "p.zp.test."},
        {"sshfp", {{{"algorithm", 4}, {"type", 2}, {"data", "ABCD"}}}},
        {"srv", {{{"prio", 1}, {"weight", 2}, {"port", 5060}, {"data", "sip.zp.test."}, {"ttl", 77}}}},
        {"caa", {{{"flag", 0}, {"property", "issue"}, {"data", "\"ca.test\""}}}},
        {"cname", {{"data", "target.zp.test."}, {"ttl", 30}}},
        {"txt", {{{"data", "hello"}}}},
        {"tlsa", {{{"usage", 3}, {"selector", 1}, {"matchtype", 1}, {"data", "AB"}}}},
        {"nsec3param", {{"data", "1 0 0 -"}}},
        {"dnskey", {{{"flags", 257}, {"protocol", 3}, {"algorithm", 13}, {"data", "KEY"}}}},
        {"mx", {{{"prio", 10.9}, {"data", "mx.zp.test."}}}},
        {"aaaa", "2001:db8::1"},
        {"a", json::array({"192.0.2.1", {{"data", "192.0.2.2"}, {"ttl", 60}}})},
        {"unknown", "ignored"},
    };
    // Each member first deletes its type and then adds its entries, which makes an update a
    // replacement. An entry's own ttl wins over the default, as with 60, 77 and 30 here; the prio
    // 10.9 is cut to 10, and the unknown member leaves no trace.
    EXPECT_EQ(dnsZoneQueue(records), (std::vector<std::string>{
                                         "del A",
                                         "add A 3600 192.0.2.1",
                                         "add A 60 192.0.2.2",
                                         "del AAAA",
                                         "add AAAA 3600 2001:db8::1",
                                         "del MX",
                                         "add MX 3600 10 mx.zp.test.",
                                         "del DNSKEY",
                                         "add DNSKEY 3600 257 3 13 KEY",
                                         "del NSEC3PARAM",
                                         "add NSEC3PARAM 3600 1 0 0 -",
                                         "del TLSA",
                                         "add TLSA 3600 3 1 1 AB",
                                         "del TXT",
                                         "add TXT 3600 \"hello\"",
                                         "del CNAME",
                                         "add CNAME 30 target.zp.test.",
                                         "del CAA",
                                         "add CAA 3600 0 issue \"ca.test\"",
                                         "del SRV",
                                         "add SRV 77 1 2 5060 sip.zp.test.",
                                         "del SSHFP",
                                         "add SSHFP 3600 4 2 ABCD",
                                         "del PTR",
                                         "add PTR 3600 p.zp.test.",
                                     }));
}

// An empty array and null both queue the deletion alone, so either one clears the type. A bare
// string counts as a single entry and takes the default ttl, 120 in its row.
TEST(DnsZoneHandlerTest, IteratesEveryJsonShapeOfAMember) {
    struct Row {
        json a;
        uint32_t ttl;
        std::vector<std::string> queued;
    };
    const std::vector<Row> rows = {
        {json::array(), 3600, {"del A"}},
        {nullptr, 3600, {"del A"}},
        {"192.0.2.9", 120, {"del A", "add A 120 192.0.2.9"}},
        // Object members in key order, whatever their names.
        {{{"z", "192.0.2.1"}, {"b", "192.0.2.2"}},
         3600,
         {"del A", "add A 3600 192.0.2.2", "add A 3600 192.0.2.1"}},
        // An entry's ttl: numbers lose their fraction, a boolean counts 1.
        {json::array({{{"data", "192.0.2.3"}, {"ttl", 99.7}}, {{"data", "192.0.2.4"}, {"ttl", true}}}),
         3600,
         {"del A", "add A 99 192.0.2.3", "add A 1 192.0.2.4"}},
        // An object without data gives an empty text (refused when sent).
        {json::array({{{"ttl", 5}}}), 3600, {"del A", "add A 5 "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.a.dump());
        EXPECT_EQ(dnsZoneQueue({{"a", row.a}}, row.ttl), row.queued);
    }
}

TEST(DnsZoneHandlerTest, UnsupportedEntryIsLoggedAndSkipped) {
    // Has to exist before the changes are queued in order to catch their log lines.
    qvtest::LogCapture log;
    EXPECT_EQ(dnsZoneQueue({{"a", json::array({"192.0.2.1", 7, true, json::array(), nullptr, "192.0.2.2"})}}),
              (std::vector<std::string>{"del A", "add A 3600 192.0.2.1", "add A 3600 192.0.2.2"}));
    // One line for each of 7, true, the empty array and null. As an entry null is an error,
    // whereas null as the whole member just means no entries.
    EXPECT_EQ(log.got, std::vector<std::string>(4, "ERR Unsupported JSON type in DNS update"));
}

// An empty text still gives one empty quoted piece, and 510 characters give exactly two full
// pieces with no empty third. In the rows with an escape at the cut, 254 characters plus a
// two-character pair would make 256, so the first piece ends at 254.
TEST(DnsZoneHandlerTest, TxtTextIsEscapedAndCutInto255CharacterPieces) {
    const std::string a255(255, 'a');
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {std::string(300, 'a'), "\"" + a255 + "\" \"" + std::string(45, 'a') + "\""},
        {std::string(510, 'a'), "\"" + a255 + "\" \"" + a255 + "\""},
        {a255, "\"" + a255 + "\""},
        // The escape pair of the quote would straddle the cut: it moves whole.
        {std::string(254, 'a') + "\"b", "\"" + std::string(254, 'a') + "\" \"\\\"b\""},
        {std::string(254, 'a') + "\\", "\"" + std::string(254, 'a') + "\" \"\\\\\""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(DnsZoneHandler::txtText(in), out) << in;
}

// A piece that ended in the middle of an escape pair would turn the closing
// quote into text: the name server then refuses the record or stores another
// text.
TEST(DnsZoneHandlerTest, TxtCutNeverFallsInsideAnEscape) {
    // The lengths lie just around the first and second cut, at 255 and 510, with 300 in between.
    for (size_t len : {253u, 254u, 255u, 256u, 300u, 509u, 510u, 511u}) {
        // Moves the special character across the first cut, stopping at the end of the shorter
        // texts.
        for (size_t pos = 240; pos < len && pos < 270; ++pos) {
            for (char special : {'"', '\\'}) {
                std::string text(len, 'x');
                text[pos] = special;
                // A second escape tests a cut already shifted by the first. With pos 246 the quote
                // takes two places and six plain characters follow, filling 254, so the pair for
                // the backslash at 253 would straddle the cut.
                if (pos + 7 < len) text[pos + 7] = '\\';
                std::vector<size_t> pieces;
                std::string quoted = DnsZoneHandler::txtText(text);
                // Reading back must give the original text, which fails if a cut splits a pair or
                // loses a character.
                ASSERT_EQ(dnsZoneUnquote(quoted, &pieces), text) << len << " " << pos;
                for (size_t p : pieces) ASSERT_LE(p, 255u) << quoted;
            }
        }
    }
}

// Each row has a single defect, so a row that stops throwing points to the check that changed.
// Types are strict here: prio must be a number, although an entry's ttl may be a boolean. MX and
// TXT entries must be objects where an address may be a bare string, and cname takes one object,
// not an array.
TEST(DnsZoneHandlerTest, MalformedMembersAreJsonErrorsAndSendNothing) {
    const json base = {{"key", "c2VjcmV0"}, {"zone", "zp.test"}, {"host", "www"}};
    // Works on a copy of base, so rows do not affect each other. A discarded value removes the
    // key, which is how a missing member is expressed.
    auto with = [&](const char* key, json value) {
        json p = base;
        if (value.is_discarded())
            p.erase(key);
        else
            p[key] = std::move(value);
        return p;
    };
    auto data = [&](json records) { return with("data", std::move(records)); };
    const std::vector<json> rows = {
        with("key", json(json::value_t::discarded)),
        with("key", 5),
        with("zone", json(json::value_t::discarded)),
        with("host", nullptr),
        with("ttl", "60"),
        data({{"mx", json::array({"mx.zp.test."})}}),
        data({{"mx", json::array({{{"data", "mx.zp.test."}}})}}),
        data({{"mx", json::array({{{"prio", true}, {"data", "mx.zp.test."}}})}}),
        data({{"mx", json::array({{{"prio", "10"}, {"data", "mx.zp.test."}}})}}),
        data({{"srv", json::array({{{"prio", 1}, {"weight", 1}, {"port", 1}, {"data", 3}}})}}),
        data({{"caa", json::array({{{"flag", 0}, {"property", 1}, {"data", "x"}}})}}),
        data({{"txt", json::array({{{"data", 42}}})}}),
        data({{"txt", "bare text"}}),
        data({{"cname", "target.zp.test."}}),
        data({{"cname", json::array({{{"data", "t"}}})}}),
        data({{"nsec3param", {{"data", nullptr}}}}),
        data({{"a", json::array({{{"data", 1}}})}}),
        data({{"a", json::array({{{"data", "192.0.2.1"}, {"ttl", "1"}}})}}),
    };
    // No name server is asked: a send would fail as a runtime error instead.
    for (auto row : rows) {
        SCOPED_TRACE(row.dump());
        // json::exception does not derive from std::runtime_error, so a failure from a later stage
        // would not satisfy this check.
        EXPECT_THROW(DnsZoneHandler::updateSubdomain(row), json::exception);
    }
}

// None of these values holds a known record member, so nothing gets queued: an empty object, an
// array, a string and an object with only an unknown key.
TEST(DnsZoneHandlerTest, DataWithoutRecordsIsRefusedBeforeSending) {
    for (json records : {json::object(), json::array({1}), json("a"), json({{"unknown", 1}})}) {
        json payload = {{"key", "c2VjcmV0"}, {"zone", "zp.test"}, {"host", ""}, {"data", records}};
        EXPECT_EQ(qvtest::errorText([&] { DnsZoneHandler::updateSubdomain(payload); }),
                  "At least one record must be updated!")
            << records.dump();
    }
}

// A record text the record reader would cut is a runtime error, which the
// handler replies as a failed update; nothing reaches a name server.
TEST(DnsZoneHandlerTest, RecordTextWithACommentIsRefusedBeforeSending) {
    // In zone file syntax a semicolon starts a comment, so the record would lose everything from
    // there on. The payload is otherwise complete, which leaves the text as the only reason to
    // refuse it.
    json payload = {{"key", "c2VjcmV0"},
                    {"zone", "zp.test"},
                    {"host", "www"},
                    {"data", {{"mx", json::array({{{"prio", 10}, {"data", "m.example.com. ; note"}}})}}}};
    // Written as try and catch so that the message can be compared too. An exception of another
    // type is not caught here and fails the test through GoogleTest.
    try {
        DnsZoneHandler::updateSubdomain(payload);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "res_nmkupdate() failed (error -1)");
    }
}

}  // namespace
