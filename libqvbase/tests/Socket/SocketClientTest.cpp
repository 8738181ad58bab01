/*
 * Tests SocketClient from connect() through name resolution and connection attempts to retry,
 * back-off and giving up. A call to connect() leads to a pass on the loop thread, while names are
 * resolved on another thread, so tests run the loop until a deadline is set, a socket arrives or a
 * callback fires. Back-off tests use a fake clock and call timeoutHandler themselves. Much of the
 * outcome is read from the captured log, so the wording of the log messages matters here.
 */
#include "Socket/SocketClient.h"

#include "Socket/ListenSocket.h"
#include "Socket/Socket.h"
#include "SocketTestSupport.h"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using sockettest::LoopTest;

namespace {

// Keeps each socket it is handed, so a test can count and inspect the connections, and makes
// connectStart callable for tests that force a pass.
class TestClient : public SocketClient {
public:
    using SocketClient::connectStart;
    using SocketClient::SocketClient;
    void connected(Socket&& socket) override {
        // Thrown before the move, so the descriptor still belongs to the caller's Socket.
        if (throwOnConnect) throw std::runtime_error("boom");
        sockets.push_back(std::make_unique<Socket>(std::move(socket)));
    }
    bool throwOnConnect = false;
    std::vector<std::unique_ptr<Socket>> sockets;
};

// Resolves numerically only, whatever the name: no DNS in tests.
int loopbackResolver(const std::string&, const std::string& port, addrinfo** out) {
    // With AI_NUMERICHOST, getaddrinfo only parses the fixed address. The list it puts into out is
    // allocated and has to be freed by whoever receives it.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return getaddrinfo("127.0.0.1", port.c_str(), &hints, out);
}

// A resolver that stays inside until the test opens the gate (or 5 s pass).
struct Gate {
    explicit Gate(EventLoop& loop) : loop(loop) {}
    EventLoop& loop;
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    std::thread::id thread;

    // The returned function refers to this Gate, so the Gate must outlive every call that may
    // still be running.
    SocketClient::Resolver resolver() {
        return [this](const std::string& host, const std::string& port, addrinfo** out) {
            {
                std::unique_lock<std::mutex> lock(mtx);
                // Set before calls is raised, so a test that has seen the new count can read the
                // thread id.
                thread = std::this_thread::get_id();
                ++calls;
                loop.wakeup();  // the test waits for this call on the loop
                // Waiting releases the mutex, which release() needs. The predicate lets a call
                // through at once if the gate is already open.
                cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), [this] { return open; });
            }
            // Runs after the lock is dropped, so calls leaving the gate do not hold each other up.
            return loopbackResolver(host, port, out);
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        cv.notify_all();
    }
};

class SocketClientTest : public LoopTest {
protected:
    // connect(), then the first pass on the loop.
    void start(TestClient& c, const std::string& address) {
        ASSERT_TRUE(c.connect(address));
        // The first pass ends either with a scheduled retry, which sets a deadline, or with a
        // socket. A failed ASSERT here leaves this helper, not the test that called it.
        ASSERT_TRUE(runUntil([&] { return c.getDeadline() != 0 || !c.sockets.empty(); }));
    }
    std::vector<long> delays() {
        std::vector<long> out;
        for (auto& line : log.matching("client reconnecting in ")) {
            // For "client reconnecting in 16 seconds to ..." the text after " in " begins with "16
            // seconds", and stol stops at the space. A client name containing " in " would break
            // this.
            out.push_back(std::stol(line.substr(line.find(" in ") + 4)));
        }
        return out;
    }
    qvtest::TempDir dir;
};

TEST_F(SocketClientTest, EmptyAddressIsRefused) {
    TestClient c("empty", loop, nullptr);
    EXPECT_FALSE(c.connect(""));
    EXPECT_TRUE(log.has("Unable to connect client empty to an empty address!"));
}

TEST_F(SocketClientTest, BackOffDoublesToTheMaximumAndStopsAtTheLimit) {
    qvtest::fakeNow = 1000000;
    TimeoutManager::setClock(qvtest::fakeClock);
    int failures = 0;
    TestClient c("backoff", loop, [&](SocketClient&) { ++failures; });
    start(c, "socket:" + dir.file("nobody-listens"));
    // start() made the first pass and logged the delay of 1. Nine more passes log the remaining
    // delays and the tenth reports failure, so the bound of 12 only stops a client that never
    // gives up.
    for (int pass = 0; pass < 12 && failures == 0; ++pass) {
        qvtest::fakeNow += c.getDeadline() - qvtest::fakeNow;  // jump to the deadline
        c.timeoutHandler();
    }
    // Each delay doubles the one before; after 16 would come 32, which is cut to the maximum of
    // 30. Ten retries are the limit.
    EXPECT_EQ(delays(), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log.matching("[backoff] reconnect limit reached").size(), 1u);
    // The passes fall 0, 1, 3, 7 and 15 seconds after the start, too far apart for the check on
    // six passes within ten seconds.
    EXPECT_FALSE(log.has("too fast"));
}

TEST_F(SocketClientTest, UnlimitedClientNeverGivesUp) {
    qvtest::fakeNow = 1000000;
    TimeoutManager::setClock(qvtest::fakeClock);
    int failures = 0;
    // The maximum delay is 4 seconds, and a limit of -1 means no limit.
    TestClient c("forever", loop, nullptr, 4, -1, [&](SocketClient&) { ++failures; });
    start(c, "socket:" + dir.file("nobody-listens"));
    for (int pass = 0; pass < 15; ++pass) {
        qvtest::fakeNow = c.getDeadline();
        c.timeoutHandler();
    }
    EXPECT_EQ(failures, 0);
    // One delay from start() and one from each of the 15 passes.
    EXPECT_EQ(delays().size(), 16u);
    EXPECT_EQ(delays().back(), 4);
}

TEST_F(SocketClientTest, TooFastPassesAreDelayed) {
    qvtest::fakeNow = 1000000;
    TimeoutManager::setClock(qvtest::fakeClock);
    // No retry limit, so giving up cannot get in before the check on speed.
    TestClient c("fast", loop, nullptr, 30, -1, nullptr);
    start(c, "socket:" + dir.file("nobody-listens"));
    // With the pass made by start() these are five, all at the same fake second, and still
    // allowed.
    for (int i = 0; i < 4; ++i) c.connectStart();
    EXPECT_FALSE(log.has("Reconnecting too fast"));
    c.connectStart();  // the sixth pass within ten seconds
    // What the network does is no emergency for every terminal.
    EXPECT_TRUE(log.has("Reconnecting too fast - delaying next connect ... (5 seconds)", Log::WARNING));
    // The fixed delay of five seconds counts here, not the back-off.
    EXPECT_EQ(c.getDeadline(), qvtest::fakeNow + 5);
}

// A pass whose resolution failed used to schedule nothing: the client stopped
// for good.
TEST_F(SocketClientTest, ResolutionFailureSchedulesTheNextPassWithTheBackOff) {
    qvtest::fakeNow = 1000000;
    TimeoutManager::setClock(qvtest::fakeClock);
    TestClient c("resolve", loop, nullptr);
    // Atomic because resolvers run on another thread than the loop.
    std::atomic<int> calls{0};
    c.setResolver([&](const std::string&, const std::string&, addrinfo**) {
        ++calls;
        return EAI_NONAME;
    });
    start(c, "nowhere.test:788");
    std::string error = std::string("[resolve] getaddrinfo error: ") + gai_strerror(EAI_NONAME);
    EXPECT_TRUE(log.has(error)) << log.all();
    EXPECT_TRUE(log.has("[resolve] client reconnecting in 1 seconds to nowhere.test:788"));
    EXPECT_EQ(c.getDeadline(), qvtest::fakeNow + 1);
    qvtest::fakeNow = c.getDeadline();
    c.timeoutHandler();  // as the deadline of the scheduled pass would
    // The second answer arrives from the resolver's thread, so the loop has to run before the new
    // deadline shows.
    ASSERT_TRUE(runUntil([&] { return c.getDeadline() != 0; }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.matching(error).size(), 2u);
    // A failed resolution moves the back-off on just as a refused connection does.
    EXPECT_EQ(delays(), (std::vector<long>{1, 2}));
}

TEST_F(SocketClientTest, OverlongUnixPathIsAnError) {
    TestClient c("long", loop, nullptr);
    // The path is 1 + 107 = 108 bytes. sun_path has 108 bytes on Linux, which leaves no room for
    // the terminating null.
    EXPECT_THROW(c.connect("socket:/" + std::string(107, 'x')), std::runtime_error);
}

TEST_F(SocketClientTest, ConnectsToUnixAndAbstractSockets) {
    std::string path = dir.file("s.sock");
    // A leading null byte selects Linux's abstract namespace, where no file is created. It is
    // built separately because a string literal would end at that byte. The process id keeps
    // parallel runs apart.
    std::string abstractName = std::string(1, '\0') + "qvtest-client-" + std::to_string(getpid());
    for (const std::string& target : {path, abstractName}) {
        ListenSocket listener(target, 0, "", "");
        std::vector<std::unique_ptr<Socket>> accepted;
        listener.listen(
            loop, [&](Socket&& s) { accepted.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
        TestClient c("unix", loop, nullptr);
        ASSERT_TRUE(c.connect("socket:" + target));
        // The two ends become ready in separate events, so both are awaited.
        ASSERT_TRUE(runUntil([&] { return !c.sockets.empty() && !accepted.empty(); }));
        // Client and listener live in this one process, so the peer's credentials are its own.
        EXPECT_EQ(accepted[0]->getPeerPid(), getpid());
        EXPECT_EQ(accepted[0]->getPeerUid(), getuid());
        // A UNIX peer is named by its user id, so the two prefix lengths have no effect.
        EXPECT_EQ(accepted[0]->getPeerAddrMasked(32, 64), "uid:" + std::to_string(getuid()));
        if (target == path) {
            EXPECT_EQ(accepted[0]->getPeerAddr(), path);
        }
        EXPECT_EQ(accepted[0]->getPeerPort(), "");
        listener.close();
        listener.remove();
    }
}

TEST_F(SocketClientTest, RefusedConnectionIsLoggedWithoutAddressForUnixSockets) {
    // A bound but not listening socket file refuses at once.
    std::string path = dir.file("dead.sock");
    ListenSocket dead(path, 0, "", "");
    TestClient c("refused", loop, nullptr);
    start(c, "socket:" + path);
    EXPECT_TRUE(log.has("[refused] Failed to connect socket: Connection refused")) << log.all();
    // The refusal goes through the normal back-off, which starts at one second.
    EXPECT_EQ(delays(), std::vector<long>{1});
}

TEST_F(SocketClientTest, RefusedTcpConnectionNamesTheAddressAndSchedulesARetry) {
    std::string port = std::to_string(qvtest::freeLoopbackPort());
    int failures = 0;
    // With a limit of 0 the first failed pass already reports failure, so the test does not wait
    // for a retry.
    TestClient c("tcp", loop, nullptr, 30, 0, [&](SocketClient&) { ++failures; });
    c.connect("127.0.0.1:" + port);
    ASSERT_TRUE(runUntil([&] { return failures == 1; }));
    // Refused at once by connect() or later through the completion handler.
    EXPECT_TRUE(
        log.has("[tcp] Failed to connect to '127.0.0.1:" + port + " (127.0.0.1)': Connection refused") ||
        log.has("[tcp] Failed to connect socket: Connection refused"))
        << log.all();
    EXPECT_TRUE(c.sockets.empty());
}

TEST_F(SocketClientTest, ExceptionFromConnectedIsContained) {
    std::string path = dir.file("s.sock");
    ListenSocket listener(path, 0, "", "");
    std::vector<std::unique_ptr<Socket>> accepted;
    listener.listen(
        loop,
        [&](Socket&& s) {
            accepted.push_back(std::make_unique<Socket>(std::move(s)));
            // Without read interest the accepted side would not notice that the peer has closed,
            // and the last check would time out.
            accepted.back()->wantRead(true);
        },
        nullptr);
    int failures = 0;
    TestClient c("thrower", loop, [&](SocketClient&) { ++failures; });
    c.throwOnConnect = true;
    c.connect("socket:" + path);
    // The exception ends in the failure callback and does not escape through the loop.
    ASSERT_TRUE(runUntil([&] { return failures == 1; }));
    EXPECT_TRUE(log.has("[thrower] Failed to create Socket object: boom"));
    // The socket that had taken the descriptor closed it: the peer sees the end.
    ASSERT_TRUE(runUntil([&] { return !accepted.empty(); }));
    EXPECT_TRUE(runUntil([&] { return accepted[0]->isClosed(); }));
}

TEST_F(SocketClientTest, SecondAddressIsTriedWhenTheFirstRefuses) {
    // Binding to ::1 tells whether the machine has IPv6 loopback at all. If socket() fails, bind()
    // fails on the -1 and the test is skipped.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    bool v6 = bind(probe, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback";
    // Port 0 lets the kernel choose, and the number is read back below. Only the IPv4 address is
    // bound, so ::1 refuses on that port.
    ListenSocket listener("127.0.0.1", "0");
    std::string port = std::to_string(sockettest::boundPort(listener.getDescriptors()[0]));
    // A name with two addresses, no DNS: a private /etc/hosts in a mount
    // namespace of a child process. ::1 sorts first and nothing listens there.
    std::string hosts = dir.write("hosts", "::1 two.test\n127.0.0.1 two.test\n");
    // The child reports by number: 77 means that the namespace could not be set up, 2 to 5 name
    // the check that failed.
    int rc = sockettest::runInChild(loop, [&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        // Makes all mounts private first; with shared propagation the bind mount below could reach
        // the /etc/hosts of the whole system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 77;
        std::vector<std::unique_ptr<Socket>> accepted;
        listener.listen(
            loop, [&](Socket&& s) { accepted.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
        TestClient c("two", loop, nullptr);
        c.connect("two.test:" + port);
        if (!runUntil([&] { return !c.sockets.empty() && !accepted.empty(); })) return 2;
        if (c.sockets[0]->getPeerAddr() != "127.0.0.1") return 3;
        // The refusal can come from connect() itself or later through the completion handler, and
        // each has its own message.
        bool refusedV6 =
            log.has("[two] Failed to connect to 'two.test:" + port + " (::1)': Connection refused") ||
            log.has("[two] Failed to connect socket: Connection refused");
        if (!refusedV6) return 4;
        // The second address belongs to the same pass, so no retry may have been scheduled.
        if (log.has("reconnecting")) return 5;
        return 0;
    });
    if (rc == 77) {
        // In CI a missing namespace is a failure, so the test cannot drop out unnoticed; elsewhere
        // it is skipped.
        if (qvtest::inCi()) FAIL() << "mount namespaces unavailable";
        GTEST_SKIP() << "mount namespaces unavailable";
    }
    EXPECT_EQ(rc, 0);
}

// connect() from a worker used to run the pass on the worker, racing the loop
// thread over the pass's state (and, in a constructor, over the object that
// was still being built).
TEST_F(SocketClientTest, ConnectFromAWorkerRunsThePassOnTheLoopThread) {
    std::string path = dir.file("s.sock");
    ListenSocket listener(path, 0, "", "");
    listener.listen(
        loop, [](Socket&&) {}, nullptr);
    TestClient refused("w-refused", loop, nullptr);
    std::thread::id connectedOn;
    // Notes the thread on which connected() runs, then stores the socket as usual.
    struct Recording : TestClient {
        using TestClient::TestClient;
        void connected(Socket&& socket) override {
            *where = std::this_thread::get_id();
            TestClient::connected(std::move(socket));
        }
        std::thread::id* where = nullptr;
    } recording("w-ok", loop, nullptr);
    // Set before the worker starts, so the pointer is in place for any connection.
    recording.where = &connectedOn;
    std::thread worker([&] {
        refused.connect("socket:" + dir.file("nobody-listens"));
        recording.connect("socket:" + path);
    });
    // The refusal's two log lines may follow the deadline being set.
    ASSERT_TRUE(runUntil([&] {
        return refused.getDeadline() != 0 && !recording.sockets.empty() &&
               log.threadsOf("[w-refused]").size() >= 2;
    })) << log.all();
    worker.join();
    // This thread runs the loop inside runUntil, so its id is the loop thread's.
    EXPECT_EQ(connectedOn, std::this_thread::get_id());
    auto lines = log.threadsOf("[w-refused]");
    ASSERT_EQ(lines.size(), 2u) << log.all();  // refused, reconnecting
    for (auto& t : lines) EXPECT_EQ(t, std::this_thread::get_id());
}

// Every pass resolved on the loop thread: a slow resolver froze every
// connection of the process for its whole time-out.
TEST_F(SocketClientTest, SlowResolverDoesNotHoldUpTheLoop) {
    ListenSocket listener("127.0.0.1", "0");
    listener.listen(
        loop, [](Socket&&) {}, nullptr);
    std::string port = std::to_string(sockettest::boundPort(listener.getDescriptors()[0]));
    // Declared before the clients and so destroyed after them.
    Gate gate(loop);
    TestClient slow("slow", loop, nullptr);
    slow.setResolver(gate.resolver());
    TestClient quick("quick", loop, nullptr);
    // The quick client has a name to resolve too, so the test also shows that one pending
    // resolution does not block another.
    quick.setResolver(loopbackResolver);
    ASSERT_TRUE(slow.connect("slow.test:" + port));
    ASSERT_TRUE(runUntil([&] { return gate.calls == 1; }));
    // The loop serves the other client while the first one's name is pending.
    ASSERT_TRUE(quick.connect("quick.test:" + port));
    ASSERT_TRUE(runUntil([&] { return !quick.sockets.empty(); }, qvtest::kReadyWait));
    EXPECT_TRUE(slow.sockets.empty());
    EXPECT_NE(gate.thread, std::this_thread::get_id());
    gate.release();
    ASSERT_TRUE(runUntil([&] { return !slow.sockets.empty(); }));
    EXPECT_EQ(slow.sockets[0]->getPeerPort(), port);
    // A slow answer is no failed attempt, so no retry was scheduled meanwhile.
    EXPECT_FALSE(log.has("[slow] client reconnecting")) << log.all();
}

// A pass that starts while an older one still resolves, and a client that goes
// while resolving: the late answers are freed and nothing connects twice.
TEST_F(SocketClientTest, LateResolverAnswersAreDiscarded) {
    std::string path = dir.file("s.sock");
    ListenSocket listener(path, 0, "", "");
    listener.listen(
        loop, [](Socket&&) {}, nullptr);
    std::promise<void> resolverGone;
    auto future = resolverGone.get_future();
    // Fulfils the promise when the last copy of the resolver that holds it is destroyed, which
    // shows that no resolution is still using the gate.
    struct Sentinel {
        std::promise<void>* gone;
        ~Sentinel() { gone->set_value(); }
    };
    // Braces are needed for this aggregate; make_shared initialises with parentheses, which
    // aggregates accept only from C++20 on.
    std::shared_ptr<Sentinel> sentinel(new Sentinel{&resolverGone});
    Gate gate(loop);
    {
        auto resolver = gate.resolver();
        auto c = std::make_unique<TestClient>("late", loop, nullptr);
        c->setResolver([resolver, sentinel](const std::string& h, const std::string& p, addrinfo** out) {
            return resolver(h, p, out);
        });
        // Drops the test's own reference, so that only copies of the resolver keep the sentinel
        // alive.
        sentinel.reset();
        c->connect("late.test:1");
        ASSERT_TRUE(runUntil([&] { return gate.calls == 1; }));
        // A newer pass overtakes the blocked one. A UNIX address needs no resolver, which is why
        // the count is 2 only after the next connect.
        c->connect("socket:" + path);
        ASSERT_TRUE(runUntil([&] { return !c->sockets.empty(); }));
        c->connect("late.test:2");
        ASSERT_TRUE(runUntil([&] { return gate.calls == 2; }));
        // The client goes while both resolutions are still waiting at the gate.
        c.reset();
    }
    gate.release();
    // Must be awaited before the test returns, because the resolver calls use the gate on this
    // stack.
    ASSERT_EQ(future.wait_for(std::chrono::duration<double>(qvtest::kReadyWait)), std::future_status::ready);
    // Gives the loop one more turn, so that anything a late answer left there would show in the
    // log.
    runOnce();
    EXPECT_FALSE(log.has("[late] Failed")) << log.all();
    EXPECT_FALSE(log.has("[late] client reconnecting")) << log.all();
}

}  // namespace
