#include "client/commands/Live.h"

#include "CommandLinkTest.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "TestUser.h"
#include "Util/EventWatcherTimer.h"
#include "client/reports/ProcessList.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The user time of the host-wide "cpu" line of /proc/stat.
uint64_t liveAggregateUser() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    uint64_t user = 0;
    stat >> cpu >> user;
    return cpu == "cpu" ? user : 0;
}

size_t countNamed(const std::vector<qvcptest::Packet>& packets, const std::string& cmd) {
    size_t n = 0;
    for (auto& p : packets) n += p.cmd == cmd;
    return n;
}

class LiveTest : public clienttest::CommandLinkTest {
protected:
    LiveTest() {
        Live::addRoutes(router, loop);
        link.setAuthRequired(true);
        connect();
        link.setAuthenticated(true);
    }
    ~LiveTest() override { Live::shutdown(); }

    // Runs until the panel's commands so far have been handled.
    void settle() { during(0.05); }

    // Runs until everything sent so far has been written and read: a packet
    // that arrives after this was sent after this began.
    void drainLink() {
        qvcptest::Packet p;
        ASSERT_TRUE(runUntil(
            [&] {
                while (reader->take(p)) {
                }
                return link.pendingBytes() == 0;
            },
            60));
        while (reader->take(p)) {
        }
    }
};

Live::InFlight noneInFlight() {
    return std::make_shared<std::atomic<unsigned>>(0);
}

// Holds the process streams' reader thread inside its next table reads
// until opened; records whether a read ran on the loop thread.
struct LiveReadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    unsigned entered = 0;
    bool onLoopThread = false;

    void close() {
        std::lock_guard<std::mutex> hold(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            open = true;
        }
        changed.notify_all();
    }
    unsigned reads() {
        std::lock_guard<std::mutex> hold(mutex);
        return entered;
    }
    // The reader's side.
    void pass(bool loopThread) {
        std::unique_lock<std::mutex> hold(mutex);
        ++entered;
        onLoopThread = onLoopThread || loopThread;
        changed.wait(hold, [this] { return open; });
    }
};

// Streams whose table reads a gate holds: the gate opens when the test
// body ends, also on a failed assertion, and the reader is gone before the
// gate.
class LiveGatedTest : public LiveTest {
protected:
    LiveGatedTest() {
        Live::setBeforeReadHook([gate = gate, &loop = loop](uint32_t) { gate->pass(loop.isLoopThread()); });
    }
    ~LiveGatedTest() override {
        gate->release();
        Live::shutdown();
        Live::setBeforeReadHook(nullptr);
    }

    // Starts a stream of root's processes under task and runs the loop until
    // its first read is held; its in-flight count.
    Live::InFlight startHeld(uint32_t task, const std::string& view) {
        gate->close();
        const unsigned before = gate->reads();
        send("proclist.live.enable", {{"username", "root"}, {"view", view}}, task);
        EXPECT_TRUE(runUntil([&] { return gate->reads() > before; }, 60)) << view;
        auto found = Live::proclistStreams.find(task);
        return found == Live::proclistStreams.end() ? noneInFlight() : found->second.inFlight;
    }
    // The packets skipped so far and those that come until everything sent
    // so far has been written.
    std::vector<qvcptest::Packet> drained() {
        std::vector<qvcptest::Packet> got = std::move(skipped);
        skipped.clear();
        qvcptest::Packet p;
        EXPECT_TRUE(runUntil(
            [&] {
                while (reader->take(p)) got.push_back(p);
                return link.pendingBytes() == 0;
            },
            60));
        while (reader->take(p)) got.push_back(p);
        return got;
    }
    // Packets of the stream view among packets.
    static size_t ofView(const std::vector<qvcptest::Packet>& packets, const std::string& view) {
        size_t n = 0;
        for (auto& p : packets) n += p.cmd == "proclist.live" && p.parsed()["view"] == view;
        return n;
    }

    std::shared_ptr<LiveReadGate> gate = std::make_shared<LiveReadGate>();
};

}  // namespace

TEST(LiveCpuDelta, RawWhilePreviousIsZeroThenIncreases) {
    const struct {
        uint64_t previous, value, sent, after;
    } rows[] = {
        {0, 100, 100, 100},                 // first sample: the raw counter
        {100, 150, 50, 150},                // then the increase
        {150, 150, 0, 150},                 // no change
        {0, 0, 0, 0},                       // a counter that stays 0
        {150, 100, uint64_t(0) - 50, 100},  // a counter that went back wraps
    };
    for (const auto& r : rows) {
        json stats{{"cpu_user", r.value}};
        uint64_t previous = r.previous;
        Live::cpuDelta(stats, "cpu_user", previous);
        EXPECT_EQ(stats["cpu_user"].get<uint64_t>(), r.sent) << r.previous << " " << r.value;
        EXPECT_EQ(previous, r.after);
    }
    json none = json::object();
    uint64_t previous = 7;
    Live::cpuDelta(none, "cpu_steal", previous);
    EXPECT_EQ(none, json::object());
    EXPECT_EQ(previous, 7u);
}

TEST_F(LiveTest, OneStatsStreamForAllSubscribersEchoingTheFirstPayload) {
    send("STATS.live.enable", {{"panel", "first"}, {"stats", "replaced"}}, 1);
    send("STATS.live.enable", {{"panel", "second"}}, 2);
    qvcptest::Packet p = nextNamed("STATS.live");
    ASSERT_EQ(p.cmd, "STATS.live");
    EXPECT_EQ(p.task, 0u);
    EXPECT_EQ(clienttest::packetVersion(p), 1u);
    json data = p.parsed();
    EXPECT_EQ(data["panel"], "first");
    EXPECT_TRUE(data["stats"].contains("mem_total")) << data;
    EXPECT_EQ(Live::statsSubscribers, 2);

    send("STATS.live.disable", nullptr, 3);
    ASSERT_TRUE(runUntil([] { return Live::statsSubscribers == 1; }));
    // One stream ticks every 0.5 s; two would send twice as many. A slow
    // host only stretches the time the five take, so the check holds under
    // any load.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        qvcptest::Packet q = nextNamed("STATS.live");
        ASSERT_EQ(q.cmd, "STATS.live");
        EXPECT_EQ(q.parsed()["panel"], "first");
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(5.0, took / 0.5 + 1.5) << "five packets in " << took << " s";

    send("STATS.live.disable", nullptr, 4);
    ASSERT_TRUE(runUntil([] { return Live::statsSubscribers == 0; }));
    EXPECT_FALSE(Live::statsTimer);
    drainLink();
    EXPECT_EQ(countNamed(during(1.2), "STATS.live"), 0u);
    send("STATS.live.disable", nullptr, 5);
    settle();
    EXPECT_EQ(Live::statsSubscribers, 0);

    // A new stream echoes its own first payload; none of the commands answers.
    send("STATS.live.enable", nullptr, 6);
    p = nextNamed("STATS.live");
    EXPECT_EQ(p.parsed().size(), 1u) << p.data;
    EXPECT_TRUE(skipped.empty()) << skipped.front().cmd;
}

TEST_F(LiveTest, FirstPacketCarriesRawCountersLaterOnesIncreases) {
    for (uint64_t& p : Live::previousCpu) p = 0;
    const uint64_t before = liveAggregateUser();
    send("STATS.live.enable", json::object(), 1);
    const json first = nextNamed("STATS.live").parsed()["stats"];
    const json second = nextNamed("STATS.live").parsed()["stats"];
    const uint64_t after = liveAggregateUser();
    const uint64_t raw = first["cpu_user"].get<uint64_t>();
    EXPECT_GE(raw, before);
    EXPECT_LE(raw + second["cpu_user"].get<uint64_t>(), after);
    EXPECT_LT(second["cpu_user"].get<uint64_t>(), raw);
}

TEST_F(LiveTest, StatsPayloadThatCannotTakeStatsIsRefused) {
    for (const json& payload : {json::array({1}), json("text"), json(5)}) {
        send("STATS.live.enable", payload, 9);
        qvcptest::Packet p = nextNamed("STATS.live.enable.status");
        ASSERT_EQ(p.cmd, "STATS.live.enable.status") << payload;
        EXPECT_EQ(p.parsed()["success"], false);
        EXPECT_EQ(Live::statsSubscribers, 0);
        EXPECT_FALSE(Live::statsTimer);
    }
}

TEST_F(LiveTest, StatsMadeWhileTheLinkIsDownArriveAfterAuthentication) {
    send("STATS.live.enable", nullptr, 1);
    ASSERT_EQ(nextNamed("STATS.live").cmd, "STATS.live");
    close(panel);
    panel = -1;
    ASSERT_TRUE(runUntil([&] { return !link.getAuthenticated(); }));
    during(1.2);  // ticks held meanwhile
    connect();
    EXPECT_EQ(countNamed(during(0.3), "STATS.live"), 0u) << "sent before authentication";
    link.setAuthenticated(true);
    EXPECT_EQ(nextNamed("STATS.live").cmd, "STATS.live");
}

TEST_F(LiveTest, ProcessStreamPerTaskIdOfOneUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    clienttest::TestUser user("qvlive", "/nonexistent");
    ASSERT_TRUE(user.created());

    // Nothing runs as the user yet.
    send("proclist.live.enable", {{"username", user.name()}, {"view", 1}}, 40);
    qvcptest::Packet p = nextNamed("proclist.live");
    ASSERT_EQ(p.cmd, "proclist.live");
    EXPECT_EQ(p.task, 0u);
    EXPECT_EQ(p.parsed(), (json{{"username", user.name()}, {"view", 1}, {"proclist", json::array()}}));

    qvtest::ChildProcess sleeper({"setpriv", "--reuid=" + std::to_string(user.uid()),
                                  "--regid=" + std::to_string(user.gid()), "--clear-groups", "sleep", "30"});
    json entry;
    std::string last;
    ASSERT_TRUE(runUntil(
        [&] {
            qvcptest::Packet q;
            if (!entry.is_null()) return true;
            if (!reader->take(q) || q.cmd != "proclist.live") return false;
            last = q.data;
            const json data = q.parsed();
            for (const json& e : data["proclist"])
                if (e["pid"] == sleeper.pid() && e["cmd"] == "sleep") entry = e;
            return !entry.is_null();
        },
        60))
        << last;
    EXPECT_EQ(entry["ruser"], user.name());

    // A disable for another task id changes nothing.
    send("proclist.live.disable", nullptr, 41);
    settle();
    EXPECT_EQ(Live::proclistStreams.size(), 1u);
    // A second enable under the same task id replaces the stream: after its
    // first packet (the first stream's last ones came before it), only the
    // second one's packets come.
    send("proclist.live.enable", {{"username", user.name()}, {"view", 2}}, 40);
    bool replaced = false;
    ASSERT_TRUE(runUntil(
        [&] {
            qvcptest::Packet q;
            while (!replaced && reader->take(q))
                replaced = q.cmd == "proclist.live" && q.parsed()["view"] == 2;
            return replaced;
        },
        60));
    EXPECT_EQ(Live::proclistStreams.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        qvcptest::Packet q = nextNamed("proclist.live");
        ASSERT_EQ(q.cmd, "proclist.live");
        EXPECT_EQ(q.parsed()["view"], 2) << "the replaced stream still ticks";
    }

    send("proclist.live.disable", nullptr, 40);
    ASSERT_TRUE(runUntil([] { return Live::proclistStreams.empty(); }));
    drainLink();
    EXPECT_EQ(countNamed(during(1.2), "proclist.live"), 0u);
}

// Streams of several users tick together from one timer, each with its own
// user's processes.
TEST_F(LiveTest, StreamsOfSeveralUsersShareOneTick) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    clienttest::TestUser user("qvlive2", "/nonexistent");
    ASSERT_TRUE(user.created());
    qvtest::ChildProcess sleeper({"setpriv", "--reuid=" + std::to_string(user.uid()),
                                  "--regid=" + std::to_string(user.gid()), "--clear-groups", "sleep", "30"});
    send("proclist.live.enable", {{"username", "root"}, {"view", "r"}}, 70);
    send("proclist.live.enable", {{"username", user.name()}, {"view", "u"}}, 71);
    send("proclist.live.enable", {{"username", user.name()}, {"view", "u2"}}, 72);
    std::set<std::string> seen;
    ASSERT_TRUE(runUntil(
        [&] {
            qvcptest::Packet q;
            while (reader->take(q)) {
                if (q.cmd != "proclist.live") continue;
                const json data = q.parsed();
                const std::string view = data["view"];
                const std::string owner = view == "r" ? "root" : user.name();
                bool sleeperSeen = false;
                for (const json& e : data["proclist"]) {
                    EXPECT_EQ(e["ruser"], owner) << view;
                    sleeperSeen = sleeperSeen || e["pid"] == sleeper.pid();
                }
                if (view == "r" && !data["proclist"].empty()) seen.insert(view);
                if (view != "r" && sleeperSeen) seen.insert(view);
            }
            return seen.size() == 3;
        },
        60));
    EXPECT_TRUE(Live::proclistTimer);
    for (uint32_t task : {70, 71, 72}) send("proclist.live.disable", nullptr, task);
    ASSERT_TRUE(runUntil([] { return Live::proclistStreams.empty(); }));
    EXPECT_FALSE(Live::proclistTimer);
}

TEST_F(LiveTest, RefusedProcessStreamLeavesNothing) {
    const struct {
        json payload;
        const char* detail;
    } cases[] = {
        {{{"username", 5}}, "incompatible ReferenceType for get_ref, actual type is number"},
        {json::object(), "incompatible ReferenceType for get_ref, actual type is null"},
        {nullptr, "incompatible ReferenceType for get_ref, actual type is null"},
        {json::array({"root"}), "cannot use operator[]"},
        {{{"username", "qv-no-such-user-x"}}, "user not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        send("proclist.live.enable", c.payload, 50);
        qvcptest::Packet p = nextNamed("proclist.live.enable.status");
        ASSERT_EQ(p.cmd, "proclist.live.enable.status");
        const json answer = p.parsed();
        EXPECT_EQ(answer["success"], false);
        EXPECT_NE(answer["detail"].get<std::string>().find(c.detail), std::string::npos) << answer["detail"];
        EXPECT_TRUE(Live::proclistStreams.empty());
    }
}

// The streams tick on the loop thread while job-queue threads read the
// process table and answer on the same link; the streams are then ended from
// a thread that is not the loop's, once the loop no longer runs. The test's
// own threads send a fixed number of answers, so a slow host only makes the
// test take longer.
TEST_F(LiveTest, ThreadsShareTheProcessTableAndTheLinkAndShutdownComesFromAnother) {
    send("STATS.live.enable", nullptr, 1);
    for (uint32_t task = 60; task < 65; ++task) send("proclist.live.enable", {{"username", "root"}}, task);
    constexpr int THREADS = 3, ANSWERS = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < THREADS; ++i)
        workers.emplace_back([&] {
            for (int n = 0; n < ANSWERS; ++n) {
                json all = ProcessList::getAll();
                QvcpPacket packet("proclist.get.status", json{{"success", true}, {"n", all.size()}}, 1);
                ServerLink::send(packet);
                ++answered;
            }
        });
    // Until every stream has ticked and every answer has come.
    size_t stats = 0, lists = 0, answers = 0;
    EXPECT_TRUE(runUntil(
        [&] {
            qvcptest::Packet p;
            while (reader->take(p)) {
                stats += p.cmd == "STATS.live";
                lists += p.cmd == "proclist.live";
                answers += p.cmd == "proclist.get.status";
            }
            return stats >= 1 && lists >= 5 && answers == size_t(THREADS * ANSWERS);
        },
        300))
        << stats << " " << lists << " " << answers;
    for (auto& t : workers) t.join();
    EXPECT_EQ(answered.load(), THREADS * ANSWERS);

    std::thread other([] { Live::shutdown(); });
    other.join();
    EXPECT_TRUE(Live::proclistStreams.empty());
    EXPECT_FALSE(Live::statsTimer);
    // What was sent before drains out; then nothing more comes.
    drainLink();
    const auto after = during(1.0);
    EXPECT_EQ(countNamed(after, "STATS.live") + countNamed(after, "proclist.live"), 0u);
}

// More than sixteen process streams would let the panel (or whoever holds
// its link) make the loop thread build lists without end; and one user's
// streams must leave room for the others'.
TEST_F(LiveTest, AtMostSixteenProcessStreamsAndAFewPerUser) {
    // Accounts of distinct uids, as many as the bounds need.
    std::vector<std::string> users;
    {
        std::set<uint32_t> seen;
        std::ifstream passwd("/etc/passwd");
        std::string line;
        while (users.size() < 6 && std::getline(passwd, line)) {
            const size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
            if (c == std::string::npos) continue;
            if (seen.insert(uint32_t(std::stoul(line.substr(b + 1, c - b - 1)))).second)
                users.push_back(line.substr(0, a));
        }
    }
    ASSERT_EQ(users.size(), 6u);
    auto enable = [&](uint32_t task, const std::string& user) {
        QvcpRequest request(nullptr);
        request.setTaskId(task);
        json payload{{"username", user}};
        Live::proclistEnable(loop, request, payload);
    };
    // One user holds its share; another still gets a stream.
    for (uint32_t task = 1; task <= 4; ++task) enable(task, users[0]);
    try {
        enable(5, users[0]);
        ADD_FAILURE() << "a fifth stream of one user was started";
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(int(e.status()), 429);
        EXPECT_STREQ(e.what(), "Too many live process lists of one user (at most 4)");
    }
    EXPECT_NO_THROW(enable(4, users[0])) << "replacing a stream is no new one";
    for (uint32_t task = 5; task <= 16; ++task) enable(task, users[1 + (task - 5) / 4]);
    EXPECT_EQ(Live::proclistStreams.size(), 16u);
    EXPECT_FALSE(Live::proclistStreams.count(17));
    // Replacing a running stream is no new one; ending one makes room.
    try {
        enable(17, users[5]);
        ADD_FAILURE() << "a seventeenth stream was started";
    } catch (const Qvcp::exception& e) {
        EXPECT_STREQ(e.what(), "Too many live process lists (at most 16)");
    }
    EXPECT_NO_THROW(enable(5, users[1]));
    QvcpRequest disable(nullptr);
    disable.setTaskId(3);
    json none;
    Live::proclistDisable(disable, none);
    EXPECT_NO_THROW(enable(17, users[5]));
    EXPECT_EQ(Live::proclistStreams.size(), 16u);

    // Through the router the panel gets the failure reply.
    send("proclist.live.enable", {{"username", "nobody"}}, 18);
    qvcptest::Packet p = nextNamed("proclist.live.enable.status");
    ASSERT_EQ(p.cmd, "proclist.live.enable.status");
    EXPECT_EQ(p.parsed()["success"], false);
    EXPECT_NE(p.parsed()["detail"].get<std::string>().find("Too many live process lists"), std::string::npos);
}

// A stream makes no new list while its last one waits: held while the link
// is down, or queued on a socket the peer does not empty. Only one list per
// stream is ever in the agent's memory, however slow the link.
TEST_F(LiveTest, ProcessStreamSkipsItsTickWhileItsPacketIsUnsent) {
    Live::InFlight inFlight = noneInFlight();
    const std::vector<Live::ProcessResult> read = Live::readProcessLists(
        {Live::ProcessJob{1, 0, std::make_shared<const json>(json{{"username", "root"}}), inFlight}});
    ASSERT_EQ(read.size(), 1u);
    ASSERT_TRUE(read[0].packet);
    const QvcpPacket& packet = *read[0].packet;

    // Queued on the socket: the loop has not run, so nothing is written.
    ASSERT_TRUE(Live::sendProcessList(packet, inFlight));
    EXPECT_EQ(inFlight->load(), 1u);
    EXPECT_FALSE(Live::sendProcessList(packet, inFlight));
    ASSERT_TRUE(runUntil([&] { return inFlight->load() == 0; }, 60));
    ASSERT_EQ(nextNamed("proclist.live").cmd, "proclist.live");

    // Held while the link is not authenticated, then sent.
    link.setAuthenticated(false);
    ASSERT_TRUE(Live::sendProcessList(packet, inFlight));
    EXPECT_FALSE(Live::sendProcessList(packet, inFlight));
    during(0.2);
    EXPECT_EQ(inFlight->load(), 1u);
    link.setAuthenticated(true);
    ASSERT_TRUE(runUntil([&] { return inFlight->load() == 0; }, 60));
    EXPECT_TRUE(Live::sendProcessList(packet, inFlight));

    // The stream may go while its packet still waits: the count lives on
    // with the packet (the sanitizers see to the rest).
    inFlight.reset();
    drainLink();

    // A link whose peer has gone: the packet goes with its socket and holds
    // the stream back no longer; the next one is held for the next link.
    inFlight = noneInFlight();
    ASSERT_TRUE(Live::sendProcessList(packet, inFlight));
    close(panel);
    panel = -1;
    ASSERT_TRUE(runUntil([&] { return !link.getAuthenticated() && inFlight->load() == 0; }, 60));
    ASSERT_TRUE(Live::sendProcessList(packet, inFlight));
    EXPECT_EQ(inFlight->load(), 1u);
    connect();
    link.setAuthenticated(true);
    ASSERT_TRUE(runUntil([&] { return inFlight->load() == 0; }, 60));
    EXPECT_EQ(nextNamed("proclist.live").cmd, "proclist.live");
}

// The process table is read on the reader thread: while a read is held
// there, the loop goes on with everything else (other streams, other
// commands), and the held stream's packet comes once the read is over.
TEST_F(LiveGatedTest, ProcessTableIsReadOffTheLoopThread) {
    startHeld(80, "held");
    send("STATS.live.enable", nullptr, 81);
    EXPECT_EQ(nextNamed("STATS.live").cmd, "STATS.live");
    send("proclist.live.enable", {{"username", "qv-no-such-user-x"}}, 82);
    EXPECT_EQ(nextNamed("proclist.live.enable.status").parsed()["success"], false);
    EXPECT_EQ(ofView(skipped, "held"), 0u);
    gate->release();
    qvcptest::Packet p = nextNamed("proclist.live");
    ASSERT_EQ(p.cmd, "proclist.live");
    EXPECT_EQ(p.parsed()["view"], "held");
    EXPECT_FALSE(p.parsed()["proclist"].empty());
    EXPECT_FALSE(gate->onLoopThread);
}

// A stream may end while its read is under way: disabled, replaced under its
// task id, or its link gone. The read's packet is then dropped, and what
// the read holds is freed by whoever lets go last (the sanitizers watch).
TEST_F(LiveGatedTest, StreamEndsWhileItsReadIsUnderWay) {
    const struct {
        const char* view;
        uint32_t task;
        const char* end;
    } cases[] = {{"disabled", 90, "disable"}, {"replaced", 91, "replace"}, {"unlinked", 92, "link"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        const Live::InFlight inFlight = startHeld(c.task, c.view);
        const std::string end = c.end;
        if (end == "disable") {
            send("proclist.live.disable", nullptr, c.task);
            ASSERT_TRUE(runUntil([&] { return !Live::proclistStreams.count(c.task); }));
        } else if (end == "replace") {
            send("proclist.live.enable", {{"username", "root"}, {"view", "new"}}, c.task);
            ASSERT_TRUE(runUntil([&] { return Live::proclistStreams.at(c.task).inFlight != inFlight; }));
        } else {
            ServerLink::setClient(nullptr);
        }
        gate->release();
        ASSERT_TRUE(runUntil([&] { return inFlight->load() == 0; }, 60));
        ServerLink::setClient(&link);
        if (end != "disable") {
            // The replacing stream, or the stream itself on the link that is
            // back, goes on.
            qvcptest::Packet p = nextNamed("proclist.live");
            ASSERT_EQ(p.cmd, "proclist.live");
            EXPECT_EQ(p.parsed()["view"], end == "replace" ? "new" : c.view);
        }
        if (end != "link") {
            EXPECT_EQ(ofView(drained(), c.view), 0u) << "the ended read's packet was sent";
        }
        send("proclist.live.disable", nullptr, c.task);
        ASSERT_TRUE(runUntil([] { return Live::proclistStreams.empty(); }));
        drained();
    }
}

// The worker ends while a read is under way: shutdown comes from a thread
// that is not the loop's and waits for the read; nothing of it is sent.
TEST_F(LiveGatedTest, ShutdownFromAnotherThreadWhileAReadIsUnderWay) {
    const Live::InFlight inFlight = startHeld(95, "ending");
    std::thread other([] { Live::shutdown(); });
    gate->release();
    other.join();
    EXPECT_TRUE(Live::proclistStreams.empty());
    EXPECT_FALSE(Live::proclistReader);
    EXPECT_FALSE(Live::proclistTimer);
    EXPECT_EQ(ofView(drained(), "ending"), 0u);
    EXPECT_EQ(ofView(during(1.0), "ending"), 0u);
    EXPECT_EQ(inFlight.use_count(), 1) << "the read's results outlived the reader";
}

// One user's slow list holds back only that user's streams: while a read of
// root's processes is held, the streams of other users keep ticking, and
// root's second stream waits for root's turn instead of starting a second
// read. The reader then ends from another thread while root's read is held
// again beside the other users' threads.
TEST_F(LiveGatedTest, SlowListOfOneUserHoldsBackOnlyThatUsersStreams) {
    Live::setBeforeReadHook([gate = gate](uint32_t uid) {
        if (uid == 0) gate->pass(false);
    });
    startHeld(100, "root");
    send("proclist.live.enable", {{"username", "root"}, {"view", "root-b"}}, 101);
    const char* const others[] = {"daemon-a", "daemon-b", "nobody-a", "nobody-b"};
    uint32_t task = 102;
    for (const char* view : others)
        send("proclist.live.enable",
             {{"username", std::string(view).substr(0, std::string(view).find('-'))}, {"view", view}},
             task++);
    std::map<std::string, size_t> got;
    auto count = [&] {
        qvcptest::Packet p;
        while (reader->take(p))
            if (p.cmd == "proclist.live") ++got[p.parsed()["view"].get<std::string>()];
    };
    EXPECT_TRUE(runUntil(
        [&] {
            count();
            for (const char* view : others)
                if (got[view] < 3) return false;
            return true;
        },
        60))
        << got["daemon-a"] << " " << got["daemon-b"] << " " << got["nobody-a"] << " " << got["nobody-b"];
    EXPECT_EQ(got["root"] + got["root-b"], 0u);
    EXPECT_EQ(gate->reads(), 1u) << "a second read of the same user started";

    gate->release();
    EXPECT_TRUE(runUntil(
        [&] {
            count();
            return got["root"] > 0 && got["root-b"] > 0;
        },
        60));

    gate->close();
    const unsigned before = gate->reads();
    ASSERT_TRUE(runUntil([&] { return gate->reads() > before; }, 60));
    std::thread other([] { Live::shutdown(); });
    gate->release();
    other.join();
    EXPECT_FALSE(Live::proclistReader);
    drained();
    EXPECT_EQ(countNamed(during(1.0), "proclist.live"), 0u);
}
