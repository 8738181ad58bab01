/*
 * Plays the panel server and checks how the worker's side answers, in three setups: request
 * handlers over a socket pair, a real server link to a listening UNIX socket, and a link that
 * finds no server while the test moves the clock. In the first two the test writes packets as the
 * panel, lets the event loop run and reads back what the worker sent. Server configuration,
 * connected services, transfer address, crash reports and the clock are static state that outlives
 * a fixture, so fixtures and tests set or reset it themselves.
 */
#include "client/BasicHandler.h"
#include "client/ClientChild.h"
#include "client/link/PanelSettingsHandler.h"
#include "client/link/ServerLink.h"
#include "client/transfer/TransferClient.h"

#include "ClientTestSupport.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/TimeoutManager.h"
#include "Util/CrashReport.h"
#include "support/LogCapture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The server router of the worker over one end of a socket pair, the test
// playing the panel server on the other.
class ServerSessionTest : public qvcptest::PairTest {
protected:
    // The router gets fillErrorReply so that a handler's exception becomes a ".status" reply with
    // the details that FailedCommandRepliesWithIdentifyingDetails compares.
    ServerSessionTest() : router(nullptr, &ClientChild::fillErrorReply), reader(peer) {
        EXPECT_TRUE(clienttest::loadConfig(dir, "terminal = none\n"));
        BasicHandler::addRoutes(router, loop, nullptr, hostInfo);
        PanelSettingsHandler::addRoutes(router);
        // These commands do nothing but throw, which leads each of them straight into the error
        // reply.
        for (const char* cmd :
             {"QV.web.configure", "QV.db.create", "QV.mail.add", "policy.set", "QV.cron.set"})
            router.addCmd(cmd, false, QvcpConnection::BinaryHandler([](QvcpRequest&) {
                              throw std::runtime_error("no database");
                          }));
        onRequest = [this](QvcpRequest& r) { router.route(r); };
        // The configuration is static; values from an earlier test would otherwise still be found
        // here.
        ServerLink::serverConfig().clear();
    }
    // Transfer clients are reached through static functions and do not belong to the fixture, so
    // it has to end them itself.
    ~ServerSessionTest() override { TransferClient::destroyAll(); }

    qvcptest::Packet next() {
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        return p;
    }
    // Nothing more arrives within one loop pass.
    bool quiet() {
        // take() does not wait, so the loop pass gives a pending reply its chance to be sent. A
        // packet that is found is consumed and makes the result false.
        qvtest::runOnce(loop);
        qvcptest::Packet p;
        return !reader.take(p);
    }

    qvtest::TempDir dir;
    // Declared before the router and so destroyed after it: the routes keep referring to this
    // object, and tests change it between requests.
    json hostInfo = {{"hostname", "h"}};
    QvcpRouter router;
    qvcptest::PeerReader reader;
};

}  // namespace

TEST_F(ServerSessionTest, AuthOkAnswersSysinfoThenNoticesAndSetsDataAddress) {
    std::string policy = "policy", backup = "Backup";
    setServiceConnected(policy, true);
    setServiceConnected(backup, true);
    peerWrite(qvcptest::wire("AUTH_OK", R"({"serverConfig":{"qvcp_data_port_offset":"1","other":"x"}})"));
    auto sysinfo = next();
    EXPECT_EQ(sysinfo.cmd, "SYSINFO");
    // "terminal" is not part of hostInfo; it is added from the configuration file the fixture
    // loaded.
    EXPECT_EQ(sysinfo.parsed(), (json{{"hostname", "h"}, {"terminal", "none"}}));
    // The notices follow in the sorted order of the service list, so "backup" comes before
    // "policy" although it was connected second.
    EXPECT_EQ(next().cmd, "QV.backup.connected");
    auto notice = next();
    EXPECT_EQ(notice.cmd, "QV.policy.connected");
    EXPECT_EQ(notice.data, "");
    // Port 788 plus the offset "1" from serverConfig.
    EXPECT_EQ(TransferClient::currentAddress(), "panel.example.org:789");
    EXPECT_EQ(ServerLink::serverConfig().at("other"), "x");
    // The service list is static, so leftover entries would add notices to the answers in later
    // tests.
    setServiceConnected(policy, false);
    setServiceConnected(backup, false);

    // Without serverConfig the previous configuration stays.
    peerWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().cmd, "SYSINFO");
    EXPECT_EQ(ServerLink::serverConfig().at("qvcp_data_port_offset"), "1");
}

// The text of "SYSINFO" is kept between answers: new host information, a
// new "terminal" and bytes that are not UTF-8 must still reach the server.
TEST_F(ServerSessionTest, SysinfoFollowsTheHostInformation) {
    peerWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().parsed(), (json{{"hostname", "h"}, {"terminal", "none"}}));
    hostInfo["hostname"] = "h2";
    peerWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().parsed(), (json{{"hostname", "h2"}, {"terminal", "none"}}));
    ASSERT_TRUE(clienttest::loadConfig(dir, "terminal = all\n"));
    peerWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().parsed(), (json{{"hostname", "h2"}, {"terminal", "all"}}));
    // The byte 0xFF cannot occur in UTF-8; the server must receive U+FFFD in its place.
    hostInfo["hostname"] = "h\xff";
    // Created only now and hiding the fixture's log, so the count below covers just the two
    // answers that follow.
    qvtest::LogCapture log;
    // The second answer has unchanged data, yet the warning must appear again: two requests, two
    // log lines.
    for (int i = 0; i < 2; i++) {
        peerWrite(qvcptest::wire("AUTH_OK", "{}"));
        EXPECT_EQ(next().parsed(), (json{{"hostname", "h\ufffd"}, {"terminal", "all"}}));
    }
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(),
                         "WARNING Data of 'SYSINFO' held bytes that are not UTF-8; they were replaced"),
              2);
}

TEST_F(ServerSessionTest, AuthOkWithBadOffsetRepliesFailureAndNoSysinfo) {
    // One row for each way to fail: a sum above 65535 (788 + 64748 = 65536), text that is no
    // number, and a JSON number where a string is required.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"serverConfig":{"qvcp_data_port_offset":"64748"}})", "Invalid port 65536 for QVCP data socket"},
        {R"({"serverConfig":{"qvcp_data_port_offset":"many"}})", "stoi"},
        {R"({"serverConfig":{"qvcp_data_port_offset":1}})", "type must be string, but is number"},
    };
    for (const auto& [data, detail] : cases) {
        ServerLink::serverConfig().clear();
        peerWrite(qvcptest::wire("AUTH_OK", data));
        auto reply = next();
        EXPECT_EQ(reply.cmd, "AUTH_OK.status") << data;
        EXPECT_EQ(reply.parsed()["success"], false) << data;
        EXPECT_NE(reply.parsed()["detail"].get<std::string>().find(detail), std::string::npos) << reply.data;
        // The failure reply must be the only answer; a "SYSINFO" sent despite the bad offset would
        // turn up here.
        EXPECT_TRUE(quiet()) << data;
    }
    EXPECT_EQ(TransferClient::currentAddress(), "");
}

TEST_F(ServerSessionTest, FailedCommandRepliesWithIdentifyingDetails) {
    // Holds more members than any single reply may repeat, so the cases show which ones are picked
    // for each command. "login" is left out on purpose: for "QV.db.create" it must come back as
    // null.
    const std::string data = R"({"server":"db1","name":"shop","domain":"d","mail":"m@d","other":1})";
    const std::vector<std::pair<std::string, json>> cases = {
        {"QV.web.configure", {{"server", "db1"}}},
        {"QV.db.create", {{"server", "db1"}, {"name", "shop"}, {"login", nullptr}}},
        {"QV.mail.add", {{"name", "shop"}, {"domain", "d"}}},
        {"policy.set", {{"mail", "m@d"}}},
        {"QV.cron.set", json::object()},
    };
    for (const auto& [cmd, members] : cases) {
        peerWrite(qvcptest::wire(cmd, data, 0, 1, 0));
        auto reply = next();
        EXPECT_EQ(reply.cmd, cmd + ".status");
        json got = reply.parsed();
        EXPECT_EQ(got["success"], false);
        EXPECT_NE(got["detail"].get<std::string>().find("no database"), std::string::npos) << reply.data;
        // With the two common members removed, the rest must match exactly, so an extra member
        // such as "other" fails the comparison.
        got.erase("success");
        got.erase("detail");
        EXPECT_EQ(got, members) << cmd;
    }
    // Data that is no object: still a reply (without a task id), and a log line.
    peerWrite(qvcptest::wire("QV.db.create", "[1,2]", 0, 1, 0));
    EXPECT_EQ(next().cmd, "QV.db.create.status");
    // Error 305 is the JSON library refusing a string key on an array. It is raised while the
    // error details are gathered, and the reply still has to go out.
    EXPECT_EQ(log.matching("Exception while QVCP Error handler: [json.exception.type_error.305]").size(), 1u)
        << log.all();
}

TEST_F(ServerSessionTest, PanelSettingsSwitchesCrashReports) {
    const std::string marker = dir.file("crash.enabled");
    // The existence of the marker file is how this test sees whether reports are switched on.
    CrashReport::init("https://crash.invalid/api/v1/backtrace", json::object(), marker);
    struct stat st;

    peerWrite(qvcptest::wire("QV.panel.settings", R"({"crashReportEnabled":true})"));
    // Writing the packet only queues it for the worker; the loop has to run before the file can
    // appear. A successful change sends no reply, which the next check confirms.
    ASSERT_TRUE(runUntil([&] { return stat(marker.c_str(), &st) == 0; }));
    EXPECT_TRUE(quiet());

    // A string is not accepted as a boolean: the request fails and the earlier setting stays.
    peerWrite(qvcptest::wire("QV.panel.settings", R"({"crashReportEnabled":"no"})"));
    auto reply = next();
    EXPECT_EQ(reply.cmd, "QV.panel.settings.status");
    EXPECT_EQ(reply.parsed()["success"], false);
    EXPECT_NE(reply.data.find("type must be boolean, but is string"), std::string::npos) << reply.data;
    EXPECT_EQ(stat(marker.c_str(), &st), 0);

    // A missing member is no error and leaves the setting alone, unlike false, which removes the
    // marker.
    peerWrite(qvcptest::wire("QV.panel.settings", "{}"));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(stat(marker.c_str(), &st), 0);
    peerWrite(qvcptest::wire("QV.panel.settings", R"({"crashReportEnabled":false})"));
    ASSERT_TRUE(runUntil([&] { return stat(marker.c_str(), &st) != 0; }));
    // The crash report settings are static and would otherwise keep pointing into this test's
    // temporary directory.
    CrashReport::init("", json::object(), "");
}

namespace {

// The worker's server link against a UNIX socket the test listens on.
class ServerLinkHeldTest : public qvcptest::QvcpLoopTest {
protected:
    ServerLinkHeldTest() : router(nullptr, &ClientChild::fillErrorReply) {
        path = dir.file("panel.sock");
        EXPECT_TRUE(
            clienttest::loadConfig(dir, "server = socket:" + path + "\nqvcp_local = socket:local.sock\n"));
        // Non-blocking, so that accept4 in acceptPanel returns at once when no connection is
        // waiting and the loop can go on running the worker's side.
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is left out of the copy, so the path always ends
        // with a zero.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listenFd, 4), 0);
        BasicHandler::addRoutes(router, loop, nullptr, hostInfo);
    }
    ~ServerLinkHeldTest() override {
        if (panelFd >= 0) close(panelFd);
        close(listenFd);
    }
    bool acceptPanel() {
        // Only one panel connection is kept. A caller that closed the descriptor itself must set
        // it to -1 first, or it would be closed twice here.
        if (panelFd >= 0) close(panelFd);
        panelFd = -1;
        bool ok = runUntil([&] {
            // The condition may run several times; the check keeps it from accepting a second
            // connection over the first.
            if (panelFd < 0) panelFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            return panelFd >= 0;
        });
        // A new reader for each connection, so bytes left over from the previous one cannot mix
        // with the new packets.
        if (ok) reader = std::make_unique<qvcptest::PeerReader>(panelFd);
        return ok;
    }
    qvcptest::Packet next() {
        qvcptest::Packet p;
        bool got = false;
        // Once a packet is taken, take() is not called again, as a further call could replace it
        // with the one after it.
        runUntil([&] { return got = got || reader->take(p); });
        EXPECT_TRUE(got);
        return p;
    }
    void panelWrite(const std::string& bytes) {
        // ASSERT_EQ needs a function that returns void and leaves only this helper, not the
        // calling test.
        ASSERT_EQ(write(panelFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    qvtest::TempDir dir;
    std::string path;
    int listenFd = -1;
    int panelFd = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
    json hostInfo = json::object();
    QvcpRouter router;
};

}  // namespace

TEST_F(ServerLinkHeldTest, PacketsWaitForAuthOkAcrossReconnects) {
    ClientChild child;
    child.initServerConnection(loop, nullptr, router);
    ASSERT_EQ(ServerLink::client(), child.serverLink());
    ASSERT_TRUE(child.serverLink()->connect(ClientChild::serverConnectAddress("socket:" + path, 1)));
    ASSERT_TRUE(acceptPanel());

    auto auth = next();
    // Header, command and data together are compared with a packet built by the test helper, so
    // the whole first packet is covered.
    EXPECT_EQ(auth.header + auth.cmd + auth.data, qvcptest::wire("AUTH", authData("host-1").dump()));
    // Sent before the panel has accepted the link: the packet has to be held and may appear only
    // after "SYSINFO".
    EXPECT_EQ(ServerLink::client()->send(QvcpPacket("REPORT.one", json{{"n", 1}}, 1), true), 2u);

    panelWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().cmd, "SYSINFO");
    EXPECT_EQ(next().cmd, "REPORT.one");

    // A lost link: packets wait again until the next acceptance.
    close(panelFd);
    panelFd = -1;
    // The worker must have noticed the loss before the next send; until then it still counts as
    // authenticated and would not hold the packet.
    ASSERT_TRUE(runUntil([&] { return !child.serverLink()->getAuthenticated(); }));
    ServerLink::client()->send(QvcpPacket("REPORT.two", json{{"n", 2}}, 1), true);
    ASSERT_TRUE(acceptPanel());
    EXPECT_EQ(next().cmd, "AUTH");
    // Gives a packet that is wrongly released after "AUTH" the chance to arrive, so that the check
    // below can catch it.
    qvtest::runOnce(loop);
    qvcptest::Packet early;
    EXPECT_FALSE(reader->take(early));
    panelWrite(qvcptest::wire("AUTH_OK", "{}"));
    EXPECT_EQ(next().cmd, "SYSINFO");
    EXPECT_EQ(next().cmd, "REPORT.two");
    EXPECT_FALSE(child.legacyMode());
}

namespace {

// The worker's server link while no server answers, on a clock the test moves.
class ServerLinkBackoffTest : public qvcptest::QvcpLoopTest {
protected:
    ServerLinkBackoffTest() : router(nullptr, &ClientChild::fillErrorReply) {
        // A fixed start on a clock that only the test moves, so waits of 32 seconds take no real
        // time.
        qvtest::fakeNow = 1000000;
        TimeoutManager::setClock(qvtest::fakeClock);
    }
    ~ServerLinkBackoffTest() override { TimeoutManager::setClock(nullptr); }

    // Runs `passes` failed passes, each at the deadline the previous one set,
    // and returns the announced delays.
    std::vector<long> failedPasses(ProtocolClient& link, int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            // A deadline of 0 means that no retry is scheduled yet; the handler may be called only
            // after the failed attempt has set one.
            EXPECT_TRUE(runUntil([&] { return link.getDeadline() != 0; }));
            // Jumps exactly to the deadline and calls the handler directly in place of the timer.
            qvtest::fakeNow = link.getDeadline();
            link.timeoutHandler();
        }
        // The last pass may still be resolving on its helper thread.
        runUntil([&] { return log.matching("client reconnecting in ").size() > size_t(passes); });
        std::vector<long> out;
        // The number starts 4 characters after the beginning of " in ", and stol stops at the
        // first character that is no digit.
        for (auto& line : log.matching("client reconnecting in "))
            out.push_back(std::stol(line.msg.substr(line.msg.find(" in ") + 4)));
        return out;
    }

    qvtest::TempDir dir;
    QvcpRouter router;
};

}  // namespace

TEST_F(ServerLinkBackoffTest, DelayDoublesToThirtyTwoSecondsAndNeverGivesUp) {
    ASSERT_TRUE(clienttest::loadConfig(
        dir, "server = socket:" + dir.file("panel.sock") + "\nqvcp_local = socket:local.sock\n"));
    ClientChild child;
    child.initServerConnection(loop, nullptr, router);
    ASSERT_TRUE(child.serverLink()->connect("socket:" + dir.file("panel.sock")));
    // Nothing listens on the path, so each attempt fails. Eight passes after the first attempt
    // give nine delays: doubling from 1 to 32, then staying there.
    EXPECT_EQ(failedPasses(*child.serverLink(), 8), (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32, 32}));
}

TEST_F(ServerLinkBackoffTest, UnresolvableServerNameIsRetried) {
    ASSERT_TRUE(clienttest::loadConfig(dir, "server = panel.invalid\nqvcp_local = socket:local.sock\n"));
    ClientChild child;
    child.initServerConnection(loop, nullptr, router);
    // Atomic because the resolver may run on a helper thread while the test reads the count.
    std::atomic<int> lookups{0};
    child.serverLink()->setResolver([&lookups](const std::string&, const std::string&, addrinfo**) {
        ++lookups;
        return EAI_NONAME;
    });
    ASSERT_TRUE(child.serverLink()->connect(ClientChild::serverConnectAddress("panel.invalid", 1)));
    EXPECT_EQ(failedPasses(*child.serverLink(), 3), (std::vector<long>{1, 2, 4, 8}));
    // The first attempt and three retries make four lookups: the name is resolved anew each time,
    // so a name that becomes known later can still be found.
    EXPECT_EQ(lookups.load(), 4);
}
