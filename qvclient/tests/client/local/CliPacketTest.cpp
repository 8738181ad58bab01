/*
 * Checks how a command-line request is wrapped for the server: which fields the packet adds, which
 * names it refuses, and how its data is serialised. request() feeds a framed payload into the
 * connection and returns the parsed request, from which each test builds a packet. sent() then
 * pushes that packet through the same connection and reads it back at the peer end, while
 * wireData() lets a test look at the content without sending.
 */
#include "client/local/QvcpCliPacket.h"

#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/Util.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A QvcpCliPacket made from a request that arrived on a socket pair, sent
// back through the connection and read on the far end as the server would.
class CliPacketTest : public qvcptest::PairTest {
protected:
    // The base class is constructed before the members, so peer is ready when reader takes it.
    CliPacketTest() : reader(peer) {}

    QvcpRequest& request(const std::string& payload, uint32_t task = 41) {
        // Emptied so that the size check and received[0] mean the request fed now, also when a
        // test calls this repeatedly.
        received.clear();
        // The whole packet must be consumed: a 16-byte header, 11 bytes for "cli.execute", then
        // the payload.
        EXPECT_EQ(feed(qvcptest::wire("cli.execute", payload, task)), 16 + 11 + payload.size());
        EXPECT_EQ(received.size(), 1u);
        received[0]->getDataJson();  // the handler runner parses before handlers run
        return *received[0];
    }
    qvcptest::Packet sent(const QvcpCliPacket& packet) {
        EXPECT_EQ(conn->send(packet), 0u);
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        return p;
    }

    qvcptest::PeerReader reader;
};

TEST_F(CliPacketTest, CarriesCallerIdentityAroundDataInNameOrder) {
    QvcpCliPacket packet("domains.get", request(R"({"input":["domains","get","test"],"timeout":5})"));
    packet.setData(json::object());
    packet.setParam("search", "test");
    const qvcptest::Packet p = sent(packet);
    EXPECT_EQ(p.cmd, "cli.domains.get");
    EXPECT_EQ(p.task, 41u);
    // The socket pair's peer is this process.
    const std::string user = Util::getpwuid(getuid()), group = Util::getgrgid(getgid());
    // Keys come sorted, so "search" lands between "pid" and "username"; "lang" is "en" as the
    // payload names none.
    EXPECT_EQ(p.data, R"({"data":{},"groupname":")" + group + R"(","lang":"en","pid":)" +
                          std::to_string(getpid()) + R"(,"search":"test","username":")" + user + R"("})");
    // The expected header is rebuilt from the data received, with the same command and task.
    EXPECT_EQ(p.header, qvcptest::wire("cli.domains.get", p.data, 41).substr(0, 16));
}

// Only a string is taken: the number 5 falls back to "en" just as a missing "lang" does.
TEST_F(CliPacketTest, LanguageFromPayloadElseEnglish) {
    const struct {
        const char* payload;
        const char* lang;
    } cases[] = {
        {R"({"input":["x"],"lang":"de"})", "de"},
        {R"({"input":["x"],"lang":5})", "en"},
        {R"({"input":["x"]})", "en"},
    };
    for (const auto& c : cases) {
        QvcpCliPacket packet("x", request(c.payload));
        EXPECT_EQ(packet.wireData()["lang"], c.lang) << c.payload;
    }
}

TEST_F(CliPacketTest, ReservedParamNamesRefusedAndPacketUnchanged) {
    QvcpCliPacket packet("notify", request(R"({"input":["notify","hi"]})"));
    packet.setParam("search", "first");
    packet.setParam("search", "second");
    // Taken after "second" replaced "first" and before the refused names, to compare with
    // afterwards.
    const json before = packet.wireData();
    EXPECT_EQ(before["search"], "second");
    EXPECT_TRUE(before["data"].is_null());
    for (const char* name : {"username", "groupname", "pid", "lang", "data"}) {
        try {
            packet.setParam(name, "forged");
            ADD_FAILURE() << name << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "the given name is not allowed");
        }
    }
    EXPECT_EQ(packet.wireData(), before);
    packet.setParam("Data", "case matters");
    EXPECT_EQ(packet.wireData()["Data"], "case matters");
}

TEST_F(CliPacketTest, EachSerialisationReflectsCurrentData) {
    QvcpCliPacket packet("notify", request(R"({"input":["notify","hi"]})"));
    packet.setData(json{{"msg", "one"}});
    const qvcptest::Packet first = sent(packet), again = sent(packet);
    EXPECT_EQ(first.header + first.data, again.header + again.data);
    packet.setData(json{{"msg", "two"}});
    EXPECT_EQ(sent(packet).parsed()["data"]["msg"], "two");
}

TEST_F(CliPacketTest, InvalidUtf8IsReplacedAndThePacketSent) {
    QvcpCliPacket packet("notify", request(R"({"input":["notify","hi"]})"));
    packet.setData(json{{"msg", std::string("a\xff\xfe")}});
    // Each invalid byte becomes its own U+FFFD (ef bf bd), so two bad bytes give two replacements
    // after the "a".
    EXPECT_EQ(sent(packet).parsed()["data"]["msg"], "a\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
