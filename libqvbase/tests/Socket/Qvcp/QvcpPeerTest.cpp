// The C++ QVCP stack against the independent Python peer, over a UNIX socket
// and over TLS on loopback.
#include "QvcpTestSupport.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/TlsContext.h"
#include "Util/Hash.h"
#include "Util/StringUtil.h"
#include "support/QvcpPeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qvcptest;

namespace {

std::string sha256Hex(const std::string& data) {
    auto d = Hash::hash(data, Hash::SHA256);
    return StringUtil::toHex(d.data(), d.size(), false);
}

// A ProtocolClient with a QvcpConnection and a router, connected to a Python
// peer that listens on a UNIX socket or on TLS.
class QvcpPeerTest : public QvcpLoopTest, public ::testing::WithParamInterface<bool> {
protected:
    // The order matters: the certificate has to exist before the peer starts, and the peer has to
    // be listening before its address can be read. A failed ASSERT here makes gtest skip the test
    // body, but TearDown still runs.
    void SetUp() override {
        QV_REQUIRE_PROGRAM("/usr/bin/python3");
        // The peer answers an AUTH packet with AUTH_OK by itself, which is what triggers the
        // router's AUTH_OK handler below.
        std::vector<std::string> args = {"--auto", "AUTH=AUTH_OK:{\"ok\":1}"};
        if (GetParam()) {
            QV_REQUIRE_PROGRAM("openssl");
            auto r =
                qvtest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                             "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // Port 0 lets the system choose a free port, so runs side by side do not clash; the
            // real one comes back in the peer's address.
            args.insert(args.end(), {"--listen", "tcp:127.0.0.1:0", "--tls", "--cert", dir.file("cert.pem"),
                                     "--key", dir.file("key.pem")});
            tls = std::make_unique<TlsContext>(TlsContext::CLIENT);
        } else {
            args.insert(args.end(), {"--listen", "unix:" + dir.file("s")});
        }
        peer = std::make_unique<qvtest::QvcpPeer>(args);
        std::string address = peer->address();
        ASSERT_FALSE(address.empty());
        peer->attach(loop);
        // The scheme is cut off by length: 4 characters for "tcp:", which leaves host and port,
        // and 5 for "unix:", whose path goes behind "socket:" instead.
        target = GetParam() ? address.substr(4) : "socket:" + address.substr(5);

        router = std::make_unique<QvcpRouter>(nullptr, nullptr);
        // client is still null here. The lambda reads the member when AUTH_OK arrives, so the
        // router can be built first.
        router->addCmd("AUTH_OK", false, [this](QvcpRequest&, json&) { client->setAuthenticated(true); });
        router->addCmd("ping", false, [this](QvcpRequest& r, json& data) {
            pings.push_back(&r);
            r.answer(QvcpPacket(r, json{{"seen", data}}, ".status"));
        });
        // A handler with one parameter takes binary packets, one that also takes json gets the
        // parsed payload. The tests read this request through the stored pointer after the handler
        // has returned.
        router->addCmd("bin", false, [this](QvcpRequest& r) { pings.push_back(&r); });
        auto factory = [this](ConnectionManager* m, Socket&& s) -> Connection* {
            auto* c = new QvcpConnection(m, std::move(s));
            m->addConnection(c);
            c->setRequestCompleteCb([this](QvcpRequest& r) { router->route(r); });
            return c;
        };
        client = std::make_unique<ProtocolClient>("peer", loop, tls.get(), factory, nullptr);
    }
    // pings is declared after client, so plain member destruction would free it first, while the
    // handlers could still push into it. Resetting the client here ends it while everything its
    // callbacks use is alive.
    void TearDown() override {
        client.reset();
        peer.reset();
    }

    // The client speaks first (a TLS client starts its handshake with its
    // first write): a "hello" unless the test sends its own first packet.
    void connect(bool hello = true) {
        // The callback has to be in place before the connect() call below. With hello false, the
        // one set by the test stays.
        if (hello) client->setConnectCb([](ProtocolClient& c) { c.sendAuth(QvcpPacket("hello", 1)); });
        ASSERT_TRUE(client->connect(target));
        ASSERT_FALSE(peer->next(&loop, "connected").is_null());
        // Takes the hello out of the peer's events, so that a later packet() without a name
        // returns the test's own traffic.
        if (hello) {
            ASSERT_FALSE(packet("hello").is_null());
        }
    }
    // The peer's next packet.
    json packet(const std::string& cmd = std::string()) { return peer->next(&loop, "packet", cmd); }

    qvtest::TempDir dir;
    std::unique_ptr<TlsContext> tls;
    std::unique_ptr<qvtest::QvcpPeer> peer;
    std::string target;
    std::unique_ptr<QvcpRouter> router;
    std::unique_ptr<ProtocolClient> client;
    std::vector<QvcpRequest*> pings;
};

TEST_P(QvcpPeerTest, HeadersAreByteExactBothWays) {
    connect();
    client->send(QvcpPacket("AUTH", 1), true);
    QvcpPacket odd("odd", std::vector<uint8_t>{'x', 'y'}, 1);
    odd.setFormat(QvcpPacket::BINARY);
    odd.setCompressed(true);
    odd.setStream(true);
    odd.setResponse(true);
    odd.setTaskId(0x01020304);
    client->send(odd, true);
    EXPECT_EQ(packet("AUTH")["header"], "0c000400000000000000000002000000");
    json p = packet("odd");
    // Numbers are little-endian: the task id 0x01020304 shows up as 04030201, and the length of
    // "xy" as 02000000.
    EXPECT_EQ(p["header"], "0f000300020000000403020101000000");
    EXPECT_EQ(p["data"], "xy");

    // The four bytes of the task id differ, so a wrong byte order shows, and its top bit is set,
    // so it does not fit a signed 32-bit integer.
    peer->command({{"op", "send"},
                   {"cmd", "bin"},
                   {"text", "raw"},
                   {"task", 0xA0B0C0D0u},
                   {"format", 0},
                   {"compressed", true},
                   {"final", false},
                   {"stream", true},
                   {"response", true}});
    ASSERT_TRUE(runUntil([&] { return pings.size() == 1; }));
    QvcpRequest& r = *pings[0];
    EXPECT_EQ(r.getTaskId(), 0xA0B0C0D0u);
    EXPECT_EQ(r.getFormat(), QvcpPacket::BINARY);
    EXPECT_TRUE(r.getCompressed());
    EXPECT_FALSE(r.getFinal());
    EXPECT_TRUE(r.getStream());
    EXPECT_TRUE(r.getResponse());
    EXPECT_EQ(std::string(r.getData().begin(), r.getData().end()), "raw");
}

TEST_P(QvcpPeerTest, SplitHeaderAndTwoPacketsInOneWrite) {
    connect();
    // The header is 16 bytes long (32 hex digits in the test above), so stopping after the first 5
    // bytes cuts it in the middle.
    peer->command({{"op", "send"}, {"cmd", "ping"}, {"data", {{"n", 1}}}, {"task", 5}, {"first", 5}});
    ASSERT_FALSE(peer->next(&loop, "sent").is_null());
    // One pass of the loop gives the client the chance to read the fragment. Without it the empty
    // list below would prove nothing.
    qvtest::runOnce(loop);
    EXPECT_TRUE(pings.empty());
    peer->command({{"op", "rest"}});
    ASSERT_TRUE(runUntil([&] { return pings.size() == 1; }));
    EXPECT_EQ(packet("ping.status")["json"], json({{"seen", {{"n", 1}}}}));

    peer->command(
        {{"op", "send"},
         {"packets", {{{"cmd", "ping"}, {"data", {{"n", 2}}}}, {{"cmd", "ping"}, {"data", {{"n", 3}}}}}}});
    EXPECT_EQ(packet("ping.status")["json"]["seen"]["n"], 2);
    EXPECT_EQ(packet("ping.status")["json"]["seen"]["n"], 3);
}

TEST_P(QvcpPeerTest, SeventyThousandBytesBothWays) {
    connect();
    // 70000 is more than 65535, so a length kept in 16 bits would come out as 4464.
    peer->command({{"op", "send"}, {"cmd", "bin"}, {"format", 0}, {"fill", "qvcp"}, {"size", 70000}});
    ASSERT_TRUE(runUntil([&] { return pings.size() == 1; }));
    std::string got(pings[0]->getData().begin(), pings[0]->getData().end());
    ASSERT_EQ(got.size(), 70000u);
    std::string expect;
    while (expect.size() < 70000) expect += "qvcp";
    expect.resize(70000);
    EXPECT_EQ(got, expect);

    std::string data(70000, '\0');
    // 7 and 256 have no common factor, so the pattern runs through all 256 byte values before it
    // repeats.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
    QvcpPacket big("big", std::vector<uint8_t>(data.begin(), data.end()), 1);
    big.setFormat(QvcpPacket::BINARY);
    client->send(big, false);
    json p = packet("big");
    // Hex digits 8 to 15 are header bytes 4 to 7, the data length: 70000 is 0x00011170, in
    // little-endian order 70 11 01 00.
    EXPECT_EQ(p["header"].get<std::string>().substr(8, 8), "70110100");
    EXPECT_EQ(p["data_sha256"], sha256Hex(data));
}

TEST_P(QvcpPeerTest, VersionTwoShutsTheConnection) {
    client->setDisconnectCb([](ProtocolClient&) { return false; });
    connect();
    peer->command({{"op", "send"}, {"cmd", "ping"}, {"data", json::object()}, {"version", 2}});
    ASSERT_FALSE(peer->next(&loop, "closed").is_null());
    auto lines = log.matching("Error while processing Qvcp Packet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "Error while processing Qvcp Packet: Unsupported Qvcp version: 2");
    EXPECT_TRUE(pings.empty());
}

TEST_P(QvcpPeerTest, UnknownCommandGetsNoReplyAndTheLinkStays) {
    connect();
    peer->command({{"op", "send"}, {"cmd", "nope"}, {"data", json::object()}, {"task", 3}});
    peer->command({{"op", "send"}, {"cmd", "ping"}, {"data", json::object()}});
    // Without a name packet() takes whatever comes next, so a reply to "nope" would show up here
    // ahead of "ping.status".
    json p = packet();
    EXPECT_EQ(p["cmd"], "ping.status");
    EXPECT_EQ(log.matching("Command not found: nope").size(), 1u);
    client->send(QvcpPacket("still", 1), false);
    EXPECT_EQ(packet()["cmd"], "still");
    for (auto& e : peer->events()) EXPECT_NE(e["event"], "closed");
}

TEST_P(QvcpPeerTest, ClientHoldsUntilAuthenticatedAndAcrossReconnects) {
    client->setAuthRequired(true);
    client->setConnectCb([](ProtocolClient& c) { c.sendAuth(QvcpPacket("AUTH", json{{"id", 1}}, 1)); });
    // Nothing is connected yet. sendAuth gives 1 and the packet is lost; send gives 2 whether the
    // packet is held (true) or dropped (false), so the result alone does not tell which.
    EXPECT_EQ(client->sendAuth(QvcpPacket("early", 1)), 1u);
    EXPECT_EQ(client->send(QvcpPacket("A", 1), true), 2u);
    EXPECT_EQ(client->send(QvcpPacket("dropped", 1), false), 2u);
    EXPECT_EQ(client->send(QvcpPacket("B", 1), true), 2u);
    connect(false);
    EXPECT_EQ(packet()["cmd"], "AUTH");
    // AUTH_OK sets the authenticated flag, and the held packets then go out in the order they were
    // sent.
    EXPECT_EQ(packet()["cmd"], "A");
    EXPECT_EQ(packet()["cmd"], "B");
    EXPECT_TRUE(client->getAuthenticated());
    EXPECT_EQ(client->send(QvcpPacket("C", 1), false), 0u);
    EXPECT_EQ(packet()["cmd"], "C");

    // The link goes; what is sent meanwhile is held or dropped, and the held
    // packets follow the next authentication.
    bool lost = false;
    client->setDisconnectCb([&](ProtocolClient& c) {
        lost = true;
        // The flag is already cleared when the callback runs, so the sends below are held or
        // dropped like those before the first connect.
        EXPECT_FALSE(c.getAuthenticated());
        c.send(QvcpPacket("D", 1), true);
        c.send(QvcpPacket("gone", 1), false);
        c.send(QvcpPacket("E", 1), true);
        return true;
    });
    peer->command({{"op", "close"}});
    // The callback returned true and the client connects again by itself; the connect callback
    // then sends AUTH ahead of D and E.
    ASSERT_FALSE(peer->next(&loop, "connected").is_null());
    EXPECT_TRUE(lost);
    EXPECT_EQ(packet()["cmd"], "AUTH");
    EXPECT_EQ(packet()["cmd"], "D");
    EXPECT_EQ(packet()["cmd"], "E");
    client->send(QvcpPacket("F", 1), true);
    EXPECT_EQ(packet()["cmd"], "F");
    for (auto& p : peer->packets()) ADD_FAILURE() << "unexpected " << p.dump();
    for (auto& e : peer->events())
        if (e["event"] == "packet") {
            EXPECT_TRUE(e["cmd"] != "dropped" && e["cmd"] != "gone" && e["cmd"] != "early");
        }
}

INSTANTIATE_TEST_SUITE_P(Transport, QvcpPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Unix"; });

}  // namespace
