// Command-line forwards of connections served on a loop of their own (the
// public socket's), run on job threads, answered and timed out on the main
// loop while their clients close: no answer may reach a connection that has
// gone, nor another client's connection, and one client task id waits once.
#include "client/local/CliHandler.h"
#include "client/local/QvcpServiceAuth.h"
#include "client/local/QvcpServiceRouter.h"
#include "client/local/ServiceLoop.h"
#include "client/local/ServiceSocket.h"

#include "ClientTestSupport.h"
#include "LocalSocketTestSupport.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Util.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clienttest::connectTo;
using clienttest::Jobs;
using clienttest::readPacket;
using clienttest::writeAll;

// The worker's arrangement: local connections on the public socket's loop
// and thread, "cli.execute" on job threads, the forwards' answers and
// time-outs on the main loop (this thread). "async.test" is a command the
// panel answers; the panel here is the test, which answers with the token
// the command carried, so that a client can tell whose answer it got.
class CliRouterLifetimeTest : public qvcptest::QvcpLoopTest {
protected:
    CliRouterLifetimeTest()
        : jobs(4),
          router([this](QvcpRequest& r) { jobs.push(r); }, nullptr),
          mainManager(&loop),
          path(dir.path() + "/local.sock"),
          listener(path, 0666, "", "") {
        EXPECT_TRUE(clienttest::loadConfig(dir, "user = " + Util::getpwuid(getuid()) + "\n"));
        router.addAuthType("service", true,
                           [](QvcpRequest& r, json& data) { QvcpServiceAuth::authHandler(r, data); });
        router.addCmd("cli.execute", true, QvcpConnection::JsonHandler([](QvcpRequest& r, json& data) {
                          CliHandler::router()(r, data);
                      }));
        CliHandler::router().addCommand(
            "async.test",
            [this](const std::string&, const std::vector<std::string>& words, const QvcpRequest& r) {
                CliCmdRouter::beforeForward();
                std::lock_guard<std::mutex> lock(forwardMutex);
                forwards.push_back({r.getTaskId(), words.size() > 1 ? words[1] : ""});
                return json();
            },
            "", "", CliCmdRouter::Answer::BY_SERVER);
        CliHandler::router().setFailureCb(&ServiceSocket::commandFailed);
        CliHandler::router().setTimeoutCb(&ServiceSocket::commandTimedOut);
        CliHandler::router().setLoopManager(&mainManager);
        // Every connection sends its forwards at once: the bounds of waiting
        // commands are not what is tested here.
        CliCmdRouter::Limits limits;
        limits.perConnection = 64;
        limits.perUser = 100000;
        CliHandler::router().setLimits(limits);
        ServiceSocketLimits socketLimits;
        socketLimits.maxPerUser = 100000;
        socketLimits.maxRefusedCommands = 1000;
        ServiceSocket::setLimits(socketLimits);
        publicLoop.start([this](EventLoop& own, ConnectionManager& connections) {
            listener.listen(
                own,
                [this, &connections](Socket&& socket) {
                    ServiceSocket::accept(connections, router, std::move(socket));
                },
                nullptr);
        });
    }
    ~CliRouterLifetimeTest() override {
        // As the worker stops: the jobs, the loops, then the entries.
        jobs.stop();
        publicLoop.stop([this] { listener.close(); });
        CliHandler::router().setLoopManager(nullptr);
        CliHandler::router().dropAll();
        CliHandler::router().setLimits(CliCmdRouter::Limits());
        ServiceSocket::setLimits(ServiceSocketLimits());
    }

    struct Forward {
        uint32_t panelTask;
        std::string token;
    };
    std::vector<Forward> takeForwards() {
        std::lock_guard<std::mutex> lock(forwardMutex);
        std::vector<Forward> taken;
        taken.swap(forwards);
        return taken;
    }
    static std::string forwardsOf(const std::string& token, uint32_t task, int count, double timeout) {
        std::string bytes;
        for (int i = 0; i < count; ++i)
            bytes += qvcptest::wire(
                "cli.execute", json{{"input", {"async.test", token}}, {"timeout", timeout}}.dump(), task);
        return bytes;
    }
    static json panelAnswer(const std::string& token) {
        return json{{"success", true}, {"data", {{"token", token}}}};
    }

    qvtest::TempDir dir;
    Jobs jobs;
    QvcpServiceRouter router;
    // The main loop's manager, through which job threads hand the forwards'
    // timers to it.
    ConnectionManager mainManager;
    const std::string path;
    ListenSocket listener;
    ServiceLoop publicLoop{"local socket"};
    std::mutex forwardMutex;
    std::vector<Forward> forwards;
};

const std::string kAuth = qvcptest::wire("auth", R"({"service":"cli"})");

// Thousands of connections each send "auth" and 16 forwards with one task id
// in one write, some with a time-out of 0, and most close at once; the panel
// answers some forwards while their time-outs answer the others. The
// answers and time-outs found freed connections (the router kept one of the
// 16 per connection), and a connection made later at the same address got
// another client's answer. A client that reads may only ever see its own
// token.
TEST_F(CliRouterLifetimeTest, ClosingConnectionsWhileTheirForwardsTimeOutAndAreAnswered) {
    constexpr int kClients = 4, kConnectionsEach = 1000;
    std::atomic<int> finished{0}, foreign{0}, own{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(unsigned(c) * 7919u + 1u);
            for (int n = 0; n < kConnectionsEach; ++n) {
                const std::string token = std::to_string(c) + "-" + std::to_string(n);
                const int fd = connectTo(path);
                if (fd < 0) continue;
                const double timeout = (random() % 3 == 0) ? 0 : 0.05;
                writeAll(fd, kAuth + forwardsOf(token, 9, 16, timeout));
                if (random() % 4 == 0) {
                    // Reads what comes for a moment: only its own answers.
                    qvcptest::PeerReader reader(fd);
                    qvcptest::Packet packet;
                    for (int i = 0; i < 4 && readPacket(reader, fd, packet, 0.2); ++i) {
                        if (packet.cmd != "cli.execute.status") continue;
                        const json data = packet.parsed();
                        if (!data.contains("data") || !data["data"].is_object()) continue;
                        if (data["data"].value("token", "") == token)
                            ++own;
                        else
                            ++foreign;
                    }
                }
                ::close(fd);
            }
            ++finished;
        });
    }
    std::mt19937 random(42);
    size_t answeredCount = 0;
    // The panel: answers about half the forwards, soon or a little later.
    std::vector<Forward> later;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(4 * qvtest::kReadyWait);
    // Each turn of the loop ends within 10 ms.
    std::unique_ptr<EventWatcherTimer> tick(loop.watchTimer(
        0.01, [](int) {}, true));
    while (finished < kClients && std::chrono::steady_clock::now() < until) {
        loop.run();
        for (const Forward& f : takeForwards()) {
            if (random() % 2 == 0) continue;
            if (random() % 2 == 0) {
                CliHandler::router().answerAsync(f.panelTask, panelAnswer(f.token));
                ++answeredCount;
            } else {
                later.push_back(f);
            }
        }
        if (later.size() > 32) {
            for (const Forward& f : later)
                CliHandler::router().answerAsync(f.panelTask, panelAnswer(f.token));
            answeredCount += later.size();
            later.clear();
        }
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(finished.load(), kClients);
    for (const Forward& f : later) CliHandler::router().answerAsync(f.panelTask, panelAnswer(f.token));
    for (const Forward& f : takeForwards())
        CliHandler::router().answerAsync(f.panelTask, panelAnswer(f.token));
    EXPECT_GT(answeredCount, 100u);
    EXPECT_EQ(foreign.load(), 0) << "answers of other clients, " << own.load() << " own";
    // Every entry ends by its answer or its time-out (answered ones at once,
    // timed-out ones after the longest wait, which is long: not waited for).
    EXPECT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
}

// One connection sends 16 forwards with one task id in one write, on several
// job threads at once: one goes to the panel, the others are refused, and
// none overwrites the record of another.
TEST_F(CliRouterLifetimeTest, OneClientTaskIdWaitsOnceHoweverManyThreadsRunItsCommands) {
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    qvcptest::PeerReader reader(fd);
    ASSERT_TRUE(writeAll(fd, kAuth + forwardsOf("t", 5, 16, 30)));
    qvcptest::Packet packet;
    ASSERT_TRUE(readPacket(reader, fd, packet, qvtest::kReadyWait));
    EXPECT_EQ(packet.cmd, "auth_ok");
    int refused = 0;
    std::string other;
    for (int i = 0; i < 15 && readPacket(reader, fd, packet, qvtest::kReadyWait); ++i) {
        if (packet.parsed() ==
            json{{"success", false}, {"detail", "Task id 5 is already waiting for an answer"}})
            ++refused;
        else
            other += packet.cmd + " " + packet.data + "\n";
    }
    EXPECT_EQ(refused, 15) << other << log.all();
    ASSERT_TRUE(runUntil([&] { return CliHandler::router().pendingCount() == 1; }));
    std::vector<Forward> sent = takeForwards();
    ASSERT_EQ(sent.size(), 1u);
    CliHandler::router().answerAsync(sent[0].panelTask, panelAnswer("t"));
    ASSERT_TRUE(readPacket(reader, fd, packet, qvtest::kReadyWait));
    EXPECT_EQ(packet.parsed(), panelAnswer("t"));
    EXPECT_EQ(CliHandler::router().pendingCount(), 0u);
    ::close(fd);
}

// One user's client forwards and leaves; the next connection (another user
// where the test may change its user) must not get the answer meant for the
// first, whatever address the new connection has.
TEST_F(CliRouterLifetimeTest, AnswerToAClientThatLeftReachesNoOtherUser) {
    const uid_t other = getuid() == 0 ? 65534 : getuid();
    // The other user must reach the socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    for (int round = 0; round < 50; ++round) {
        int first = connectTo(path);
        ASSERT_GE(first, 0);
        qvcptest::PeerReader firstReader(first);
        ASSERT_TRUE(writeAll(first, kAuth + forwardsOf("mine", 3, 16, 30)));
        qvcptest::Packet packet;
        ASSERT_TRUE(readPacket(firstReader, first, packet, qvtest::kReadyWait));
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard<std::mutex> lock(forwardMutex);
            return !forwards.empty();
        }));
        ::close(first);
        ASSERT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
        int second = -1;
        std::thread maker([&] {
            if (other != geteuid() && syscall(SYS_setresuid, -1, other, -1) != 0) return;
            second = connectTo(path);
        });
        maker.join();
        ASSERT_GE(second, 0);
        qvcptest::PeerReader secondReader(second);
        ASSERT_TRUE(writeAll(second, kAuth));
        ASSERT_TRUE(readPacket(secondReader, second, packet, qvtest::kReadyWait));
        for (const Forward& f : takeForwards())
            CliHandler::router().answerAsync(f.panelTask, panelAnswer(f.token));
        qvtest::runOnce(loop);
        EXPECT_FALSE(readPacket(secondReader, second, packet, 0.05)) << packet.data;
        ::close(second);
        ASSERT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
    }
}

}  // namespace
