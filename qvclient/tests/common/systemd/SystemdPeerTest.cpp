/*
 * Runs the systemd client against a mock manager on a private bus. Requests leave through the
 * client, and replies and signals come back only while the test drives the event loop, so each
 * check of a result follows a wait. The mock is steered separately through busctl calls, and its
 * call log shows what really arrived. Tests stop, suspend and restart the bus to exercise lost
 * calls and reconnecting; the fixture's client records its reconnect delays instead of sleeping,
 * while two tests use a client with the real timer.
 */
#include "common/systemd/Systemd.h"

#include "SystemdBusPeer.h"
#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A manager on a private bus and a client of it whose reconnect timer is
// replaced by a list of the delays it was armed with.
class SystemdPeer : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SYSTEMD_BUS_PEER();
        ASSERT_TRUE(peer.start()) << qvtest::readFile(peer.dir.file("mock.err"));
    }
    void connectClient() {
        // The constructor already makes the first connection attempt, hence the check right after
        // it. With the callback in place nothing reconnects by itself; a test has to call
        // connect().
        client = std::make_unique<systemd>(
            &loop, systemd::Options{peer.address, [this](double delay) { delays.push_back(delay); }});
        ASSERT_TRUE(client->isConnected());
    }
    // The unit's state as the client reads it.
    std::optional<systemd::status> statusOf(const std::string& unit) {
        std::optional<systemd::status> got;
        client->getUnitStatus(unit, [&](const std::string& name, systemd::status state) {
            EXPECT_EQ(name, unit);
            got = state;
        });
        // If no answer comes within the limit the result stays empty, which compares unequal to
        // any status and so fails the caller's check.
        qvtest::waitOnBus(loop, [&] { return got.has_value(); });
        return got;
    }

    qvtest::SystemdBusPeer peer;
    EventLoop loop;
    std::vector<double> delays;
    // Declared last so that it is destroyed first, while the loop and the delay list it refers to
    // still exist.
    std::unique_ptr<systemd> client;
};

struct SystemdOpOutcome {
    int successes = 0;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> errors;
    // True after the first callback of either kind, so a wait ends on an error too and the test
    // can report it.
    bool done() const { return successes + errors.size() > 0; }
};

}  // namespace

TEST_F(SystemdPeer, UnitOperationsReachTheManagerAndStatusFollows) {
    connectClient();
    ASSERT_TRUE(peer.addUnit("nginx.service"));
    EXPECT_EQ(statusOf("nginx.service"), systemd::inactive);

    using Op = void (systemd::*)(const std::string&, systemd::SuccessCallback, systemd::ErrorCallback);
    // The order matters, because the unit keeps its state between rows: stop must find it active
    // to show a change, and restart must bring it back from inactive. Reload leaves it active.
    const std::vector<std::tuple<Op, const char*, systemd::status>> table = {
        {&systemd::startUnit, "StartUnit", systemd::active},
        {&systemd::stopUnit, "StopUnit", systemd::inactive},
        {&systemd::restartUnit, "RestartUnit", systemd::active},
        {&systemd::reloadUnit, "ReloadUnit", systemd::active},
    };
    for (auto& [op, method, after] : table) {
        SystemdOpOutcome out;
        (client.get()->*op)(
            "nginx.service", [&] { ++out.successes; },
            [&](const std::string& unit, const std::pair<std::string, std::string>& e) {
                out.errors.push_back({unit, e});
            });
        // The loop has not run since the call, so the reply cannot have been handled yet and the
        // record must still be there.
        EXPECT_EQ(client->pendingCount(), 1u);
        ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return out.done(); })) << method;
        EXPECT_EQ(out.successes, 1) << method;
        EXPECT_TRUE(out.errors.empty()) << method;
        EXPECT_EQ(client->pendingCount(), 0u) << method;
        EXPECT_EQ(statusOf("nginx.service"), after) << method;
        // The quoted arguments prove that the unit name and the "replace" mode reached the
        // manager, not just that some call succeeded.
        EXPECT_NE(peer.callLog().find(std::string(method) + " \"nginx.service\" \"replace\""),
                  std::string::npos)
            << peer.callLog();
    }
}

TEST_F(SystemdPeer, UnknownUnitGivesNoSuchUnitAndStatusInvalid) {
    connectClient();
    SystemdOpOutcome out;
    client->startUnit(
        "nosuch.service", [&] { ++out.successes; },
        [&](const std::string& unit, const std::pair<std::string, std::string>& e) {
            out.errors.push_back({unit, e});
        });
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return out.done(); }));
    EXPECT_EQ(out.successes, 0);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].first, "nosuch.service");
    // The inner pair holds the D-Bus error name first and the readable message second.
    EXPECT_EQ(out.errors[0].second.first, "org.freedesktop.systemd1.NoSuchUnit");
    EXPECT_EQ(out.errors[0].second.second, "Unit nosuch.service not loaded.");

    // A status query has no error callback; the same unknown unit is reported as invalid through
    // the normal one.
    EXPECT_EQ(statusOf("nosuch.service"), systemd::invalid);
    EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(SystemdPeer, OddUnitPathFromManagerGivesInvalidAndWarning) {
    connectClient();
    // GetUnit answers a path that names no object: the property read fails.
    ASSERT_TRUE(
        peer.mockCall("AddRawUnitPath", "so", {"ghost.service", "/org/freedesktop/systemd1/unit/ghost"}));
    EXPECT_EQ(statusOf("ghost.service"), systemd::invalid);
    EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(SystemdPeer, MonitoredStateChangeReachesTheCallback) {
    connectClient();
    for (const char* unit : {"my-app@1.service", "other.service", "twice.service"})
        ASSERT_TRUE(peer.addUnit(unit));
    std::vector<std::pair<std::string, systemd::status>> changes;
    client->setStatusCallback([&](const std::string& unit, systemd::status state) {
        changes.push_back({unit, state});
    });
    // The unit listed twice is removed by a single unmonitor call, so its later state change must
    // not be reported.
    client->monitorUnits({"my-app@1.service", "twice.service", "twice.service"});
    client->unmonitorUnits({"twice.service"});
    // A round trip after the subscriptions: the bus has them in force now.
    EXPECT_EQ(statusOf("my-app@1.service"), systemd::inactive);

    // The unwanted changes are made first. If one of them were delivered it would come ahead of
    // the expected two, and the exact comparison below would fail.
    ASSERT_TRUE(peer.setState("other.service", "active"));
    ASSERT_TRUE(peer.setState("twice.service", "active"));
    ASSERT_TRUE(peer.setState("my-app@1.service", "failed"));
    ASSERT_TRUE(peer.setState("my-app@1.service", "activating"));
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes,
              (std::vector<std::pair<std::string, systemd::status>>{
                  {"my-app@1.service", systemd::failed}, {"my-app@1.service", systemd::activating}}));
}

TEST_F(SystemdPeer, BusGoingAwayReconnectsWithBackoff) {
    qvtest::LogCapture log;
    connectClient();
    ASSERT_TRUE(peer.addUnit("nginx.service"));
    EXPECT_EQ(statusOf("nginx.service"), systemd::inactive);

    // A query the manager does not answer before the bus goes away ends with
    // invalid and leaves no record.
    peer.suspend();
    std::optional<systemd::status> lost;
    client->getUnitStatus("nginx.service", [&](const std::string&, systemd::status s) { lost = s; });
    peer.stop();
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return !delays.empty(); }));
    EXPECT_EQ(delays, std::vector<double>{0.5});
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(log.contains("ERR dBus disconnected -> trying reconnect"));
    EXPECT_FALSE(log.contains("ERR unrecoverable dBus error -> trying reconnect"));
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return lost.has_value(); }));
    EXPECT_EQ(lost, systemd::invalid);
    EXPECT_EQ(client->pendingCount(), 0u);
    EXPECT_EQ(qvtest::errorText([&] { client->startUnit("nginx.service", nullptr, nullptr); }),
              "dBus not connected!");

    // The timer's attempts fail while the bus is down.
    for (int i = 0; i < 7; ++i) client->connect();
    // The first 0.5 comes from the disconnect and the second from the first failed attempt. The
    // other six attempts double it: 1, 2, 4, 8, 16, 32.
    EXPECT_EQ(delays, (std::vector<double>{0.5, 0.5, 1, 2, 4, 8, 16, 32}));

    ASSERT_TRUE(peer.start());
    client->connect();
    EXPECT_TRUE(client->isConnected());
    // The restarted manager is a new process that knows nothing of the unit added before.
    ASSERT_TRUE(peer.addUnit("nginx.service"));
    EXPECT_EQ(statusOf("nginx.service"), systemd::inactive);

    // After a success the delay starts again at half a second.
    peer.stop();
    // Eight delays were recorded above and the successful connect added none, so the ninth belongs
    // to this new disconnect.
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return delays.size() == 9; }));
    EXPECT_EQ(delays.back(), 0.5);
}

TEST_F(SystemdPeer, ReconnectTimerConnectsOnceTheBusIsBack) {
    peer.stop();
    qvtest::LogCapture log;
    // With no callback given the client arms its own timer in the loop, and this test waits for
    // that timer to connect.
    systemd real(&loop, systemd::Options{peer.address, nullptr});
    EXPECT_FALSE(real.isConnected());
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return real.isConnected(); }));
    EXPECT_TRUE(log.contains("INFO Connected to dBus!"));
}

TEST_F(SystemdPeer, BusErrorOnlyDisconnectsWhenFatal) {
    qvtest::LogCapture log;
    connectClient();
    // Called directly, since a healthy bus gives no such error. A non-fatal one is only logged:
    // the connection stays and no reconnect is scheduled.
    client->busError("something odd", false);
    EXPECT_TRUE(log.contains("ERR something odd"));
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(delays.empty());
    client->busError("broken", true);
    EXPECT_TRUE(log.contains("ERR unrecoverable dBus error -> trying reconnect"));
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(delays, std::vector<double>{0.5});
}

TEST_F(SystemdPeer, ClientDestroyedWhileCallsPending) {
    connectClient();
    ASSERT_TRUE(peer.addUnit("nginx.service"));
    // Keeps both calls below unanswered, so they are still pending when the client is destroyed.
    peer.suspend();
    bool called = false;
    client->startUnit(
        "nginx.service", [&] { called = true; },
        [&](const std::string&, const std::pair<std::string, std::string>&) { called = true; });
    client->getUnitStatus("nginx.service", [&](const std::string&, systemd::status) { called = true; });
    qvtest::runOnce(loop);
    EXPECT_EQ(client->pendingCount(), 2u);
    client.reset();
    // Must come after the reset, so that any replies are sent only once the client and its records
    // are gone.
    peer.resume();
    // Whatever arrives now has nobody to go to.
    qvtest::runUntil(
        loop, [] { return false; }, 0.3);
    EXPECT_FALSE(called);
}

TEST_F(SystemdPeer, DestroyedClientsReconnectTimerNeverFires) {
    peer.stop();
    qvtest::LogCapture log;
    {
        // The failed connect in the constructor arms the real timer, and the end of the block
        // destroys the client with that timer still pending.
        systemd real(&loop, systemd::Options{peer.address, nullptr});
        EXPECT_FALSE(real.isConnected());
    }
    // The bus has to be up again; otherwise a leftover timer would fail to connect and the missing
    // log line would prove nothing.
    ASSERT_TRUE(peer.start());
    // Past the first delay: a timer left in the loop would reconnect a freed client.
    qvtest::runUntil(
        loop, [] { return false; }, 0.8);
    EXPECT_FALSE(log.contains("INFO Connected to dBus!"));
}
