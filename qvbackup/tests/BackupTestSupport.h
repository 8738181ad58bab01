#pragma once

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Worker.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/QvcpPeer.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace backuptest {

// A shell command's standard output; the test fails on a non-zero exit.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// A mount namespace of the calling thread's own, so that nothing the test
// mounts outlives it; the thread goes back to the one it had when this goes.
// Call enter() with ASSERT_NO_FATAL_FAILURE and return if IsSkipped().
class OwnMountNamespace {
public:
    OwnMountNamespace() = default;
    OwnMountNamespace(const OwnMountNamespace&) = delete;
    OwnMountNamespace& operator=(const OwnMountNamespace&) = delete;
    ~OwnMountNamespace() {
        if (back_ < 0) return;
        // Threads started since enter() share this thread's file system
        // attributes, and the kernel refuses the way back (EINVAL) until
        // they end: a check her file system held ends once it is gone, later
        // on a busy host.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
        int rc;
        while ((rc = setns(back_, CLONE_NEWNS)) != 0 && errno == EINVAL &&
               std::chrono::steady_clock::now() < until)
            usleep(10000);
        EXPECT_EQ(rc, 0) << strerror(errno);
        close(back_);
    }

    void enter() {
        back_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(back_, 0) << strerror(errno);
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    }

    // A customer may mount a FUSE file system with allow_other, as on a host
    // that allows it: her set-uid helper reads /etc/fuse.conf, and /dev/fuse
    // is open to every account as a distribution's device rules leave it.
    // scratch is a directory of the test's own.
    void letUsersMountFuseForOthers(const std::string& scratch) {
        const std::string conf = scratch + "/fuse.conf";
        std::ofstream(conf) << "user_allow_other\n";
        ASSERT_EQ(mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        struct stat fuseDev {};
        ASSERT_EQ(stat("/dev/fuse", &fuseDev), 0) << strerror(errno);
        if ((fuseDev.st_mode & 0666) == 0666) return;
        const std::string devs = scratch + "/devs";
        std::filesystem::create_directory(devs);
        ASSERT_EQ(mount("qvtest", devs.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(mknod((devs + "/fuse").c_str(), S_IFCHR | 0666, fuseDev.st_rdev), 0) << strerror(errno);
        chmod((devs + "/fuse").c_str(), 0666);
        ASSERT_EQ(mount((devs + "/fuse").c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
    }

    // enter() and letUsersMountFuseForOthers(), where a customer's FUSE
    // mounts can be made at all.
    void enterForUserFuse(const std::string& scratch) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
        if (access("/usr/bin/fusermount3", X_OK) != 0) {
            if (qvtest::inCi()) FAIL() << "fusermount3 missing";
            GTEST_SKIP() << "needs fusermount3";
        }
        ASSERT_NO_FATAL_FAILURE(enter());
        if (testing::Test::IsSkipped()) return;
        letUsersMountFuseForOthers(scratch);
    }

private:
    int back_ = -1;
};

// The worker's loop and agent link as the daemon sets them up, with the
// independent Python QVCP peer in the agent's place.
class AgentFixture : public testing::Test {
protected:
    void SetUp() override {
        workerLoop = std::make_unique<EventLoop>();
        Socket::init(*workerLoop);
        SocketClient::init(*workerLoop);
        QvcpConnection::init(*workerLoop);
        peer = std::make_unique<qvtest::QvcpPeer>(
            std::vector<std::string>{"--listen", "unix:" + dir.file("agent")});
        ASSERT_FALSE(peer->address().empty());
        peer->attach(*workerLoop);
        agentClient = std::make_unique<ProtocolClient>(
            "QVCP", *workerLoop, nullptr,
            [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                auto* connection = new QvcpConnection(manager, std::move(socket));
                manager->addConnection(connection);
                return connection;
            },
            32, -1, [](SocketClient&) {});
        ASSERT_TRUE(agentClient->connect("socket:" + dir.file("agent")));
        ASSERT_FALSE(peer->next(workerLoop.get(), "connected").is_null());
    }
    void TearDown() override {
        agentClient.reset();
        peer.reset();
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        QvcpConnection::_timeoutManager.release();
        workerLoop.reset();
    }
    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(*workerLoop, pred, limit);
    }
    // The next packet the agent got, or null.
    json nextPacket(const std::string& cmd = std::string(), double limit = qvtest::kReadyWait) {
        return peer->next(workerLoop.get(), "packet", cmd, limit);
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::QvcpPeer> peer;
    qvtest::LogCapture log;
};

}  // namespace backuptest
