// The websocket server embedded in qvhttptest against python3-websockets and
// a raw-frame client written from RFC 6455.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// The constructed server process lives in the fixture, so each test talks to a newly started
// server of its own and finds its port in a field.
class WebsocketServerPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The import runs in a separate interpreter first, so a machine without the module skips
        // the tests. Under CI the same lack is a failure, so the coverage cannot vanish unnoticed.
        if (qvtest::run({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
            if (qvtest::inCi()) FAIL() << "python3-websockets missing";
            GTEST_SKIP() << "python3-websockets missing";
        }
        server = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{QV_HTTPTEST, "--port=0", "--workers=3", "--max-per-ip=0"});
        // The server prints this line once it accepts connections, so reading it yields the port
        // chosen for --port=0 and also means a client may connect.
        std::string line = server->readLine(qvtest::kReadyWaitMs);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("listening http=(\\d+)"))) << line;
        port = m[1];
    }

    std::unique_ptr<qvtest::ChildProcess> server;
    std::string port;
};

TEST_F(WebsocketServerPeerTest, ConformingClientRoundTrips) {
    auto r = qvtest::run({"/usr/bin/python3", QV_WEBSOCKET_CLIENT, port});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all ok"), std::string::npos) << r.out;
}

TEST_F(WebsocketServerPeerTest, RawFramesGetTheirCloseCodes) {
    auto r = qvtest::run({"/usr/bin/python3", QV_WEBSOCKET_RAW_CLIENT, port, std::to_string(server->pid())});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all ok"), std::string::npos) << r.out;
}

}  // namespace
