// The embedded HTTP server against hostile raw-socket clients
// (hostile_checks.py): pipelining across the receive buffer, clients that
// never read their answers or read a trickle, JSON nested to exhaust the
// stack, and a directory swapped for a link while static files are served.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Gives each test its own directory tree and a freshly started server child. Members are destroyed
// in reverse order, so the server object goes before the directory it serves.
class HostileClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((dir.path() + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir.path() + "/www/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir.path() + "/outside").c_str(), 0755), 0);
        std::ofstream(dir.path() + "/www/sub/f.txt") << "inside\n";
        std::ofstream(dir.path() + "/outside/f.txt") << "SECRET\n";
        // A relative target is resolved from the link's own directory, so www/swap leads to the
        // sibling directory outside, beyond the served root.
        ASSERT_EQ(symlink("../outside", (dir.path() + "/www/swap").c_str()), 0);
        start({});
    }

    // Replaces any running server with one that has extra arguments appended. Port 0 lets the
    // kernel choose, and the number is taken from the line the child prints once it listens.
    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{QV_HTTPTEST, "--port=0", "--workers=2", "--max-per-ip=0",
                                      "--static=" + dir.path() + "/www"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.reset();
        server = std::make_unique<qvtest::ChildProcess>(args);
        std::string line = server->readLine(qvtest::kReadyWaitMs);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("listening http=(\\d+)"))) << line;
        port = m[1];
    }

    // Asks for both a zero exit status and the closing words, so a script that stops early without
    // an error does not pass.
    void runCheck(const std::string& name, const std::string& arg) {
        auto r = qvtest::run({"/usr/bin/python3", QV_HOSTILE_CLIENT, name, port, arg});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("all ok"), std::string::npos) << r.out << r.err;
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::ChildProcess> server;
    std::string port;
};

TEST_F(HostileClientPeerTest, PipelinedRequestsPastTheBufferAreAllAnsweredInOrder) {
    runCheck("pipeline", "");
}

TEST_F(HostileClientPeerTest, ClientThatNeverReadsBigAnswersStaysBounded) {
    runCheck("backlog-http", std::to_string(server->pid()));
}

TEST_F(HostileClientPeerTest, WebsocketPingFloodNeverReadStaysBounded) {
    runCheck("backlog-ping", std::to_string(server->pid()));
}

TEST_F(HostileClientPeerTest, QueuedWebsocketMessagesInFlightAreBounded) {
    runCheck("backlog-queued", std::to_string(server->pid()));
}

TEST_F(HostileClientPeerTest, DeeplyNestedJsonIsRefusedAndTheServerLives) {
    runCheck("deep-json", "");
    // The script's verdict covers the answers it saw; this checks that the process itself is still
    // there afterwards.
    EXPECT_TRUE(server->running());
}

TEST_F(HostileClientPeerTest, TrickleReaderIsClosedAtTheWriteTimeout) {
    // SetUp() has already started a server without this option. Restarting also updates port, so
    // the checks below reach the new one.
    start({"--write-timeout=2"});
    for (const char* check : {"trickle-http", "trickle-ws"}) {
        // Both checks fail on the same lines of runCheck(), so the trace names the one concerned.
        SCOPED_TRACE(check);
        runCheck(check, "");
    }
}

TEST_F(HostileClientPeerTest, DirectorySwappedForALinkNeverServesFromOutside) {
    runCheck("symlink-race", dir.path());
}

}  // namespace
