/*
 * Tests the local sockets a ClientChild opens, the server address it derives, the jobs it makes of
 * expired Lua timeouts, and the run state that INT and TERM change. A ClientChild takes its
 * settings from the configuration loaded last, so the listener tests call clienttest::loadConfig()
 * before they construct one, and a refused setting shows as an exception from the constructor. The
 * socket files go away with the object, which is why it lives in an inner block.
 */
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The time clientChildClock() reports. It is a global because the clock is a plain function and
// has no other way to see the time a test has chosen.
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
        // Two listeners come from the two qvcp_local lines, in their order; the third is the
        // qvcp_private socket that loadConfig() always configures. The relative a.sock is resolved
        // against base_path, which is the test's directory, and the absolute b.sock is kept as it
        // is.
        ASSERT_EQ(child.listeners().size(), 3u);
        EXPECT_EQ(child.listeners()[0]->getAddresses(), std::vector<std::string>{dir.file("a.sock")});
        EXPECT_EQ(child.listeners()[1]->getAddresses(), std::vector<std::string>{dir.file("b.sock")});
        struct stat st;
        ASSERT_EQ(stat(dir.file("a.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The supervisor's copy takes the socket files with it.
    EXPECT_FALSE(qvtest::run({"test", "-e", dir.file("a.sock")}).exitCode == 0);
}

// One listening socket's queue is every local user's to fill: root and the
// service account have a socket of their own in a directory no one else can
// enter.
TEST(ClientChildListeners, PrivateSocketIsInADirectoryOnlyRootAndTheGroupCanEnter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the private directory";
    qvtest::TempDir dir;
    ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = socket:a.sock\n"));
    {
        ClientChild child;
        ASSERT_EQ(child.listeners().size(), 2u);
        EXPECT_EQ(child.listeners()[1]->getAddresses(),
                  std::vector<std::string>{dir.file("private/qvclient.sock")});
        struct stat st;
        ASSERT_EQ(lstat(dir.file("private").c_str(), &st), 0);
        // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be
        // set. With lstat() a symbolic link cannot pass for the directory it points to.
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        ASSERT_EQ(lstat(dir.file("private/qvclient.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // nobody cannot even reach the name (the test directory aside).
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // The child leaves through _exit(), so it neither runs the destructors of its copies of
        // the ClientChild and the directory nor reports test results of its own. Its exit code is
        // 0 for the expected EACCES, 1 for any other outcome of stat() and 2 if it could not
        // change its ids.
        const pid_t child_pid = fork();
        ASSERT_NE(child_pid, -1);
        if (child_pid == 0) {
            // The group ids go first: once the user id is no longer root's, the process may not
            // change them.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
            struct stat seen;
            _exit(::stat(dir.file("private/qvclient.sock").c_str(), &seen) == -1 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child_pid, &status, 0), child_pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody reached the private socket";
    }
    // A second start takes the directory it made before as it is.
    { ClientChild again; }
}

TEST(ClientChildListeners, PrivateDirectoryOthersCouldChangeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the private directory";
    // prepare() puts the directory into the state to be refused before the ClientChild is
    // constructed; why is the part of the exception's text that tells this refusal from the
    // others.
    struct Case {
        const char* name;
        std::function<void(const qvtest::TempDir&)> prepare;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"open to others", [](const qvtest::TempDir& d) { mkdir(d.file("private").c_str(), 0755); },
         "mode 0755, group 0"},
        {"group may write",
         [](const qvtest::TempDir& d) {
             // mkdir() applies the umask and chmod() does not. With a umask of 022, a mkdir() of
             // 0770 would give 0750, the mode the agent uses itself, and the case would test
             // nothing.
             mkdir(d.file("private").c_str(), 0700);
             chmod(d.file("private").c_str(), 0770);
         },
         "mode 0770, group 0"},
        {"another owner",
         [](const qvtest::TempDir& d) {
             // The mode is the accepted one, so only the owner is left to object to.
             mkdir(d.file("private").c_str(), 0750);
             chown(d.file("private").c_str(), 65534, 0);
         },
         "not owned by root"},
        {"a link", [](const qvtest::TempDir& d) { symlink("/tmp", d.file("private").c_str()); },
         "not a directory"},
        {"parent anyone can write", [](const qvtest::TempDir& d) { chmod(d.path().c_str(), 0777); },
         "can be changed by an account other than root"},
    };
    for (const Case& c : cases) {
        // A new directory for each case, as a "private" left by the one before would make the next
        // mkdir() or symlink() fail.
        qvtest::TempDir dir;
        ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = socket:a.sock\n"));
        c.prepare(dir);
        try {
            ClientChild child;
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Private socket directory "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
        }
        chmod(dir.path().c_str(), 0700);
    }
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
    // This writes the same file again and loads it. The address is valid now, so the mode is what
    // fails, and with std::invalid_argument, which is not a std::runtime_error.
    ASSERT_TRUE(clienttest::loadConfig(dir, "qvcp_local = socket:a.sock\nqvcp_local_mode = rw\n"));
    EXPECT_THROW(ClientChild child, std::invalid_argument);
}

TEST(ClientChildServer, PidMarkerAndDefaultPort) {
    // Each #pid# is replaced, in the directory as well as in the file name, and a socket path gets
    // no port. A host name without a port gets 788.
    EXPECT_EQ(ClientChild::serverConnectAddress("socket:/tmp/#pid#/panel-#pid#", 77),
              "socket:/tmp/77/panel-77");
    EXPECT_EQ(ClientChild::serverConnectAddress("panel.example.org", 77), "panel.example.org:788");
}

TEST(ClientChildLuaTimer, OneExecLuaJobPerTick) {
    // The clock is replaced before the timeouts are set, so that they count from the fake time
    // 100.
    qv_timeout_set_clock(clientChildClock);
    {
        QvLua lua;
        clientChildFakeNow = 100;
        lua.runString("QV.timeout.set('QV.a.first', 1, 60) QV.timeout.set('QV.b.second', 1, 60)");
    }
    std::vector<json> jobs;
    auto push = [&jobs](json&& job) { jobs.push_back(std::move(job)); };
    EXPECT_FALSE(ClientChild::luaTimerTick(100, push));
    // Both timeouts are due at 101, yet one tick pushes one job and returns true; the second job
    // waits for the tick at 102, and at 103 nothing is left, so the result is false.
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
    // Both timeouts were set for the same moment and the test does not rely on which runs first.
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
    // An INT after a TERM is still logged but must not turn IMMEDIATE back into GRACEFUL. That
    // makes three workerInterrupt() calls and three log lines, of which only the first returned
    // true.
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
    // Two INTs leave one line here, where the worker would log two.
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO Got INT signal, shutting down gracefully"), 1);
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO Got TERM signal, shutting down immediately"),
              1);
}
