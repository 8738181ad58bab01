#include "client/ClientChild.h"

#include "ClientTestSupport.h"
#include "Socket/ListenSocket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "client/RunState.h"
#include "common/lua/QvLua.h"
#include "common/lua/QvTimeout.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int64_t clientChildFakeNow;
int64_t clientChildClock() {
    return clientChildFakeNow;
}

}  // namespace

TEST(ClientChildListeners, EachLineOneListenerRelativeToBasePath) {
    qvtest::TempDir dir;
    ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = socket:a.sock\nqvcp_local = socket:" +
                                                dir.file("b.sock") + "\nqvcp_local_mode = 0600\n"));
    {
        ClientChild child;
        ASSERT_EQ(child.listeners().size(), 2u);
        EXPECT_EQ(child.listeners()[0]->getAddresses(), std::vector<std::string>{dir.file("a.sock")});
        EXPECT_EQ(child.listeners()[1]->getAddresses(), std::vector<std::string>{dir.file("b.sock")});
        struct stat st;
        ASSERT_EQ(stat(dir.file("a.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The supervisor's copy takes the socket files with it.
    EXPECT_FALSE(qvtest::run({"test", "-e", dir.file("a.sock")}).exitCode == 0);
}

TEST(ClientChildListeners, OnlyUnixSocketsAndOctalModes) {
    qvtest::TempDir dir;
    ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = 127.0.0.1:7000\n"));
    try {
        ClientChild child;
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qvcp_local must be a Unix domain socket");
    }
    ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = socket:a.sock\nqvcp_local_mode = rw\n"));
    EXPECT_THROW(ClientChild child, std::invalid_argument);
}

TEST(ClientChildServer, PidMarkerAndDefaultPort) {
    EXPECT_EQ(ClientChild::serverConnectAddress("socket:/tmp/#pid#/panel-#pid#", 77),
              "socket:/tmp/77/panel-77");
    EXPECT_EQ(ClientChild::serverConnectAddress("panel.example.org", 77), "panel.example.org:788");
}

TEST(ClientChildLuaTimer, OneExecLuaJobPerTick) {
    qv_timeout_set_clock(clientChildClock);
    {
        QvLua lua;
        clientChildFakeNow = 100;
        lua.runString("QV.timeout.set('QV.a.first', 1, 60) QV.timeout.set('QV.b.second', 1, 60)");
    }
    std::vector<json> jobs;
    auto push = [&jobs](json&& job) { jobs.push_back(std::move(job)); };
    EXPECT_FALSE(ClientChild::luaTimerTick(100, push));
    EXPECT_TRUE(ClientChild::luaTimerTick(101, push));
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(ClientChild::luaTimerTick(102, push));
    EXPECT_FALSE(ClientChild::luaTimerTick(103, push));
    ASSERT_EQ(jobs.size(), 2u);
    std::vector<std::string> names;
    for (auto& job : jobs) {
        EXPECT_EQ(job["command"], "execLua");
        names.push_back(job["function"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QV.a.first", "QV.b.second"}));
    qv_timeout_cleanup();
    qv_timeout_set_clock(nullptr);
}

TEST(ClientRunState, WorkerLogsEverySigintAndStopsOnce) {
    qvtest::LogCapture log;
    RunState state;
    EXPECT_TRUE(state.workerInterrupt());
    EXPECT_FALSE(state.workerInterrupt());
    EXPECT_EQ(state.value(), RunState::GRACEFUL);
    EXPECT_TRUE(state.terminate());
    EXPECT_EQ(state.value(), RunState::IMMEDIATE);
    EXPECT_FALSE(state.workerInterrupt());
    EXPECT_EQ(state.value(), RunState::IMMEDIATE);
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO Got INT signal, shutting down gracefully"), 3);
}

TEST(ClientRunState, SupervisorLogsTheFirstSigintOnlyAndTermOverrides) {
    qvtest::LogCapture log;
    RunState state;
    EXPECT_TRUE(state.supervisorInterrupt());
    EXPECT_FALSE(state.supervisorInterrupt());
    EXPECT_TRUE(state.terminate());
    EXPECT_EQ(state.value(), RunState::IMMEDIATE);
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO Got INT signal, shutting down gracefully"), 1);
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO Got TERM signal, shutting down immediately"),
              1);
}
