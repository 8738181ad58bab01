#include "client/ClientChild.h"
#include "client/link/ServerLink.h"
#include "client/local/CliHandler.h"
#include "client/local/LocalBudget.h"
#include "client/local/QvcpServiceAuth.h"
#include "client/local/QvcpServiceRouter.h"
#include "client/local/ServiceSocket.h"

#include "ClientTestSupport.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"
#include "Util/Util.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Verdict = QvcpServiceAuth::Verdict;

TEST(ServiceSocketRules, PeerUserTable) {
    struct Case {
        const char* service;
        uid_t peer;
        Verdict expected;
    };
    const uid_t product = 990;
    const Case cases[] = {
        {"cli", 0, Verdict::ACCEPT},
        {"cli", 1000, Verdict::ACCEPT},
        {"cli", product, Verdict::ACCEPT},
        {"backup", 0, Verdict::ACCEPT},
        {"backup", 1000, Verdict::NEEDS_ROOT},
        {"backup", product, Verdict::NEEDS_ROOT},
        {"policy", product, Verdict::ACCEPT},
        {"policy", 0, Verdict::NEEDS_PRODUCT_USER},
        {"policy", 1000, Verdict::NEEDS_PRODUCT_USER},
        {"Backup", 0, Verdict::UNKNOWN},
        {"", 0, Verdict::UNKNOWN},
        {"backup.x", 0, Verdict::UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvcpServiceAuth::check(c.service, c.peer, product), c.expected)
            << c.service << " " << c.peer;
}

// Local connections over socket pairs, made by the service socket's accept
// handler; queued handlers (the authentication) wait in `queued` until the
// test runs them on a thread of its own, as the job queue would.
class ServiceSocketTest : public qvcptest::QvcpLoopTest {
protected:
    struct LocalPeer {
        ServiceConnection* conn = nullptr;
        int fd = -1;
        std::unique_ptr<qvcptest::PeerReader> reader;
    };

    ServiceSocketTest() : router([this](QvcpRequest& r) { queued.push_back(&r); }, nullptr), manager(&loop) {
        // "policy" is accepted from the user running the tests.
        EXPECT_TRUE(clienttest::loadConfig(dir, "user = " + Util::getpwuid(getuid()) + "\n"));
        router.addAuthType("service", true,
                           [](QvcpRequest& r, json& data) { QvcpServiceAuth::authHandler(r, data); });
        router.addCmd("cli.echo", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                          r.answer(QvcpPacket(r, json::object(), ".status"));
                      }));
        router.addCmd("policy.get.status", false,
                      QvcpConnection::JsonHandler([this](QvcpRequest&, json&) { ++routed; }));
        // The worker's command table, with a command the panel would answer.
        router.addCmd("cli.execute", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json& data) {
                          CliHandler::router()(r, data);
                      }));
        // The same on a job thread, as the worker runs it.
        router.addCmd("cli.queued", true, QvcpConnection::JsonHandler([](QvcpRequest& r, json& data) {
                          CliHandler::router()(r, data);
                      }));
        CliHandler::router().addCommand(
            "async.test",
            [](const std::string&, const std::vector<std::string>&, const QvcpRequest&) { return json(); },
            "", "", CliCmdRouter::Answer::BY_SERVER);
        CliHandler::router().setFailureCb(&ServiceSocket::commandFailed);
        CliHandler::router().setTimeoutCb(&ServiceSocket::commandTimedOut);
    }
    ~ServiceSocketTest() override {
        for (auto& p : peers)
            if (p.fd >= 0) close(p.fd);
        // The entries' timers run on this test's loop.
        CliHandler::router().dropAll();
        CliHandler::router().setLimits(CliCmdRouter::Limits());
        ServiceSocket::setLimits(ServiceSocketLimits());
        ServiceSocket::setRefusalClock(nullptr);
        ServerLink::setConnected("policy", false);
    }

    // A peer of user uid: a socket pair's credentials are those of the
    // thread that made it, so one thread takes uid as its effective user.
    LocalPeer& connect(uid_t uid = getuid()) {
        int fds[2] = {-1, -1};
        std::thread maker([&] {
            if (uid != geteuid() && syscall(SYS_setresuid, -1, uid, -1) != 0) return;
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        });
        maker.join();
        EXPECT_GE(fds[0], 0) << "no pair as uid " << uid;
        LocalPeer& p = peers.emplace_back();
        p.fd = fds[1];
        p.reader = std::make_unique<qvcptest::PeerReader>(fds[1]);
        p.conn =
            ServiceSocket::accept(manager, router, Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        return p;
    }
    void write(LocalPeer& p, const std::string& bytes) {
        ASSERT_EQ(::write(p.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Runs every queued request on one other thread.
    void runQueued() {
        std::vector<QvcpRequest*> batch;
        batch.swap(queued);
        std::thread worker([&batch] {
            for (QvcpRequest* r : batch) QvcpRouter::execJobqueue(*r);
        });
        worker.join();
    }
    bool answered(LocalPeer& p, const std::string& cmd) {
        qvcptest::Packet packet;
        bool got = false;
        runUntil([&] { return got = got || p.reader->take(packet); });
        return got && packet.cmd == cmd;
    }
    // Authenticates p as service on a worker thread.
    bool authenticate(LocalPeer& p, const std::string& service) {
        write(p, qvcptest::wire("auth", json{{"service", service}}.dump()));
        runUntil([&] { return !queued.empty(); });
        runQueued();
        return answered(p, "auth_ok");
    }
    bool connected(const std::string& service) {
        auto names = ServerLink::connectedServices();
        return std::find(names.begin(), names.end(), service) != names.end();
    }

    qvtest::TempDir dir;
    std::vector<QvcpRequest*> queued;
    int routed = 0;
    QvcpServiceRouter router;
    ConnectionManager manager;
    // A list: the references connect() hands out stay valid.
    std::list<LocalPeer> peers;
};

TEST_F(ServiceSocketTest, PrefixRuleRefusesOtherServicesCommands) {
    LocalPeer& p = connect();
    QvcpRequest unauthenticated(p.conn);
    unauthenticated.setCmd("policy.get.status");
    EXPECT_THROW(
        {
            try {
                router.route(unauthenticated);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "QVCP session not authenticated: policy.get.status");
                throw;
            }
        },
        std::runtime_error);

    ASSERT_TRUE(authenticate(p, "policy"));
    for (const char* cmd : {"backup.status", "policy", "policyx.get", "cli.echo"}) {
        QvcpRequest r(p.conn);
        r.setCmd(cmd);
        try {
            router.route(r);
            ADD_FAILURE() << cmd << " was routed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "QVCP command '" + std::string(cmd) + "' not allowed for service 'policy'");
        }
    }
    write(p, qvcptest::wire("policy.get.status", "{}"));
    EXPECT_TRUE(runUntil([&] { return routed == 1; }));
}

TEST_F(ServiceSocketTest, SendToServiceReachesThePolicyConnectionOr503) {
    try {
        ClientChild::sendToService("policy", QvcpPacket("policy.get", json::object(), 1));
        ADD_FAILURE() << "sent without a connection";
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), Qvcp::STATUS_SERVICE_UNAVAILABLE);
        EXPECT_STREQ(e.what(), "Cannot send message to service policy (not connected)");
    }
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "policy"));
    EXPECT_TRUE(connected("policy"));
    ClientChild::sendToService("policy", QvcpPacket("policy.get", json::object(), 1));
    EXPECT_TRUE(answered(p, "policy.get"));
}

// The older connection is shut down on the loop thread although the newer
// one authenticated on a worker; when it then closes, the service stays
// marked connected for its successor.
TEST_F(ServiceSocketTest, ReplacedConnectionClosingLeavesSuccessorConnected) {
    LocalPeer& first = connect();
    ASSERT_TRUE(authenticate(first, "policy"));
    LocalPeer& second = connect();
    ASSERT_TRUE(authenticate(second, "policy"));
    EXPECT_EQ(log.matching("Removing existing QvcpService connection 'policy'").size(), 1u);
    EXPECT_TRUE(runUntil([&] { return first.reader->eof(); }));
    close(first.fd);
    first.fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 1; }));
    EXPECT_TRUE(connected("policy"));
    EXPECT_EQ(QvcpSession::registered("policy"), second.conn);

    close(second.fd);
    second.fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
    EXPECT_FALSE(connected("policy"));
    EXPECT_EQ(QvcpSession::registered("policy"), nullptr);
}

// The connection ends on the worker thread that finishes its last request.
TEST_F(ServiceSocketTest, CloseWhileAuthenticationWaitsEndsOnTheWorker) {
    LocalPeer& p = connect();
    write(p, qvcptest::wire("auth", R"({"service":"policy"})"));
    runUntil([&] { return !queued.empty(); });
    close(p.fd);
    p.fd = -1;
    // The close aborts the waiting request.
    EXPECT_TRUE(runUntil([&] { return queued[0]->isAborted(); }));
    runQueued();
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
    EXPECT_FALSE(connected("policy"));
}

TEST_F(ServiceSocketTest, TooManyWaitingAuthRequestsCloseWithOneLogLine) {
    ServiceSocketLimits limits;
    limits.maxPendingAuth = 2;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect();
    std::string flood;
    for (int i = 0; i < 5; ++i) flood += qvcptest::wire("auth", R"({"service":"backup"})");
    write(p, flood);
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    // The others waited behind the first for its answer.
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(log.matching("more than 2 authentication requests waiting").size(), 1u);
    runQueued();
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
}

// Commands written right behind "auth", in the same write, wait for its
// answer and are then routed in order; none is taken for a second
// authentication (which, lacking "service", closed the connection).
TEST_F(ServiceSocketTest, PacketsBehindAuthAreRoutedOnceItIsAnswered) {
    LocalPeer& p = connect();
    std::string burst = qvcptest::wire("auth", R"({"service":"cli"})");
    for (int i = 0; i < 15; ++i) burst += qvcptest::wire("cli.echo", "{}", uint32_t(i + 1));
    write(p, burst);
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    EXPECT_EQ(queued.size(), 1u);
    runQueued();
    ASSERT_TRUE(answered(p, "auth_ok"));
    for (uint32_t task = 1; task <= 15; ++task) {
        qvcptest::Packet packet;
        ASSERT_TRUE(runUntil([&] { return p.reader->take(packet); })) << task;
        EXPECT_EQ(packet.cmd, "cli.echo.status");
        EXPECT_EQ(packet.task, task);
    }
    EXPECT_FALSE(p.reader->eof());
    EXPECT_TRUE(log.matching("QvcpServiceAuth failed").empty());
}

// Packets behind "auth" past the held bound ended the connection without an
// answer (a root client pipelining 70 commands got none): now they stay
// unread until the answer has released the held ones, and each is answered.
// Behind a refused authentication they are all dropped with the connection,
// which still ends.
TEST_F(ServiceSocketTest, PacketsPastTheHeldBoundWaitUnreadForTheAuthAnswer) {
    ServiceSocketLimits limits;
    limits.maxHeldPackets = 3;
    ServiceSocket::setLimits(limits);
    struct Case {
        const char* service;
        bool accepted;
    };
    for (const Case& c : {Case{"cli", true}, Case{"mail", false}}) {
        SCOPED_TRACE(c.service);
        LocalPeer& p = connect();
        std::string burst = qvcptest::wire("auth", json{{"service", c.service}}.dump());
        const uint32_t kPackets = 10;
        for (uint32_t i = 0; i < kPackets; ++i) burst += qvcptest::wire("cli.echo", "{}", i + 1);
        write(p, burst);
        ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
        // The answer is held back: the connection waits, open, with its
        // packets past the bound unread.
        EXPECT_FALSE(runUntil([&] { return p.reader->eof(); }, 0.3));
        runQueued();
        if (c.accepted) {
            ASSERT_TRUE(answered(p, "auth_ok"));
            for (uint32_t task = 1; task <= kPackets; ++task) {
                qvcptest::Packet packet;
                bool got = false;
                ASSERT_TRUE(runUntil([&] { return got = got || p.reader->take(packet); })) << task;
                EXPECT_EQ(packet.cmd, "cli.echo.status");
                EXPECT_EQ(packet.task, task);
            }
            EXPECT_FALSE(p.reader->eof());
        } else {
            EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
            qvcptest::Packet packet;
            EXPECT_FALSE(p.reader->take(packet)) << packet.cmd;
        }
        queued.clear();
    }
    EXPECT_TRUE(log.matching("packets waiting for the authentication").empty()) << log.all();
    EXPECT_FALSE(log.matching("unknown/unsupported service 'mail'").empty());
}

TEST_F(ServiceSocketTest, PacketOverTheLimitAfterAuthCloses) {
    ServiceSocketLimits limits;
    limits.maxPacketSize = 1000;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, qvcptest::wire("cli.echo", "\"" + std::string(998, 'x') + "\""));
    EXPECT_TRUE(answered(p, "cli.echo.status"));
    write(p, qvcptest::wire("cli.echo", "\"" + std::string(999, 'x') + "\""));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(log.matching("Packet too large (command 8 bytes, data 1001 bytes)").size(), 1u);
}

// Ordinary users for the tests (connections only need their ids); each test
// takes its own, as like refusals of one user are logged once in a while.
uid_t freshUsers(unsigned count) {
    static uid_t next = 60001;
    next += count;
    return next - count;
}

std::string partial(const std::string& packet, size_t bytes) {
    return packet.substr(0, bytes);
}

class ServiceSocketBoundsTest : public ServiceSocketTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make peers of other users";
    }
    bool refusedAsBudget(LocalPeer& p) {
        return runUntil([&] { return p.reader->eof(); });
    }
};

// Many connections of one user, each announcing a packet near the bound and
// sending it slowly, stay within the user's budget; another user and root
// are not affected, and a closed connection gives its share back.
TEST_F(ServiceSocketBoundsTest, ConnectionsOfOneUserNearThePacketBoundStayWithinItsBudget) {
    const uid_t kUser = freshUsers(2), kOtherUser = kUser + 1;
    ServiceSocketLimits limits;
    limits.userBudget = 4u << 20;
    ServiceSocket::setLimits(limits);
    const std::string big = qvcptest::wire(
        "cli.echo", json{{"input", {"list.test", std::string(limits.cliMaxPacketSize - 40, 'x')}}}.dump());
    // Each costs its text plus the tree it would parse into: three fit.
    const size_t cost = (big.size() - 16) + (big.size() - 16 - 8) * ServiceSocketLimits::PARSE_COST;
    std::vector<LocalPeer*> held;
    for (int i = 0; i < 4; ++i) {
        LocalPeer& p = connect(kUser);
        ASSERT_NE(p.conn, nullptr);
        ASSERT_TRUE(authenticate(p, "cli"));
        write(p, partial(big, 1000));
        held.push_back(&p);
    }
    EXPECT_TRUE(refusedAsBudget(*held[3]));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(held[i]->reader->eof());
    EXPECT_EQ(ServiceSocket::budget()->held(kUser), 3 * cost);
    EXPECT_LE(ServiceSocket::budget()->held(kUser), limits.userBudget);
    EXPECT_EQ(log.matching("would pass the memory budget of local users").size(), 1u) << log.all();

    LocalPeer& other = connect(kOtherUser);
    ASSERT_TRUE(authenticate(other, "cli"));
    write(other, partial(big, 1000));
    LocalPeer& root = connect(0);
    ASSERT_TRUE(authenticate(root, "cli"));
    write(root, partial(big, 1000));
    runUntil([&] { return ServiceSocket::budget()->held(kOtherUser) == cost; });
    EXPECT_FALSE(other.reader->eof());
    EXPECT_FALSE(root.reader->eof());

    close(held[0]->fd);
    held[0]->fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::budget()->held(kUser) == 2 * cost; }));
    LocalPeer& again = connect(kUser);
    ASSERT_TRUE(authenticate(again, "cli"));
    write(again, big);
    EXPECT_TRUE(answered(again, "cli.echo.status"));
}

// The answers a user leaves unread count against its budget too.
TEST_F(ServiceSocketBoundsTest, UnreadAnswersCountAgainstTheBudget) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.userBudget = 1u << 20;
    ServiceSocket::setLimits(limits);
    router.addCmd("cli.big", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                      r.answer(QvcpPacket(r, json(std::string(2u << 20, 'a')), ".status"));
                  }));
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, qvcptest::wire("cli.big", "{}"));
    // The answer sits unread; the next packet finds no room.
    write(p, qvcptest::wire("cli.big", "{}"));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(log.matching("would pass the memory budget of local users").size(), 1u) << log.all();
}

TEST_F(ServiceSocketBoundsTest, CliPacketsHaveTheirOwnSmallBound) {
    ServiceSocketLimits limits;
    limits.cliMaxPacketSize = 1000;
    ServiceSocket::setLimits(limits);
    router.addCmd("policy.big", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                      r.answer(QvcpPacket(r, json::object(), ".status"));
                  }));
    LocalPeer& cli = connect(0);
    ASSERT_TRUE(authenticate(cli, "cli"));
    write(cli, qvcptest::wire("cli.echo", "\"" + std::string(998, 'x') + "\""));
    EXPECT_TRUE(answered(cli, "cli.echo.status"));
    // The policy service keeps the larger bound.
    LocalPeer& policy = connect();
    ASSERT_TRUE(authenticate(policy, "policy"));
    write(policy, qvcptest::wire("policy.big", "\"" + std::string(50000, 'x') + "\""));
    EXPECT_TRUE(answered(policy, "policy.big.status"));
    write(cli, qvcptest::wire("cli.echo", "\"" + std::string(999, 'x') + "\""));
    EXPECT_TRUE(runUntil([&] { return cli.reader->eof(); }));
    EXPECT_EQ(log.matching("packet too large for its service (command 8 bytes, data 1001 bytes)").size(), 1u)
        << log.all();
}

// Fifty users holding idle connections: they get the ordinary share of the
// descriptors, root's command line still gets in, and an idle connection of
// an ordinary user is closed while root's stays.
TEST_F(ServiceSocketBoundsTest, ManyUsersNeitherLockRootOutNorStayForever) {
    const uid_t kUser = freshUsers(50);
    ServiceSocketLimits limits;
    limits.descriptorLimit = 200;  // 128 kept back, 16 of the rest for root
    limits.maxPerUser = 2;
    limits.idleTimeout = 1;  // the authentication's answer comes within it
    ServiceSocket::setLimits(limits);
    // The crowd's refusals use up the log's lines for all users in this
    // interval; the idle line below is looked for in the next one.
    auto now = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([&now] { return now; });
    std::vector<LocalPeer*> crowd;
    size_t admitted = 0;
    for (uid_t uid = kUser; uid < kUser + 50; ++uid)
        for (int i = 0; i < 2; ++i) {
            LocalPeer& p = connect(uid);
            if (p.conn) {
                ++admitted;
                crowd.push_back(&p);
            }
        }
    EXPECT_EQ(admitted, 56u);
    LocalPeer& idle = *crowd[0];
    ASSERT_TRUE(authenticate(idle, "cli"));
    EXPECT_GE(log.matching("descriptors are kept for the server link").size(), 1u);
    std::vector<LocalPeer*> roots;
    for (int i = 0; i < 16; ++i) roots.push_back(&connect(0));
    for (LocalPeer* r : roots) EXPECT_NE(r->conn, nullptr);
    EXPECT_EQ(connect(0).conn, nullptr);
    ASSERT_TRUE(authenticate(*roots[0], "cli"));
    now += std::chrono::seconds(10);
    EXPECT_TRUE(runUntil([&] { return idle.reader->eof(); }));
    EXPECT_EQ(log.matching("idle for 1 s").size(), 1u) << log.all();
    write(*roots[0], qvcptest::wire("cli.echo", "{}"));
    EXPECT_TRUE(answered(*roots[0], "cli.echo.status"));
}

// An authentication request read in time meets the deadline, however long
// the workers take to handle it; a silent connection does not. The request
// is read in the loop's first turn after the accept: a second leaves room
// for a loaded machine.
TEST_F(ServiceSocketBoundsTest, AuthenticationDeadlineCountsFromTheRequestRead) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.authTimeout = 1;
    ServiceSocket::setLimits(limits);
    LocalPeer& asking = connect(kUser);
    LocalPeer& silent = connect(kUser);
    write(asking, qvcptest::wire("auth", R"({"service":"cli"})"));
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    EXPECT_TRUE(runUntil([&] { return silent.reader->eof(); }));
    EXPECT_EQ(log.matching("not authenticated within 1 s").size(), 1u);
    EXPECT_FALSE(asking.reader->eof());
    runQueued();
    EXPECT_TRUE(answered(asking, "auth_ok"));
}

// The login's bytes came in time, but the loop, held up by others' floods,
// turned only after the deadline: its timer runs before the read in that
// turn, and closed the connection with the login waiting unread.
TEST_F(ServiceSocketBoundsTest, LoginSentInTimeIsAnsweredWhenTheLoopComesPastTheDeadline) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.authTimeout = 0.3;
    ServiceSocket::setLimits(limits);
    LocalPeer& late = connect(kUser);
    LocalPeer& silent = connect(kUser);
    write(late, qvcptest::wire("auth", R"({"service":"cli"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(runUntil([&] { return !queued.empty() || late.reader->eof(); }));
    ASSERT_FALSE(late.reader->eof()) << log.all();
    runQueued();
    EXPECT_TRUE(answered(late, "auth_ok"));
    // Silence still meets the deadline.
    EXPECT_TRUE(runUntil([&] { return silent.reader->eof(); }));
    EXPECT_EQ(log.matching("not authenticated within").size(), 1u) << log.all();
}

// Logins sent in time waited in their connections' buffers for their
// user's turn while the loop served the user's other connections: the
// deadline looked only at the kernel's queue and closed them. Bytes that
// came in time count as in time wherever they wait.
TEST_F(ServiceSocketBoundsTest, LoginsWaitingInTheirBuffersForTheUsersTurnMeetTheDeadline) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.authTimeout = 0.3;
    limits.userTurnPackets = 1;
    ServiceSocket::setLimits(limits);
    constexpr size_t kConnections = 8;
    std::vector<LocalPeer*> logins;
    for (size_t i = 0; i < kConnections; ++i) logins.push_back(&connect(kUser));
    for (LocalPeer* p : logins) write(*p, qvcptest::wire("auth", R"({"service":"cli"})"));
    // One login takes the user's packet of this turn; the others were read
    // from the kernel and wait in their buffers for later turns.
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    ASSERT_LT(queued.size(), kConnections);
    // The loop comes back only after the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(runUntil([&] {
        return queued.size() == kConnections || !log.matching("not authenticated").empty();
    })) << log.all();
    EXPECT_TRUE(log.matching("not authenticated").empty()) << log.all();
    runQueued();
    for (LocalPeer* p : logins) EXPECT_TRUE(answered(*p, "auth_ok"));
}

// A connection closed for the memory budget went on being parsed while its
// close waited for the answer its peer left unread: the refused packet was
// refused again at each read, and what followed was taken for bad packets.
// Once closed, nothing more of the stream is read or logged.
TEST_F(ServiceSocketBoundsTest, ConnectionClosedForTheBudgetIsNeverParsedAgain) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.userBudget = 1u << 20;
    ServiceSocket::setLimits(limits);
    auto now = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([&now] { return now; });
    router.addCmd("cli.big", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                      r.answer(QvcpPacket(r, json(std::string(2u << 20, 'a')), ".status"));
                  }));
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    // The answer sits unread (the reader is not asked again until the end).
    write(p, qvcptest::wire("cli.big", "{}"));
    write(p, qvcptest::wire("cli.big", "{}"));
    ASSERT_TRUE(runUntil([&] { return !log.matching("would pass the memory budget").empty(); })) << log.all();
    std::string badVersion = qvcptest::wire("cli.echo", "{}");
    badVersion[0] = char(2 << 3);
    for (int round = 0; round < 3; ++round) {
        // Past the refusal log's interval: a repeat would be logged again.
        now += std::chrono::seconds(11);
        write(p, qvcptest::wire("cli.big", "{}") + qvcptest::wire("cli.echo", "{}") + badVersion);
        runUntil([] { return false; }, 0.2);
    }
    EXPECT_EQ(log.matching("memory budget").size(), 1u) << log.all();
    EXPECT_TRUE(log.matching("Unsupported Qvcp version").empty()) << log.all();
    EXPECT_TRUE(log.matching("packet too large").empty()) << log.all();
}

// Eight users' floods of small packets were all read in each turn of the
// loop they share with every local user, so that turns grew to a third of
// a second and another user's login and "help" waited seconds: a user now
// begins its share of packets in a turn and the rest in later turns, and a
// quiet user's packet is read in the first turn after it came.
TEST_F(ServiceSocketBoundsTest, EachUserBeginsOnlyItsShareOfPacketsInATurnOfTheLoop) {
    const uid_t kFlooder = freshUsers(2), kQuiet = kFlooder + 1;
    constexpr size_t kShare = 8, kConnections = 8, kPackets = 300;
    ServiceSocketLimits limits;
    limits.userTurnPackets = kShare;
    ServiceSocket::setLimits(limits);
    // Packets begun per user and turn (these are complete within their
    // turn: each is far smaller than a read).
    std::map<std::pair<uid_t, uint64_t>, size_t> begun;
    router.addCmd("cli.mark", false, QvcpConnection::JsonHandler([&](QvcpRequest& r, json&) {
                      ++begun[{r.getPeerUid(), loop.turn()}];
                      r.answer(QvcpPacket(r, json::object(), ".status"));
                  }));
    std::vector<LocalPeer*> floods;
    for (size_t i = 0; i < kConnections; ++i) {
        floods.push_back(&connect(kFlooder));
        ASSERT_TRUE(authenticate(*floods.back(), "cli"));
    }
    LocalPeer& quiet = connect(kQuiet);
    ASSERT_TRUE(authenticate(quiet, "cli"));
    // More than a read buffer on each connection: a connection that waits
    // for its turn with a full buffer is not taken for one that sent garbage.
    std::string flood;
    for (size_t i = 0; i < kPackets; ++i) flood += qvcptest::wire("cli.mark", "{}", uint32_t(i + 1));
    ASSERT_GT(flood.size(), size_t(Socket::BUFFER_SIZE));
    for (LocalPeer* p : floods) write(*p, flood);
    for (int i = 0; i < 3; ++i) loop.run();
    write(quiet, qvcptest::wire("cli.mark", "{}", 1));
    const uint64_t sent = loop.turn();
    ASSERT_TRUE(answered(quiet, "cli.mark.status"));
    uint64_t quietTurn = 0;
    size_t floodBegun = 0;
    for (auto& [key, count] : begun) {
        if (key.first == kQuiet) quietTurn = key.second;
        if (key.first == kFlooder) floodBegun += count;
    }
    EXPECT_EQ(quietTurn, sent + 1);
    EXPECT_LT(floodBegun, kConnections * kPackets);
    // Every flooded packet is read and answered in the end, none dropped.
    size_t answers = 0;
    ASSERT_TRUE(runUntil([&] {
        qvcptest::Packet packet;
        for (LocalPeer* p : floods)
            while (p->reader->take(packet)) ++answers;
        return answers == kConnections * kPackets;
    })) << answers;
    for (auto& [key, count] : begun)
        EXPECT_LE(count, kShare) << "uid " << key.first << ", turn " << key.second;
    for (LocalPeer* p : floods) EXPECT_FALSE(p->reader->eof());
    EXPECT_TRUE(log.matching("Closing local QVCP connection").empty()) << log.all();
}

// A request that never got its answer (a binary "auth" once) kept its
// connection open for ever: the deadline stopped applying while it waited.
TEST_F(ServiceSocketBoundsTest, RequestWaitingTooLongForItsAnswerIsClosedAllTheSame) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.authTimeout = 0.5;
    limits.authAnswerTimeout = 0.5;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect(kUser);
    write(p, qvcptest::wire("auth", R"({"service":"cli"})"));
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    // No worker takes it.
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(log.matching("not authenticated within 1 s").size(), 1u) << log.all();
    // The late worker finds it closed; nothing stays behind.
    runQueued();
    close(p.fd);
    p.fd = -1;
    EXPECT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
}

// A command name holding a line break shows escaped, on one line; like
// refusals of one user are logged once; a few refusals close the connection.
TEST_F(ServiceSocketBoundsTest, RefusedCommandsAreLoggedEscapedAndCloseTheConnection) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.maxRefusedCommands = 3;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    const std::string forged = "cli.x\n2026-01-01 [EMERG] forged";
    write(p, qvcptest::wire(forged, "{}") + qvcptest::wire("policy.get.status", "{}") +
                 qvcptest::wire(forged, "{}") + qvcptest::wire("cli.echo", "{}"));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    qvcptest::Packet packet;
    EXPECT_FALSE(p.reader->take(packet)) << "answered " << packet.cmd;
    EXPECT_EQ(log.matching("[EMERG] forged").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("Refused local QVCP command (uid=" + std::to_string(kUser) + ", pid=").size(), 1u)
        << log.all();
    EXPECT_EQ(log.matching("Command not found: cli.x\\x0a2026-01-01 [EMERG] forged").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("3 commands refused").size(), 1u) << log.all();
    for (const auto& line : log.matching("forged")) EXPECT_EQ(line.msg.find('\n'), std::string::npos);
}

std::string execute(const json& payload, uint32_t task) {
    return qvcptest::wire("cli.execute", payload.dump(), task);
}

// One user flooding never-answered commands: each connection and the user
// keep a bounded number waiting (root the connection's bound only), the rest
// is refused at once and counts toward the connection's refusals.
TEST_F(ServiceSocketBoundsTest, WaitingCommandsAreBoundedPerConnectionAndUser) {
    const uid_t kUser = freshUsers(1);
    CliCmdRouter::Limits cli;
    cli.perConnection = 3;
    cli.perUser = 4;
    CliHandler::router().setLimits(cli);
    const json wait = {{"input", {"async.test"}}, {"timeout", 600}};
    auto answers = [&](LocalPeer& p, size_t count) {
        std::vector<json> got;
        runUntil([&] {
            qvcptest::Packet packet;
            while (p.reader->take(packet)) got.push_back(packet.parsed());
            return got.size() >= count;
        });
        return got;
    };
    LocalPeer& first = connect(kUser);
    ASSERT_TRUE(authenticate(first, "cli"));
    write(first, execute(wait, 1) + execute(wait, 2) + execute(wait, 3) + execute(wait, 4));
    const json refusal = {{"success", false}, {"detail", "Too many commands waiting for an answer"}};
    EXPECT_EQ(answers(first, 1), std::vector<json>{refusal});
    LocalPeer& second = connect(kUser);
    ASSERT_TRUE(authenticate(second, "cli"));
    write(second, execute(wait, 1) + execute(wait, 2));
    EXPECT_EQ(answers(second, 1), std::vector<json>{refusal});
    EXPECT_EQ(CliHandler::router().pendingCount(), 4u);

    LocalPeer& root = connect(0);
    ASSERT_TRUE(authenticate(root, "cli"));
    write(root, execute(wait, 1) + execute(wait, 2) + execute(wait, 3) + execute(wait, 4));
    EXPECT_EQ(answers(root, 1), std::vector<json>{refusal});
    EXPECT_EQ(CliHandler::router().pendingCount(), 7u);

    // The refusals counted: the flood ends with its connection.
    ServiceSocketLimits limits;
    limits.maxRefusedCommands = 3;
    ServiceSocket::setLimits(limits);
    write(first, execute(wait, 5) + execute(wait, 6) + execute(wait, 7));
    EXPECT_TRUE(runUntil([&] { return first.reader->eof(); }));
    // Closing does not make room: the forwarded commands still wait on the
    // panel, and a new connection of the user would only forward more.
    LocalPeer& third = connect(kUser);
    ASSERT_TRUE(authenticate(third, "cli"));
    write(third, execute(wait, 1));
    EXPECT_EQ(answers(third, 1), std::vector<json>{refusal});
    EXPECT_EQ(CliHandler::router().pendingCount(), 7u);
}

// Payload errors were logged at ERR once per packet, packets that are no JSON
// at WARNING, and neither counted toward the refusals.
TEST_F(ServiceSocketBoundsTest, FailedCommandsCountAndAreLoggedOnceInAWhile) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.maxRefusedCommands = 5;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, execute({{"input", {"async.test"}}, {"timeout", "x"}}, 1) +
                 execute({{"input", json::array()}}, 2) + qvcptest::wire("cli.execute", "{not json", 3) +
                 execute({{"input", {"test", 5}}}, 4) + execute({{"input", {"nope"}}}, 5) +
                 execute({{"input", {"async.test"}}, {"timeout", 1}}, 6));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(CliHandler::router().pendingCount(), 0u);
    const auto errors = log.matching("CLI error: ");
    ASSERT_EQ(errors.size(), 1u) << log.all();
    EXPECT_EQ(errors[0].level, Log::ERR);
    EXPECT_EQ(log.matching("5 commands refused").size(), 1u) << log.all();
    // The data that is no JSON failed on its way to the handler: through
    // the refusal log (here held back as a like failure), no trace, no more
    // than a warning.
    const auto parse = log.matching("QVCP exception");
    EXPECT_LE(parse.size(), 1u) << log.all();
    for (const auto& line : parse) EXPECT_EQ(line.level, Log::WARNING);
}

// A pending command of "timeout" 1e9 kept its connection for ever.
TEST_F(ServiceSocketBoundsTest, IdleDeadlineAppliesOnceTheClampedWaitHasPassed) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.idleTimeout = 1;
    ServiceSocket::setLimits(limits);
    CliCmdRouter::Limits cli;
    cli.longestWait = 1.5;
    CliHandler::router().setLimits(cli);
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, execute({{"input", {"async.test"}}, {"timeout", 1e9}}, 1));
    EXPECT_TRUE(answered(p, "cli.execute.status"));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }, qvtest::kReadyWait));
    EXPECT_EQ(log.matching("idle for 1 s").size(), 1u) << log.all();
}

// A byte of a large packet now and then kept the connection from being idle
// while the packet held its share of the budget.
TEST_F(ServiceSocketBoundsTest, TrickledPacketIsClosedForLackOfProgress) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.readProgressInterval = 1;
    limits.minReadProgress = 1000;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    const std::string big = execute({{"input", {"list.test", std::string(60000, 'x')}}}, 1);
    write(p, big.substr(0, 100));
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::budget()->held(kUser) > 0; }));
    size_t sent = 100;
    auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(runUntil(
        [&] {
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200) &&
                !p.reader->eof()) {
                last = std::chrono::steady_clock::now();
                if (::write(p.fd, big.data() + sent, 1) == 1) ++sent;
            }
            return p.reader->eof();
        },
        qvtest::kReadyWait));
    EXPECT_EQ(log.matching("a packet grew by ").size(), 1u) << log.all();
    close(p.fd);
    p.fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::budget()->held(kUser) == 0; }));
}

// Fifty users holding connections locked the policy daemon's account out,
// and ordinary users' partial packets filled the budget it needed.
TEST_F(ServiceSocketBoundsTest, ServiceAccountHasRootsReserveAndExemptions) {
    uint32_t service = 0;
    try {
        service = Util::getpwnam("nobody").first;
    } catch (const std::exception&) {
        GTEST_SKIP() << "no user nobody";
    }
    ASSERT_TRUE(clienttest::loadConfig(dir, "user = nobody\n"));
    const uid_t kUser = freshUsers(50);
    ServiceSocketLimits limits;
    limits.descriptorLimit = 200;  // 128 kept back, 16 of the rest for root and the service
    limits.maxPerUser = 2;
    limits.serviceUid = service;
    limits.totalBudget = 2u << 20;
    limits.authTimeout = 60;
    ServiceSocket::setLimits(limits);
    std::vector<LocalPeer*> crowd;
    for (uid_t uid = kUser; uid < kUser + 50; ++uid)
        for (int i = 0; i < 2; ++i)
            if (LocalPeer& p = connect(uid); p.conn) crowd.push_back(&p);
    ASSERT_EQ(crowd.size(), 56u);
    EXPECT_EQ(connect(kUser + 49).conn, nullptr);
    LocalPeer& policy = connect(service);
    ASSERT_NE(policy.conn, nullptr);
    ASSERT_TRUE(authenticate(policy, "policy"));

    // One user's partial packet takes most of the budget; the next is refused.
    const std::string big = execute({{"input", {"list.test", std::string(60000, 'x')}}}, 1);
    ASSERT_TRUE(authenticate(*crowd[0], "cli"));
    write(*crowd[0], big.substr(0, 1000));
    ASSERT_TRUE(authenticate(*crowd[2], "cli"));
    write(*crowd[2], big.substr(0, 1000));
    EXPECT_TRUE(runUntil([&] { return crowd[2]->reader->eof(); }));
    // The daemon's packets are not the users' to crowd out.
    write(policy, qvcptest::wire("policy.get.status", json(std::string(60000, 'p')).dump()));
    EXPECT_TRUE(runUntil([&] { return routed == 1; }));
    EXPECT_FALSE(policy.reader->eof());
}

// One connection sent a command with "timeout" 0, took the time-out and
// sent the next: the panel got 166,880 of them in 20 s and the log a line
// each. The time-outs now count as refusals, the commands keep counting for
// the connection and the user, and the lines go through the refusal log.
TEST_F(ServiceSocketBoundsTest, ZeroTimeOutFloodStaysWithinTheBoundsAndTheLog) {
    const uid_t kUser = freshUsers(1);
    const auto frozen = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([frozen] { return frozen; });
    CliCmdRouter::Limits cli;
    cli.perConnection = 3;
    cli.perUser = 4;
    CliHandler::router().setLimits(cli);
    ServiceSocketLimits limits;
    limits.maxRefusedCommands = 5;
    ServiceSocket::setLimits(limits);
    const json zero = {{"input", {"async.test"}}, {"timeout", 0}};
    auto next = [&](LocalPeer& p) {
        qvcptest::Packet packet;
        bool got = false;
        runUntil([&] { return got = got || p.reader->take(packet); });
        return got ? packet.parsed() : json();
    };
    const json timedOut = {{"success", false}, {"detail", "Command timed out"}};
    const json refusal = {{"success", false}, {"detail", "Too many commands waiting for an answer"}};

    LocalPeer& p = connect(kUser);
    ASSERT_TRUE(authenticate(p, "cli"));
    std::vector<json> got;
    for (uint32_t task = 1; task <= 5; ++task) {
        write(p, execute(zero, task));
        got.push_back(next(p));
    }
    EXPECT_EQ(got, (std::vector<json>{timedOut, timedOut, timedOut, refusal, refusal}));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(CliHandler::router().pendingCount(), 3u);
    EXPECT_EQ(log.matching("5 commands refused").size(), 1u) << log.all();

    // The user's next connection finds the user's share nearly used.
    LocalPeer& q = connect(kUser);
    ASSERT_TRUE(authenticate(q, "cli"));
    write(q, execute(zero, 1));
    EXPECT_EQ(next(q), timedOut);
    write(q, execute(zero, 2));
    EXPECT_EQ(next(q), refusal);
    EXPECT_EQ(CliHandler::router().pendingCount(), 4u);
    const auto lines = log.matching("CLI Task ");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].level, Log::WARNING);

    // The link drops: the panel answers none of them, and they end.
    CliHandler::router().linkDropped();
    EXPECT_EQ(CliHandler::router().pendingCount(), 0u);
}

// One user's connect flood kept the local socket's one queue full, whatever
// the accept loop did: root's connects failed with EAGAIN or waited seconds.
// Root and the service account now have a socket of their own in a
// directory the flooding user cannot enter.
TEST_F(ServiceSocketBoundsTest, ConnectFloodOfOneUserLeavesRootsPrivateWayIn) {
    const uid_t kUser = freshUsers(1);
    ServiceSocketLimits limits;
    limits.maxPerUser = 2;
    ServiceSocket::setLimits(limits);
    const std::string name = std::string(1, '\0') + "qvlocal-flood-" + std::to_string(getpid());
    ListenSocket open(name, 0, "", "");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ServiceSocket::makePrivateDirectory(dir.file("private"), 0);
    const std::string privatePath = dir.file("private/q.sock");
    ListenSocket own(privatePath, 0660, "root", "root");
    for (ListenSocket* l : {&open, &own})
        l->listen(
            loop, [this](Socket&& s) { ServiceSocket::accept(manager, router, std::move(s)); }, nullptr);
    auto address = [](const std::string& path, socklen_t& len) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, path.data(), path.size());
        len = path[0] == '\0' ? socklen_t(offsetof(sockaddr_un, sun_path) + path.size())
                              : socklen_t(sizeof sun);
        return sun;
    };
    auto dial = [&](const std::string& path) -> int {
        socklen_t len = 0;
        sockaddr_un sun = address(path, len);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd == -1) return -errno;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), len) != 0) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        return fd;
    };
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            _exit(2);
        if (dial(privatePath) != -EACCES) _exit(3);
        // Until the test is done with it.
        for (;;) {
            const int fd = dial(name);
            if (fd >= 0) ::close(fd);
        }
    }
    struct Reaper {
        pid_t pid;
        int status = 0;
        void stop() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        ~Reaper() { stop(); }
    } flood{child};
    ASSERT_TRUE(runUntil([&] {
        return !log.matching("Refusing local QVCP connection (uid=" + std::to_string(kUser)).empty();
    })) << "the flood never came";

    for (int i = 0; i < 20; ++i) {
        LocalPeer& root = peers.emplace_back();
        root.fd = dial(privatePath);
        ASSERT_GE(root.fd, 0) << "root's connect " << i << " failed: " << strerror(-root.fd);
        root.reader = std::make_unique<qvcptest::PeerReader>(root.fd);
        write(root, qvcptest::wire("auth", R"({"service":"cli"})"));
        ASSERT_TRUE(runUntil([&] { return !queued.empty(); }, 60))
            << "root's connect " << i << " was not read";
        runQueued();
        qvcptest::Packet packet;
        bool got = false;
        ASSERT_TRUE(runUntil([&] { return got = got || root.reader->take(packet); }, 60))
            << "root's connect " << i << " was not answered";
        EXPECT_EQ(packet.cmd, "auth_ok");
    }
    flood.stop();
    ASSERT_TRUE(WIFSIGNALED(flood.status)) << "the flood reached the private socket or did not start";
}

// The service account's exemptions held for every connection of its uid: it
// kept 1,536 plain "cli" connections, root's reserve among them, and its
// silent ones for ever. They now hold for its "policy" session only.
TEST_F(ServiceSocketBoundsTest, ServiceAccountIsAnOrdinaryUserUntilItsServiceAuthenticates) {
    uint32_t service = 0;
    try {
        service = Util::getpwnam("nobody").first;
    } catch (const std::exception&) {
        GTEST_SKIP() << "no user nobody";
    }
    ASSERT_TRUE(clienttest::loadConfig(dir, "user = nobody\n"));
    ServiceSocketLimits limits;
    limits.maxPerUser = 2;
    limits.serviceUid = service;
    limits.serviceReserveSlots = 2;
    limits.idleTimeout = 1;
    limits.authTimeout = 60;
    ServiceSocket::setLimits(limits);
    std::vector<LocalPeer*> own;
    for (int i = 0; i < 5; ++i) own.push_back(&connect(service));
    // Its user's share, then the reserve kept for its daemon, then nothing.
    for (int i = 0; i < 4; ++i) ASSERT_NE(own[i]->conn, nullptr) << i;
    EXPECT_EQ(own[4]->conn, nullptr);
    EXPECT_FALSE(own[1]->conn->reserved());
    EXPECT_TRUE(own[2]->conn->reserved());
    EXPECT_EQ(log.matching("too many open connections of this user").size(), 1u) << log.all();

    // A reserve slot takes the policy service only.
    write(*own[2], qvcptest::wire("auth", R"({"service":"cli"})"));
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    runQueued();
    EXPECT_TRUE(runUntil([&] { return own[2]->reader->eof(); }));
    EXPECT_EQ(log.matching("admitted for the policy service only (uid=" + std::to_string(service)).size(), 1u)
        << log.all();
    ASSERT_TRUE(authenticate(*own[3], "policy"));

    // A "cli" connection of the account is closed when idle; the daemon's
    // stays.
    ASSERT_TRUE(authenticate(*own[0], "cli"));
    EXPECT_TRUE(runUntil([&] { return own[0]->reader->eof(); }));
    EXPECT_EQ(log.matching("idle for 1 s").size(), 1u) << log.all();
    EXPECT_FALSE(own[3]->reader->eof());
}

// A peer that closed right after a refused "auth" was logged as uid and pid
// -1, so that all such refusals shared one entry of the refusal log; and a
// long command name was logged whole, escaped to four times its size.
TEST_F(ServiceSocketBoundsTest, RefusalsNameAPeerThatHasGoneAndCutLongCommandNames) {
    const uid_t kUser = freshUsers(1);
    LocalPeer& gone = connect(kUser);
    write(gone, qvcptest::wire("auth", R"({"service":"backup"})"));
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    close(gone.fd);
    gone.fd = -1;
    ASSERT_TRUE(runUntil([&] { return queued[0]->isAborted(); }));
    runQueued();
    EXPECT_EQ(log.matching("service 'backup' needs to run as root user (uid=" + std::to_string(kUser) +
                           ", pid=" + std::to_string(getpid()) + ")")
                  .size(),
              1u)
        << log.all();

    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"cli." + std::string(60000, '\n'), "cli." +
                                                [] {
                                                    std::string s;
                                                    for (int i = 0; i < 63; ++i) s += "\\x0a";
                                                    return s + "...";
                                                }()},
        {"cli." + std::string(300, 'y'), "cli." + std::string(252, 'y') + "..."},
        {"cli." + std::string(252, 'z'), "cli." + std::string(252, 'z')},
    };
    for (const Case& c : cases) {
        LocalPeer& p = connect(kUser);
        ASSERT_TRUE(authenticate(p, "cli"));
        const std::string line = "Command not found: " + c.shown;
        write(p, qvcptest::wire(c.name, "{}"));
        ASSERT_TRUE(runUntil([&] { return !log.matching("Refused local QVCP command").empty(); }));
        const auto refused = log.matching("Refused local QVCP command");
        ASSERT_EQ(refused.size(), 1u);
        const std::string& msg = refused[0].msg;
        EXPECT_EQ(msg.substr(msg.size() - line.size()), line);
        log.clear();
        // Each case its own line.
        ServiceSocket::setRefusalClock(nullptr);
    }
}

// Every refusal line showed the refusal log's own position, so two kinds of
// refusal could not be told apart by where they were made.
TEST_F(ServiceSocketBoundsTest, EachRefusalLineShowsWhereItWasRefused) {
    const uid_t kUser = freshUsers(1);
    for (const char* service : {"backup", "no-such-service"}) {
        LocalPeer& p = connect(kUser);
        write(p, qvcptest::wire("auth", json{{"service", service}}.dump()));
        ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
        runQueued();
    }
    const auto needsRoot = log.matching("needs to run as root user");
    const auto unknown = log.matching("unknown/unsupported service");
    ASSERT_EQ(needsRoot.size(), 1u) << log.all();
    ASSERT_EQ(unknown.size(), 1u) << log.all();
    for (const auto* l : {&needsRoot[0], &unknown[0]}) {
        EXPECT_EQ(l->file, "QvcpServiceAuth.cpp") << l->msg;
        EXPECT_GT(l->line, 0u) << l->msg;
    }
    EXPECT_NE(needsRoot[0].line, unknown[0].line);
}

TEST(LocalBudget, BoundsEachUserToItsShareAndOutlivesItsBudget) {
    std::shared_ptr<void> kept;
    {
        // A reserve of 20 for users who hold nothing; 140 shared.
        LocalBudget budget(100, 160);
        auto a = budget.take(1, 60, 0, 0);
        ASSERT_TRUE(a);
        EXPECT_FALSE(budget.take(1, 50, 0, 0));    // 110 for user 1
        EXPECT_FALSE(budget.take(1, 30, 20, 20));  // its output counts too
        auto b = budget.take(2, 60, 0, 0);
        ASSERT_TRUE(b);
        // Two users: 70 each.
        EXPECT_FALSE(budget.take(1, 20, 0, 0));
        EXPECT_FALSE(budget.take(2, 20, 0, 0));
        EXPECT_FALSE(budget.take(3, SIZE_MAX, 0, 0));
        EXPECT_EQ(budget.heldTotal(), 120u);
        a.reset();
        EXPECT_EQ(budget.held(1), 0u);
        kept = std::move(b);
    }
    // Released on another thread after the budget has gone.
    std::thread([&kept] { kept.reset(); }).join();
}

// Eight users each take all they may, in small packets: between them they
// filled the budget every user shares, and another user's connections were
// closed for a packet of 389 bytes. Their shares shrink as they join, and
// the reserve stays for the next.
TEST(LocalBudget, FloodingUsersLeaveRoomForAnotherUser) {
    const size_t total = size_t(256) << 20;
    LocalBudget budget(size_t(64) << 20, total);
    std::vector<std::shared_ptr<void>> held;
    for (int round = 0; round < 2; ++round)
        for (uint32_t uid = 1; uid <= 8; ++uid)
            while (auto hold = budget.take(uid, 1u << 20, 0, 0)) held.push_back(std::move(hold));
    EXPECT_TRUE(budget.take(9, 389, 0, 0));
    // So is a tenth, while the ninth holds its packet.
    auto ninth = budget.take(9, 389, 0, 0);
    EXPECT_TRUE(ninth);
    EXPECT_TRUE(budget.take(10, 389, 0, 0));
}

}  // namespace

namespace {

// A command-line command whose data is no JSON got no answer at all, and the
// client waited for its own time-out.
TEST_F(ServiceSocketTest, CliCommandThatIsNoJsonIsAnsweredAtOnce) {
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "cli"));
    const struct {
        std::string packet;
        std::string detail;
    } cases[] = {
        // Parsed on its job thread: the parse error is the answer.
        {qvcptest::wire("cli.execute", "{not json", 3), "QVCP exception (JSON): "},
        {qvcptest::wire("cli.execute", R"({"input":["test"]})", 4, 1, 0),
         "malformed payload received: the data is binary, not JSON"},
    };
    for (const auto& c : cases) {
        write(p, c.packet);
        qvcptest::Packet answer;
        bool got = false;
        ASSERT_TRUE(runUntil([&] { return got = got || p.reader->take(answer); }));
        EXPECT_EQ(answer.cmd, "cli.execute.status");
        const json reply = answer.parsed();
        EXPECT_EQ(reply.value("success", true), false) << reply.dump();
        EXPECT_EQ(reply.value("detail", "").rfind(c.detail, 0), 0u) << reply.dump();
    }
}

// Local users' commands ran on the loop thread. On a job thread a forwarded
// command waits with its time-out made on the loop thread, and failures count
// toward the connection there.
TEST_F(ServiceSocketTest, CommandsRunOnAJobThreadKeepTheirTimeOutsAndRefusals) {
    ServiceSocketLimits limits;
    limits.maxRefusedCommands = 3;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, qvcptest::wire("cli.queued", json{{"input", {"async.test"}}, {"timeout", 0.2}}.dump(), 1));
    ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
    runQueued();
    EXPECT_EQ(CliHandler::router().pendingCount(), 1u);
    EXPECT_TRUE(answered(p, "cli.execute.status"));
    EXPECT_EQ(log.matching("CLI Task 1 timed out").size(), 1u) << log.all();
    // Two refusals more close the connection (the time-out was the first).
    for (uint32_t task = 2; task <= 3; ++task) {
        write(p, qvcptest::wire("cli.queued", json{{"input", {"nope"}}}.dump(), task));
        ASSERT_TRUE(runUntil([&] { return !queued.empty(); }));
        runQueued();
    }
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(log.matching("3 commands refused").size(), 1u) << log.all();
}

// Bad first packets of unauthenticated peers each logged a line outside the
// refusal log (some at ERR or EMERG with a backtrace), and a binary "auth"
// was never answered: its connection stayed open for ever.
TEST_F(ServiceSocketBoundsTest, FloodOfBadFirstPacketsIsClosedAndStaysWithinTheLog) {
    const uid_t kUser = freshUsers(1);
    const std::string cases[] = {
        qvcptest::wire("auth", R"({"service":"cli"})", 0, 1, 0),                  // binary
        qvcptest::wire("auth", "{not json"),                                      // no JSON
        qvcptest::wire("auth", R"({"service":5})"),                               // ill-typed
        qvcptest::wire("auth", R"(["service"])"),                                 // no object
        qvcptest::wire("auth", "{}", 0, 2),                                       // bad version
        partial(qvcptest::wire("auth", std::string(70000, 'x')), 16),             // too large
        qvcptest::wire(std::string(300, '\n'), R"({"service":"cli"})", 0, 1, 0),  // binary, odd name
    };
    // The flood fits in one interval of the refusal log.
    const auto frozen = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([frozen] { return frozen; });
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<LocalPeer*> open;
        for (const std::string& packet : cases) {
            LocalPeer& p = connect(kUser);
            ASSERT_NE(p.conn, nullptr);
            write(p, packet);
            open.push_back(&p);
        }
        // Whatever waits for a worker is run; every connection is closed
        // well before the authentication deadline.
        const bool closed = runUntil(
            [&] {
                runQueued();
                return std::all_of(open.begin(), open.end(), [](LocalPeer* p) { return p->reader->eof(); });
            },
            3);
        std::string stayed;
        for (size_t i = 0; i < open.size(); ++i)
            if (!open[i]->reader->eof()) stayed += " " + std::to_string(i);
        ASSERT_TRUE(closed) << "still open:" << stayed;
        // Nothing of them stays behind once their peers have gone.
        for (LocalPeer* p : open) {
            close(p->fd);
            p->fd = -1;
        }
        ASSERT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
    }
    size_t own = 0;
    for (const auto& line : log.lines()) {
        EXPECT_GT(line.level, Log::ERR) << line.msg;
        EXPECT_EQ(line.msg.find("Uncaught"), std::string::npos) << line.msg;
        EXPECT_EQ(line.msg.find('\n'), std::string::npos) << line.msg;
        if (line.level < Log::DEBUG && line.msg.find("uid=" + std::to_string(kUser)) != std::string::npos)
            ++own;
    }
    // One line per kind of refusal in the interval, not one per packet.
    EXPECT_LE(own, 3u) << log.all();
    EXPECT_GE(own, 1u) << log.all();
}

// Bytes that are no packet and fill the read buffer were dropped by the
// socket with an INFO line of its own for each connection, outside the
// refusal log: one user could write the log full.
TEST_F(ServiceSocketBoundsTest, GarbageFillingTheReadBufferIsLoggedThroughTheRefusalLog) {
    const uid_t kUser = freshUsers(1);
    const auto frozen = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([frozen] { return frozen; });
    const std::string garbage(Socket::BUFFER_SIZE + 900, 'G');
    constexpr int kConnections = 40;
    std::vector<LocalPeer*> open;
    for (int i = 0; i < kConnections; ++i) {
        LocalPeer& p = connect(kUser);
        ASSERT_NE(p.conn, nullptr);
        write(p, garbage);
        open.push_back(&p);
        // Under the user's cap of connections.
        if (open.size() == 16 || i + 1 == kConnections) {
            ASSERT_TRUE(runUntil([&] {
                return std::all_of(open.begin(), open.end(), [](LocalPeer* q) { return q->reader->eof(); });
            }));
            for (LocalPeer* q : open) {
                close(q->fd);
                q->fd = -1;
            }
            open.clear();
            ASSERT_TRUE(runUntil([] { return ServiceSocket::count() == 0; }));
        }
    }
    size_t shown = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.msg.find("buffer full"), std::string::npos) << line.msg;
        if (line.level < Log::DEBUG) ++shown;
    }
    EXPECT_LE(shown, 3u) << log.all();
    EXPECT_NE(log.all().find("uid=" + std::to_string(kUser)), std::string::npos) << log.all();
}

// A user that leaves its answers unread past the write deadline on many
// connections: the socket's own line for each went outside the refusal log.
TEST_F(ServiceSocketBoundsTest, UnreadAnswersPastTheWriteDeadlineAreLoggedThroughTheRefusalLog) {
    const uid_t kUser = freshUsers(1);
    const auto frozen = std::chrono::steady_clock::now();
    ServiceSocket::setRefusalClock([frozen] { return frozen; });
    Socket::setWriteTimeout(1);
    struct Restore {
        ~Restore() { Socket::setWriteTimeout(60); }
    } restore;
    router.addCmd("cli.big", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                      r.answer(QvcpPacket(r, json(std::string(512u << 10, 'a')), ".status"));
                  }));
    for (int i = 0; i < 12; ++i) {
        LocalPeer& p = connect(kUser);
        ASSERT_TRUE(authenticate(p, "cli"));
        write(p, qvcptest::wire("cli.big", "{}"));
    }
    // Nothing is read: every connection is closed by its deadline.
    ASSERT_TRUE(runUntil([] { return ServiceSocket::count() == 0; })) << log.all();
    EXPECT_EQ(log.matching("Socket timeout").size(), 1u) << log.all();
    for (const auto& line : log.matching("Socket timeout"))
        EXPECT_NE(line.msg.find("uid=" + std::to_string(kUser)), std::string::npos) << line.msg;
}

}  // namespace
