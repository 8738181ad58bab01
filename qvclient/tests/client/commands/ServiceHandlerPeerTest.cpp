/*
 * Drives the service handler with packets over the test link and checks its answers, its pushes
 * and the log. One fixture starts a mocked systemd manager on a private bus, connects a client to
 * it and registers the routes; its tests change the mock's units and read its call log. The other
 * fixture builds a journal from known entries, mounts it over the log directory and requests lines
 * from it without a bus. Those mounts must stay off the host, so its tests run in a copy of the
 * test program inside a separate mount namespace and skip themselves otherwise.
 */
#include "client/commands/ServiceHandler.h"

#include "CommandLinkTest.h"
#include "Util/Log.h"
#include "common/systemd/Journald.h"
#include "support/LogCapture.h"
#include "systemd/SystemdBusPeer.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The handlers over the server link, with a client of a mocked manager on a
// private bus; its reconnects are run by the test.
class ServiceHandlerPeer : public clienttest::CommandLinkTest {
protected:
    void SetUp() override {
        QV_REQUIRE_SYSTEMD_BUS_PEER();
        ASSERT_TRUE(peer.start()) << qvtest::readFile(peer.dir.file("mock.err"));
        // The callback does nothing, so a lost connection stays lost until a test calls connect()
        // itself.
        client = std::make_unique<systemd>(&loop, systemd::Options{peer.address, [](double) {}});
        ASSERT_TRUE(client->isConnected());
        ServiceHandler::addRoutes(router, *client);
        connect();
        ASSERT_TRUE(peer.addUnit("nginx.service"));
        ASSERT_TRUE(peer.addUnit("dbus.socket"));
    }

    // The next packet named cmd, waited for as long as the mock may take.
    json answer(const std::string& cmd, uint32_t task) {
        qvcptest::Packet p = nextNamed(cmd, 60);
        EXPECT_EQ(p.cmd, cmd);
        EXPECT_EQ(p.task, task) << p.data;
        EXPECT_EQ(clienttest::packetVersion(p), 1u);
        // An empty command name means that no packet came; there is nothing to parse then, and the
        // null result fails the caller's comparison.
        return p.cmd.empty() ? json() : p.parsed();
    }
    // Fits commands that answer under their own name plus .status. The monitor commands do so only
    // when refused, so accepted ones go through send() alone.
    json request(const std::string& cmd, const json& data, uint32_t task) {
        send(cmd, data, task);
        return answer(cmd + ".status", task);
    }

    // Declared before client and therefore destroyed after it, so the client goes while the bus
    // still exists.
    qvtest::SystemdBusPeer peer;
    std::unique_ptr<systemd> client;
};

}  // namespace

TEST_F(ServiceHandlerPeer, StatusAsksForTheCompletedName) {
    // The endings .service, .socket and .slice are kept and the other names here get .service
    // appended, so cron.timer becomes cron.timer.service. Units the mock was not given are
    // reported as invalid, still with success true.
    const struct {
        const char* asked;
        const char* unit;
        const char* status;
    } rows[] = {
        {"nginx", "nginx.service", "inactive"},          {"nginx.service", "nginx.service", "inactive"},
        {"dbus.socket", "dbus.socket", "inactive"},      {"system.slice", "system.slice", "invalid"},
        {"cron.timer", "cron.timer.service", "invalid"}, {"nosuch", "nosuch.service", "invalid"},
    };
    uint32_t task = 10;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.asked);
        // The parentheses around the json are needed: braces do not keep their commas from
        // splitting the macro's arguments.
        EXPECT_EQ(request("systemd.unit.status.request", {{"service", r.asked}}, ++task),
                  (json{{"success", true}, {"data", {{"name", r.unit}, {"status", r.status}}}}));
        EXPECT_NE(peer.callLog().find("GetUnit \"" + std::string(r.unit) + "\""), std::string::npos);
    }
    // The uncompleted name must not have been tried either; the closing quote keeps
    // cron.timer.service from matching.
    EXPECT_EQ(peer.callLog().find("GetUnit \"cron.timer\""), std::string::npos);
}

// A zone name the tables lack was logged as an emergency with a backtrace;
// it is the panel's mistake: a failure answer naming the zone and one
// warning line, before any journal is read.
TEST_F(ServiceHandlerPeer, UnknownTimeZoneIsAnOrdinaryError) {
    qvtest::LogCapture log;
    const json got = request("systemd.unit.log.get",
                             {{"service", "nginx"}, {"lines", 3}, {"timezone", "Nowhere/Else"}}, 30);
    EXPECT_EQ(got["success"], false);
    EXPECT_NE(got.value("detail", "").find("Unknown time zone: Nowhere/Else"), std::string::npos) << got;
    const std::string expected =
        "WARNING QVCP exception: Unknown time zone: Nowhere/Else (command: systemd.unit.log.get, taskId: 30)";
    size_t warnings = 0;
    for (const std::string& line : log.got) {
        for (const char* severe : {"EMERG ", "ALERT ", "CRIT ", "ERR "})
            EXPECT_NE(line.rfind(severe, 0), 0u) << line;
        warnings += line.rfind("WARNING ", 0) == 0;
    }
    EXPECT_TRUE(log.contains(expected)) << ::testing::PrintToString(log.got);
    EXPECT_EQ(warnings, 1u) << "a backtrace or a second line: " << ::testing::PrintToString(log.got);
}

TEST_F(ServiceHandlerPeer, ControlAnswersWithTheNameAsRequested) {
    for (const char* action : {"start", "stop", "restart", "reload"}) {
        SCOPED_TRACE(action);
        // The answer repeats nginx as it was sent, while the manager is called with nginx.service,
        // as the call log check after the loop shows for restart.
        EXPECT_EQ(request("systemd.unit.control", {{"service", "nginx"}, {"action", action}}, 20),
                  (json{{"success", true}, {"data", {{"name", "nginx"}, {"action", action}}}}));
    }
    EXPECT_NE(peer.callLog().find("RestartUnit \"nginx.service\" \"replace\""), std::string::npos);

    qvtest::LogCapture log;
    EXPECT_EQ(request("systemd.unit.control", {{"service", "nosuch"}, {"action", "start"}}, 21),
              (json{{"success", false},
                    {"data", {{"name", "nosuch"}, {"action", "start"}}},
                    {"detail", "Unit nosuch.service not loaded."}}));
    EXPECT_TRUE(log.contains("ERR Failed to start service unit nosuch: Unit nosuch.service not loaded."));

    // Actions are compared exactly; nothing reaches the manager.
    const json refused = request("systemd.unit.control", {{"service", "nginx"}, {"action", "Start"}}, 22);
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["detail"].get<std::string>().find("Invalid action"), std::string::npos) << refused;
}

TEST_F(ServiceHandlerPeer, MalformedRequestsAreRefused) {
    const std::string service =
        "Malformed payload: not an object or entry 'service' missing or not a string.";
    const std::string control =
        "Malformed payload: not an object or entry 'service' and/or 'action' missing or not a string.";
    const std::string lines =
        "Malformed payload: not an object or entry 'service' and/or 'lines' missing or not a string/number.";
    // Only whole numbers from zero up pass as lines: -1, 2.5 and the string "3" all get the text
    // for a wrong type. 10001 has the right type but is one past the limit, so it gets a text of
    // its own.
    const struct {
        const char* cmd;
        json data;
        std::string detail;
    } rows[] = {
        {"systemd.unit.status.request", {{"service", 5}}, service},
        {"systemd.unit.status.request", json::array({"nginx"}), service},
        {"systemd.unit.control", {{"service", "nginx"}}, control},
        {"systemd.unit.control", {{"service", "nginx"}, {"action", 1}}, control},
        {"systemd.unit.log.get", {{"service", "nginx"}, {"lines", -1}}, lines},
        {"systemd.unit.log.get", {{"service", "nginx"}, {"lines", 2.5}}, lines},
        {"systemd.unit.log.get", {{"service", "nginx"}, {"lines", "3"}}, lines},
        {"systemd.unit.log.get", {{"lines", 3}}, lines},
        // The read runs on the loop thread: bounded.
        {"systemd.unit.log.get",
         {{"service", "nginx"}, {"lines", 10001}},
         "Too many lines requested: at most 10000."},
    };
    uint32_t task = 30;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cmd) + " " + r.data.dump());
        const json got = request(r.cmd, r.data, ++task);
        EXPECT_EQ(got["success"], false);
        EXPECT_NE(got["detail"].get<std::string>().find(r.detail), std::string::npos) << got;
    }
}

TEST_F(ServiceHandlerPeer, MonitorPushesTheStateOnceAndThenEveryChange) {
    // The 5 is not a string and is passed over without failing the request; only nginx ends up
    // monitored.
    send("systemd.unit.status.monitor", {{"services", {"nginx", 5}}}, 40);
    qvcptest::Packet p = nextNamed("systemd.unit.status.change", 60);
    ASSERT_EQ(p.cmd, "systemd.unit.status.change");
    // A push answers no request, so it carries task id 0 and not 40.
    EXPECT_EQ(p.task, 0u);
    EXPECT_EQ(p.parsed(), (json{{"name", "nginx"}, {"status", "inactive"}}));
    EXPECT_EQ(client->monitored(), std::list<std::string>{"nginx.service"});

    ASSERT_TRUE(peer.setState("nginx.service", "active"));
    p = nextNamed("systemd.unit.status.change", 60);
    EXPECT_EQ(p.parsed(), (json{{"name", "nginx"}, {"status", "active"}}));
    ASSERT_TRUE(peer.setState("nginx.service", "failed"));
    p = nextNamed("systemd.unit.status.change", 60);
    EXPECT_EQ(p.parsed(), (json{{"name", "nginx"}, {"status", "failed"}}));
    // No answer to the monitor request itself.
    EXPECT_TRUE(skipped.empty()) << skipped.front().cmd;

    // A sockets' name keeps its ending in the push.
    send("systemd.unit.status.monitor", {{"services", {"dbus.socket"}}}, 41);
    p = nextNamed("systemd.unit.status.change", 60);
    EXPECT_EQ(p.parsed(), (json{{"name", "dbus.socket"}, {"status", "inactive"}}));

    // A string instead of a list: answered, nothing changes.
    for (const char* cmd : {"systemd.unit.status.monitor", "systemd.unit.status.unmonitor"}) {
        const json got = request(cmd, {{"services", "nginx"}}, 42);
        EXPECT_EQ(got, (json{{"success", false},
                             {"detail",
                              "Malformed payload: not an object or entry 'services' missing or not an "
                              "array."}}));
    }
    EXPECT_EQ(client->monitored(), (std::list<std::string>{"nginx.service", "dbus.socket"}));

    // No answer is waited for; the loop runs until the client's own list shows that both units are
    // gone.
    send("systemd.unit.status.unmonitor", {{"services", {"nginx", "dbus.socket"}}}, 43);
    ASSERT_TRUE(runUntil([&] { return client->monitored().empty(); }));
}

TEST_F(ServiceHandlerPeer, LostBusIsAnsweredAndRecoveredFrom) {
    peer.stop();
    // The client notices the loss only while the loop runs. Without this wait the requests below
    // could meet a client that still counts as connected.
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return !client->isConnected(); }));

    // The status answer carries the completed nginx.service, the control answer below the name as
    // sent.
    EXPECT_EQ(
        request("systemd.unit.status.request", {{"service", "nginx"}}, 50),
        (json{{"success", false}, {"data", {{"name", "nginx.service"}}}, {"detail", "dBus not connected!"}}));
    EXPECT_EQ(request("systemd.unit.control", {{"service", "nginx"}, {"action", "stop"}}, 51),
              (json{{"success", false},
                    {"data", {{"name", "nginx"}, {"action", "stop"}}},
                    {"detail", "dBus not connected!"}}));
    {
        qvtest::LogCapture log;
        // Monitoring without a bus still records the unit; only reading its initial state fails,
        // which shows in the log.
        send("systemd.unit.status.monitor", {{"services", {"nginx"}}}, 52);
        ASSERT_TRUE(runUntil([&] { return !client->monitored().empty(); }));
        EXPECT_TRUE(log.contains(
            "ERR Failed to get initial service state for service 'nginx.service': dBus not connected!"));
    }

    ASSERT_TRUE(peer.start());
    // Called by hand because the client's reconnect callback is empty; the restarted mock is then
    // given its unit again.
    client->connect();
    ASSERT_TRUE(client->isConnected());
    ASSERT_TRUE(peer.addUnit("nginx.service"));
    EXPECT_EQ(request("systemd.unit.status.request", {{"service", "nginx"}}, 53),
              (json{{"success", true}, {"data", {{"name", "nginx.service"}, {"status", "inactive"}}}}));
    // The unit monitored while the bus was down is watched on the new one.
    ASSERT_TRUE(peer.setState("nginx.service", "active"));
    qvcptest::Packet p = nextNamed("systemd.unit.status.change", 60);
    EXPECT_EQ(p.parsed(), (json{{"name", "nginx"}, {"status", "active"}}));
}

namespace {

// One entry of the journal export format; values with a line break or a byte
// outside ASCII take the binary form.
std::string svcJournalEntry(uint64_t usec, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n";
    for (auto& [name, value] : fields) {
        bool binary = false;
        // Read as unsigned because a signed char never reaches 0x80, and a byte such as 0xff would
        // pass for ASCII.
        for (unsigned char c : value) binary = binary || c == '\n' || c >= 0x80;
        if (!binary) {
            out += name + "=" + value + "\n";
            continue;
        }
        out += name + "\n";
        uint64_t n = value.size();
        // The binary form is the name on a line of its own, the length as 64 bits with the low
        // byte first, then the raw value. The message with the byte 0xff is ten bytes long, so its
        // length is written as 0x0a and seven zero bytes.
        for (int i = 0; i < 8; ++i) out += char((n >> (8 * i)) & 0xff);
        out += value + "\n";
    }
    return out + "\n";
}

const char* const svcJournalRemote = "/lib/systemd/systemd-journal-remote";

}  // namespace

// The host's journal is read: the test lays its own files over /var/log in a
// mount namespace of its own.
TEST(ServiceHandlerJournal, ReadInAPrivateMountNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    QV_REQUIRE_PROGRAM(svcJournalRemote);
    // Starts this test program again under unshare, limited to the tests of the journal fixture;
    // the last argument names the variable their SetUp looks for. Private propagation keeps mounts
    // made inside from reaching the host.
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "ServiceHandlerJournalInside.*", "QV_SVC_JOURNAL_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

class ServiceHandlerJournalInside : public clienttest::CommandLinkTest {
protected:
    void SetUp() override {
        // Without this check a plain run of the test program as root would mount over the host's
        // own /var/log.
        if (!getenv("QV_SVC_JOURNAL_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";
        const std::string unit = "qtest-agent.service";
        std::string text;
        // 1700000000 is 2023-11-14 22:13:20 UTC. The fraction .999999 has to be cut off, not
        // rounded up to 22:13:21.
        text += svcJournalEntry(1700000000999999, {{"_SYSTEMD_UNIT", unit}, {"MESSAGE", "hello 1"}});
        // Logged by process 1 under init.scope but naming the unit in UNIT; such a line counts as
        // the unit's.
        text += svcJournalEntry(
            1700000001500000,
            {{"_SYSTEMD_UNIT", "init.scope"}, {"_PID", "1"}, {"UNIT", unit}, {"MESSAGE", "Started it."}});
        // This entry and the next differ in the .service ending, which shows under which name a
        // request for dbus.socket reads.
        text += svcJournalEntry(1700000002000000, {{"_SYSTEMD_UNIT", "dbus.socket"}, {"MESSAGE", "socket"}});
        text += svcJournalEntry(1700000003000000,
                                {{"_SYSTEMD_UNIT", "dbus.socket.service"}, {"MESSAGE", "socket service"}});
        text += svcJournalEntry(1700000004000000, {{"_SYSTEMD_UNIT", unit}, {"MESSAGE", "bad \xff byte"}});
        // A local user's line that names the unit is not the unit's.
        text += svcJournalEntry(1700000005000000,
                                {{"_PID", "4242"}, {"_UID", "1000"}, {"UNIT", unit}, {"MESSAGE", "forged"}});
        // The temporary directory is later mounted as /var/log, so the file in it appears as
        // /var/log/journal/test.journal.
        ASSERT_EQ(mkdir(dir.file("journal").c_str(), 0755), 0) << strerror(errno);
        const std::string input = dir.write("input.export", text);
        auto r = qvtest::run(
            {svcJournalRemote, "--split-mode=none", "--output=" + dir.file("journal/test.journal"), input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(mount(dir.path().c_str(), "/var/log", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // Set only once the mount has succeeded: TearDown runs even if SetUp stops early, and must
        // undo no more than was done.
        varLogMounted = true;
        struct stat st;
        // An empty tmpfs hides any journal the host keeps under /run/log, whose lines could
        // otherwise mix with the test's. Where the directory does not exist there is nothing to
        // hide.
        if (stat("/run/log", &st) == 0) {
            ASSERT_EQ(mount("tmpfs", "/run/log", "tmpfs", 0, nullptr), 0) << strerror(errno);
            runLogMounted = true;
        }
        ASSERT_TRUE(loadJournalLibrary());
        // The address names a socket that this fixture never creates, so these tests also show
        // that reading the journal needs no bus.
        client = std::make_unique<systemd>(&loop,
                                           systemd::Options{"unix:path=" + dir.file("nobus"), [](double) {}});
        ServiceHandler::addRoutes(router, *client);
        connect();
    }
    void TearDown() override {
        unloadJournalLibrary();
        if (runLogMounted) umount2("/run/log", MNT_DETACH);
        if (varLogMounted) umount2("/var/log", MNT_DETACH);
    }

    // The answer to a journal request (built from the request: its version,
    // the only one the link takes, and its task id).
    json journal(const json& data, uint32_t task) {
        send("systemd.unit.log.get", data, task);
        qvcptest::Packet p = nextNamed("systemd.unit.log.get.status");
        EXPECT_EQ(p.task, task);
        EXPECT_EQ(clienttest::packetVersion(p), 1u);
        return p.cmd.empty() ? json() : p.parsed();
    }
    static json lines(std::vector<std::string> texts) { return json{{"success", true}, {"data", texts}}; }

    qvtest::TempDir dir;
    bool varLogMounted = false;
    bool runLogMounted = false;
    std::unique_ptr<systemd> client;
};

TEST_F(ServiceHandlerJournalInside, NewestLinesOldestFirst) {
    // The lone byte 0xff is not valid UTF-8 and comes back as U+FFFD, the three bytes ef bf bd.
    const std::string bad = "2023-11-14 22:13:24 bad \xef\xbf\xbd byte";
    // Three of the six entries written in SetUp are the unit's, so asking for ten lines gives
    // three.
    EXPECT_EQ(journal({{"service", "qtest-agent"}, {"lines", 10}}, 1),
              lines({"2023-11-14 22:13:20 hello 1", "2023-11-14 22:13:21 Started it.", bad}));
    EXPECT_EQ(journal({{"service", "qtest-agent.service"}, {"lines", 1}}, 2), lines({bad}));
    // 10000 is the highest count accepted; the test of malformed requests covers 10001.
    EXPECT_EQ(journal({{"service", "qtest-agent"}, {"lines", 10000}}, 8),
              lines({"2023-11-14 22:13:20 hello 1", "2023-11-14 22:13:21 Started it.", bad}));
    EXPECT_EQ(journal({{"service", "qtest-agent"}, {"lines", 0}}, 3), lines({}));
    // The journal's completion appends ".service" to sockets too.
    EXPECT_EQ(journal({{"service", "dbus.socket"}, {"lines", 10}}, 4),
              lines({"2023-11-14 22:13:23 socket service"}));
}

TEST_F(ServiceHandlerJournalInside, TimeStampsInTheRequestedZone) {
    // Berlin is one hour ahead of UTC in November, so 22:13:20 becomes 23:13:20.
    json got = journal({{"service", "qtest-agent"}, {"lines", 3}, {"timezone", "Europe/Berlin"}}, 5);
    ASSERT_EQ(got["data"].size(), 3u) << got;
    EXPECT_EQ(got["data"][0], "2023-11-14 23:13:20 hello 1");
    // A timezone that is not a string is ignored, not refused: the times come out as in a request
    // without one.
    got = journal({{"service", "qtest-agent"}, {"lines", 3}, {"timezone", 5}}, 6);
    ASSERT_EQ(got["data"].size(), 3u) << got;
    EXPECT_EQ(got["data"][0], "2023-11-14 22:13:20 hello 1");
    // An unknown zone fails the request as a bad one: logged as a warning,
    // never as an emergency with a backtrace.
    send("systemd.unit.log.get", {{"service", "qtest-agent"}, {"lines", 3}, {"timezone", "Nowhere/Else"}}, 7);
    qvcptest::Packet p = nextNamed("systemd.unit.log.get.status");
    ASSERT_EQ(p.cmd, "systemd.unit.log.get.status");
    EXPECT_EQ(p.parsed()["success"], false);
    EXPECT_NE(p.parsed()["detail"].get<std::string>().find("Unknown time zone: Nowhere/Else"),
              std::string::npos)
        << p.parsed();
    for (const auto& line : log.lines()) EXPECT_GE(line.level, Log::ERR) << line.msg;
    EXPECT_EQ(
        log.matching("QVCP exception: Unknown time zone: Nowhere/Else (command: systemd.unit.log.get").size(),
        1u)
        << log.all();
}
