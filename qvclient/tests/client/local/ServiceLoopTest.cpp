// The private socket's own loop and thread: served while the main loop is
// busy, and taken down under a flood of connections and packets.
#include "client/local/ServiceLoop.h"

#include "client/local/QvcpServiceAuth.h"
#include "client/local/QvcpServiceRouter.h"
#include "client/local/ServiceSocket.h"

#include "ClientTestSupport.h"
#include "LocalSocketTestSupport.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/Util.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clienttest::connectTo;
using clienttest::Jobs;
using clienttest::readPacket;
using clienttest::writeAll;

class ServiceLoopTest : public ::testing::Test {
protected:
    ServiceLoopTest()
        : jobs(2),
          router([this](QvcpRequest& r) { jobs.push(r); }, nullptr),
          path(dir.path() + "/private.sock"),
          listener(path, 0600, "", "") {
        signal(SIGPIPE, SIG_IGN);
        EXPECT_TRUE(clienttest::loadConfig(dir, "user = " + Util::getpwuid(getuid()) + "\n"));
        router.addAuthType("service", true,
                           [](QvcpRequest& r, json& data) { QvcpServiceAuth::authHandler(r, data); });
        router.addCmd("cli.echo", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                          r.answer(QvcpPacket(r, json::object(), ".status"));
                      }));
    }
    ~ServiceLoopTest() override {
        jobs.stop();
        loop.stop();
    }

    void start() {
        loop.start([this](EventLoop& own, ConnectionManager& connections) {
            listener.listen(
                own,
                [this, &connections](Socket&& socket) {
                    ServiceSocket::accept(connections, router, std::move(socket));
                },
                nullptr);
        });
    }

    qvcptest::LogLines log;
    qvtest::TempDir dir;
    Jobs jobs;
    QvcpServiceRouter router;
    const std::string path;
    ListenSocket listener;
    ServiceLoop loop{"private socket"};
};

// Nothing runs the main loop here: the private socket is answered by its
// own thread alone.
TEST_F(ServiceLoopTest, PrivateSocketIsServedWhileTheMainLoopDoesNotRun) {
    start();
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    qvcptest::PeerReader reader(fd);
    ASSERT_TRUE(writeAll(fd, qvcptest::wire("auth", R"({"service":"cli"})")));
    qvcptest::Packet packet;
    ASSERT_TRUE(readPacket(reader, fd, packet, qvtest::kReadyWait)) << log.all();
    EXPECT_EQ(packet.cmd, "auth_ok");
    ASSERT_TRUE(writeAll(fd, qvcptest::wire("cli.echo", "{}", 7)));
    ASSERT_TRUE(readPacket(reader, fd, packet, qvtest::kReadyWait)) << log.all();
    EXPECT_EQ(packet.cmd, "cli.echo.status");
    ::close(fd);
}

// Clients connect, authenticate and send commands as fast as they can while
// the loop is stopped: its thread ends, every connection goes with it, the
// listener is closed on the loop thread and destroyed afterwards on this one.
TEST_F(ServiceLoopTest, StopUnderAFloodTakesEveryConnectionDown) {
    start();
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            const std::string auth = qvcptest::wire("auth", R"({"service":"cli"})");
            std::string burst;
            for (int i = 1; i <= 20; ++i) burst += qvcptest::wire("cli.echo", "{}", uint32_t(i));
            while (!done) {
                const int fd = connectTo(path);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                qvcptest::PeerReader reader(fd);
                qvcptest::Packet packet;
                if (writeAll(fd, auth) && readPacket(reader, fd, packet, 1) && writeAll(fd, burst))
                    for (int i = 0; i < 5 && readPacket(reader, fd, packet, 1); ++i) ++answers;
                // Some leave with answers unread.
                ::close(fd);
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (answers < 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(answers.load(), 200);
    // As the worker does: the jobs first, then the loop.
    jobs.stop();
    loop.stop([this] { listener.close(); });
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(ServiceSocket::count(), 0u);
    // Closed: nobody gets in any more.
    const int late = connectTo(path);
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    done = true;
    for (auto& t : clients) t.join();
}

TEST_F(ServiceLoopTest, FailedSetUpIsThrownByStartAndLeavesNoThread) {
    EXPECT_THROW(loop.start([](EventLoop&, ConnectionManager&) { throw std::runtime_error("no listener"); }),
                 std::runtime_error);
    EXPECT_FALSE(loop.running());
}

TEST(EventLoopSeparate, RefusesSignalAndChildWatchers) {
    EventLoop own(EventLoop::separate);
    EXPECT_THROW(own.watchSignal(SIGUSR2, [](int) {}), std::logic_error);
    EXPECT_THROW(own.watchChild(1, [](int, int) {}), std::logic_error);
}

}  // namespace
