/*
 * Checks the bytes a packet is sent as, by serializing it into a ChunkQueue and emptying that into
 * a writer that keeps everything in memory. On the wire a packet is a 16-byte header followed by
 * the command and the data. Other tests cover how JSON data becomes text, what the log dump shows,
 * the masking of secrets, the limits parseJson sets on depth and number of values, and the error
 * replies built from a request or a command name. Log text is caught by a LogLines object, which
 * has to exist before the call it observes.
 */
#include "Socket/Qvcp/QvcpPacket.h"

#include "QvcpLogLines.h"
#include "Socket/ChunkQueue.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpError.h"
#include "Socket/WriterInterface.h"

#include <sys/uio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands in for a socket and takes all bytes it is offered, so a send is never cut short and the
// result is the exact wire image.
class Collect : public WriterInterface {
public:
    std::vector<uint8_t> got;
    ssize_t write(const void* d, size_t n) override {
        got.insert(got.end(), (const uint8_t*)d, (const uint8_t*)d + n);
        return ssize_t(n);
    }
    ssize_t writev(const iovec* v, int count) override {
        ssize_t total = 0;
        for (int i = 0; i < count; ++i) total += write(v[i].iov_base, v[i].iov_len);
        return total;
    }
    // Fails on purpose: the packets here live in memory, so a call to this would mean that the
    // queue took the wrong path.
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
};

// Sends until the queue is empty, because one send() need not take everything. The loop ends
// because Collect accepts all it is given.
std::vector<uint8_t> wireBytes(const QvcpPacket& p) {
    ChunkQueue q;
    p.serialize(q);
    Collect c;
    while (q.size() > 0) q.send(c);
    return c.got;
}

std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Byte 0 is version 1 shifted left by three plus 4 for final, so 8 + 4 = 0x0C. Byte 2 is the
// command length 4, and byte 12 is format code 1 (JSON) shifted left by one. The JSON format
// stands even without data.
TEST(QvcpPacket, DefaultAuthPacketIsTwentyBytes) {
    QvcpPacket p("AUTH", 1);
    std::vector<uint8_t> expect = {0x0C, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 'A', 'U', 'T', 'H'};
    EXPECT_EQ(wireBytes(p), expect);
}

TEST(QvcpPacket, HeaderFieldsTable) {
    // Each row changes one setting of a version 1 packet and checks one header byte. From 0x0C,
    // stream adds 2, response adds 1 and clearing final takes away 4. A written version 3 would
    // give 0x1C, but the byte stays 0x0C. Format 0x13 keeps its low four bits, 3, which become 6
    // after the shift.
    struct Case {
        const char* name;
        void (*setup)(QvcpPacket&);
        size_t offset;
        uint8_t expect;
    } cases[] = {
        {"binary+compressed", [](QvcpPacket& p) { p.setFormat(QvcpPacket::BINARY), p.setCompressed(true); },
         12, 0x01},
        {"json", [](QvcpPacket&) {}, 12, 0x02},
        {"stream", [](QvcpPacket& p) { p.setStream(true); }, 0, 0x0E},
        {"response", [](QvcpPacket& p) { p.setResponse(true); }, 0, 0x0D},
        {"not final", [](QvcpPacket& p) { p.setFinal(false); }, 0, 0x08},
        {"version member ignored", [](QvcpPacket& p) { p.setVersion(3); }, 0, 0x0C},
        {"format code keeps four bits", [](QvcpPacket& p) { p.setFormat(QvcpPacket::Format(0x13)); }, 12,
         0x06},
    };
    for (auto& c : cases) {
        QvcpPacket p("X", 1);
        c.setup(p);
        EXPECT_EQ(wireBytes(p)[c.offset], c.expect) << c.name;
    }
}

// The slice holds the command length in two bytes, the data length in four and the task id in
// four, lowest byte first. 70000 is 0x00011170 and so appears as 70 11 01 00.
TEST(QvcpPacket, LengthsAndTaskIdAreLittleEndian) {
    QvcpPacket p("cmd", std::vector<uint8_t>(70000, 'x'), 1);
    p.setTaskId(0x01020304);
    auto w = wireBytes(p);
    ASSERT_EQ(w.size(), 16u + 3 + 70000);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 2, w.begin() + 12),
              (std::vector<uint8_t>{3, 0, 0x70, 0x11, 0x01, 0x00, 4, 3, 2, 1}));
    EXPECT_EQ(text(std::vector<uint8_t>(w.begin() + 16, w.begin() + 19)), "cmd");
}

// Were header, command and data separate chunks, the single send() below might not cover both
// packets. The data {"k":1} makes up the 7 bytes in the sum.
TEST(QvcpPacket, OnePacketIsOneChunk) {
    ChunkQueue q;
    QvcpPacket("a", json{{"k", 1}}, 1).serialize(q);
    QvcpPacket("b", 1).serialize(q);
    Collect c;
    // One writev call offers both packets as two vectors; both complete.
    q.send(c);
    EXPECT_EQ(c.got.size(), 16u + 1 + 7 + 16 + 1);
}

// The keys come out in sorted order whatever the order of insertion, so the bytes are predictable.
// Valid UTF-8 is written as it is and not escaped.
TEST(QvcpPacket, JsonDataIsCompactAndSorted) {
    QvcpPacket p("X", json{{"b", 1}, {"a", "x"}, {"u", "\xc3\xa4"}}, 1);
    EXPECT_EQ(text(p.getData()), "{\"a\":\"x\",\"b\":1,\"u\":\"\xc3\xa4\"}");
    EXPECT_EQ(p.getFormat(), QvcpPacket::JSON);
}

// A reply must not be lost because a message holds stray bytes. Each of the two invalid bytes
// becomes one replacement character (ef bf bd), valid text stays as it is, and one warning names
// the reply's command.
TEST(QvcpPacket, InvalidUtf8IsReplacedAndTheReplyKeepsItsStatus) {
    qvcptest::LogLines log;
    QvcpPacket req("QV.test", 1);
    QvcpPacket p(req, json{{"status", 404}, {"msg", "no \xff\xfe here"}, {"ok", "\xc3\xa4"}}, ".status");
    EXPECT_EQ(text(p.getData()),
              "{\"msg\":\"no \xef\xbf\xbd\xef\xbf\xbd here\",\"ok\":\"\xc3\xa4\",\"status\":404}");
    auto lines = log.matching("not UTF-8");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].msg, "Data of 'QV.test.status' held bytes that are not UTF-8; they were replaced");
    EXPECT_EQ(lines[0].level, Log::WARNING);
}

// The request is made non-final and binary to show that the reply does not inherit these: it takes
// the task id but is final and JSON itself.
TEST(QvcpPacket, ReplyCopiesTaskIdAndVersion) {
    QvcpPacket req("QV.db.add", 1);
    req.setTaskId(7);
    req.setFinal(false);
    req.setFormat(QvcpPacket::BINARY);
    QvcpPacket reply(req, json{{"ok", true}}, ".status");
    EXPECT_EQ(reply.getCmd(), "QV.db.add.status");
    EXPECT_EQ(reply.getTaskId(), 7u);
    EXPECT_TRUE(reply.getFinal());
    EXPECT_EQ(reply.getFormat(), QvcpPacket::JSON);
}

// Zero is the id of a packet that was given none, so a random id must differ from it. One equal
// neighbour in 1000 draws is tolerated as chance; a constant generator would give 999.
TEST(QvcpPacket, RandomTaskIdIsNeverZero) {
    QvcpPacket p("X", 1);
    uint32_t last = 0;
    int same = 0;
    for (int i = 0; i < 1000; i++) {
        p.setRandomTaskId();
        ASSERT_NE(p.getTaskId(), 0u);
        same += p.getTaskId() == last;
        last = p.getTaskId();
    }
    EXPECT_LT(same, 2);
}

// The packet does hold data, yet the dump of a locally built one prints ~none~, which keeps the
// password out of the log.
TEST(QvcpPacket, LocalPacketDumpShowsNoData) {
    qvcptest::LogLines cap;
    QvcpPacket p("AUTH", json{{"password", "x"}}, 1);
    p.setTaskId(5);
    p.logDump();
    auto lines = cap.lines();
    std::vector<std::string> expect = {"-=-=-=-=-= Headers =-=-=-=-=-",
                                       "final: true",
                                       "stream: false",
                                       "response: false",
                                       "taskID: 5",
                                       "format: json",
                                       "compressed: false",
                                       "-=-=-=-=-= Payload =-=-=-=-=-",
                                       "Cmd: AUTH",
                                       "Data: ~none~",
                                       "-=-=-=-=-= Packet End =-=-=-=-=-"};
    // Stops the test on a different count, so the loop below cannot index past the end.
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(lines[i].msg, expect[i]);
        EXPECT_EQ(lines[i].level, Log::DEBUG);
    }
}

// setFormat() takes any code, but the dump has to find a name for it and throws for 9.
TEST(QvcpPacket, DumpOfUnknownFormatThrowsOutOfRange) {
    qvcptest::LogLines cap;
    QvcpPacket p("X", 1);
    p.setFormat(QvcpPacket::Format(9));
    EXPECT_THROW(p.logDump(), std::out_of_range);
    // The dump lock was released.
    p.setFormat(QvcpPacket::BINARY);
    EXPECT_NO_THROW(p.logDump());
}

TEST(QvcpException, CarriesStatus) {
    Qvcp::exception e(Qvcp::Status(418), "teapot");
    EXPECT_EQ(e.status(), 418);
    EXPECT_STREQ(e.what(), "teapot");
}

// Names match without regard to case and also as part of a longer name, as in apiToken or
// db_passwd. A secret name hides its whole value, even an object, while neighbours inside arrays
// stay readable.
TEST(QvcpRedact, MasksSecretNamesAtAnyDepth) {
    json in = {{"user", "u"},
               {"Password", "p"},
               {"nested", {{"apiToken", "t"}, {"list", {{{"ssh_key", "k"}, {"n", 1}}}}}},
               {"db_passwd", "x"},
               {"clientSecret", {{"a", 1}}}};
    json out = Qvcp::redactSecrets(in);
    EXPECT_EQ(out.dump(),
              "{\"Password\":\"***\",\"clientSecret\":\"***\",\"db_passwd\":\"***\",\"nested\":{"
              "\"apiToken\":\"***\",\"list\":[{\"n\":1,\"ssh_key\":\"***\"}]},\"user\":\"u\"}");
}

// The copy keeps MAX_JSON_DEPTH arrays and puts "..." in the innermost one in place of the
// remaining levels.
TEST(QvcpRedact, CutsValuesDeeperThanTheBound) {
    // Built by the thousand levels: the copy and its dump must stay shallow.
    json deep = "leaf";
    // Moving the value avoids copying the growing tree at each of the 5000 steps.
    for (int i = 0; i < 5000; i++) deep = json::array({std::move(deep)});
    json out = Qvcp::redactSecrets(deep);
    std::string text = out.dump();
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), Qvcp::MAX_JSON_DEPTH);
    EXPECT_NE(text.find("[\"...\"]"), std::string::npos);
}

TEST(QvcpParseJson, RefusesNestingBeyondTheBoundWithoutQuotingThePayload) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < depth; i++) s += open;
        for (int i = 0; i < depth; i++) s += close;
        return s;
    };
    const int bound = Qvcp::MAX_JSON_DEPTH;
    EXPECT_NO_THROW(Qvcp::parseJson(bytes(nested(bound, "[", "]"))));
    // An object counts as a level like an array: 1 + 199 arrays reach the bound of 200 and still
    // pass.
    EXPECT_NO_THROW(Qvcp::parseJson(bytes("{\"a\":" + nested(bound - 1, "[", "]") + "}")));
    // Brackets inside strings, escaped quotes included, are not nesting.
    EXPECT_NO_THROW(Qvcp::parseJson(bytes("[\"\\\"" + nested(bound, "[", "") + "\"]")));
    // The first and last texts have 201 levels, the middle one 1 + 32700. The last is also broken
    // JSON, as its innermost member has no value, but the depth error must come first because
    // level 201 opens earlier.
    for (const std::string& deep :
         {nested(bound + 1, "[", "]"), "{\"service\":" + nested(32700, "[", "]") + "}",
          nested(bound + 1, "{\"a\":", "}")}) {
        try {
            Qvcp::parseJson(bytes(deep));
            // Without this, a call that returns normally would skip the checks in the catch block
            // and pass.
            ADD_FAILURE() << "accepted " << deep.size() << " bytes";
        } catch (const json::exception& e) {
            EXPECT_NE(std::string(e.what()).find("JSON nested deeper than 200 levels at byte "),
                      std::string::npos);
        }
    }
    // A syntax error gives the position, never the bytes read last: they
    // may be a secret, also one holding the separator the text uses.
    for (const std::string& broken : {std::string("{\"name\":\"u3\",\"password\":\"PWA777"),
                                      std::string("{\"password\":\"PWA; 777\x01\"}")}) {
        try {
            Qvcp::parseJson(bytes(broken));
            ADD_FAILURE();
        } catch (const json::exception& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("parse error at line 1, column "), std::string::npos) << what;
            // Both halves of the password are searched for, because cutting the message at the
            // separator could still leave one of them.
            EXPECT_EQ(what.find("PWA"), std::string::npos) << what;
            EXPECT_EQ(what.find("777"), std::string::npos) << what;
        }
    }
}

// A flat array of small numbers: cheap to send, twenty times its size once
// parsed. The bound counts values, so such a payload is refused unparsed.
TEST(QvcpParseJson, RefusesMoreValuesThanTheBound) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // Builds an array of the given number of ones. The array is a value too, so flat(9) holds 10
    // values.
    auto flat = [](size_t values) {
        std::string s = "[";
        for (size_t i = 0; i < values; i++) s += i ? ",1" : "1";
        return s + "]";
    };
    struct Case {
        std::string text;
        size_t bound;
        bool accepted;
    };
    // Containers and scalars count, keys do not. The nested object has 6: itself, the array with
    // its two numbers, the inner object and its number. It passes at a bound of 6 and fails at 5.
    // The last row exceeds the default bound by one, through the array itself.
    const Case cases[] = {
        {flat(9), 10, true},
        {flat(10), 10, false},
        {"{\"a\":[1,2],\"b\":{\"c\":3}}", 6, true},
        {"{\"a\":[1,2],\"b\":{\"c\":3}}", 5, false},
        // Separators inside strings are text.
        {"[\"" + std::string(100, ',') + "\"]", 2, true},
        {flat(Qvcp::MAX_JSON_ELEMENTS), Qvcp::MAX_JSON_ELEMENTS, false},
    };
    for (const Case& c : cases) {
        try {
            Qvcp::parseJson(bytes(c.text), c.bound);
            EXPECT_TRUE(c.accepted) << c.text.substr(0, 40);
        } catch (const json::exception& e) {
            EXPECT_FALSE(c.accepted) << c.text.substr(0, 40);
            EXPECT_NE(
                std::string(e.what()).find("JSON holds more than " + std::to_string(c.bound) + " values"),
                std::string::npos)
                << e.what();
        }
    }
}

// An error made from a request is a reply to it: it carries the same task id, so the sender can
// match it, and the command with .status added.
TEST(QvcpError, FromRequest) {
    QvcpPacket req("QV.web.vhostConfig", 1);
    req.setTaskId(9);
    QvcpError e(req, "it broke");
    EXPECT_EQ(e.getCmd(), "QV.web.vhostConfig.status");
    EXPECT_EQ(e.getTaskId(), 9u);
    EXPECT_EQ(text(e.getData()), "{\"detail\":\"it broke\",\"success\":false}");
}

// Extra members are kept, but success is always forced to false, even when the details say true.
// Null details count as none. An array cannot take named members and raises a type error.
TEST(QvcpError, DetailsKeepOtherMembers) {
    QvcpPacket req("c", 1);
    QvcpError e(req, "m", json{{"success", true}, {"extra", 3}});
    EXPECT_EQ(text(e.getData()), "{\"detail\":\"m\",\"extra\":3,\"success\":false}");
    QvcpError n(req, "m", json());
    EXPECT_EQ(text(n.getData()), "{\"detail\":\"m\",\"success\":false}");
    EXPECT_THROW(QvcpError(req, "m", json::array({1})), json::type_error);
}

// Without a request there is no task id to copy, so it stays 0. The header is that of an ordinary
// final version 1 packet, without the response flag.
TEST(QvcpError, FromCommandName) {
    QvcpError e("backup.init", "no");
    EXPECT_EQ(e.getCmd(), "backup.init.status");
    EXPECT_EQ(e.getTaskId(), 0u);
    EXPECT_EQ(wireBytes(e)[0], 0x0C);
}

}  // namespace
