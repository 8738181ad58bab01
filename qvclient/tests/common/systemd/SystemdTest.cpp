/*
 * Covers what the systemd client does without any bus: status texts, unit path escaping, the list
 * of monitored units, and the behaviour of calls and reconnects while offline. The offline tests
 * point the client at a socket path that does not exist, so each attempt fails at once. Delays are
 * recorded rather than waited for, which lets the whole backoff run without an event loop pass.
 */
#include "common/systemd/Systemd.h"

#include "Util/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A client whose bus is a socket nobody listens on, with the reconnect timer
// replaced by a list of the delays it was armed with.
struct SystemdOffline {
    SystemdOffline()
        : client(&loop, systemd::Options{"unix:path=" + dir.file("nobody.sock"),
                                         [this](double delay) { delays.push_back(delay); }}) {}
    // The order of the members matters: the client's constructor already tries to connect, fails
    // and appends to the delays, so the directory, the list and the loop must be constructed
    // before it.
    qvtest::TempDir dir;
    std::vector<double> delays;
    EventLoop loop;
    systemd client;
};

}  // namespace

TEST(SystemdStatus, TextsAndParsing) {
    const std::vector<std::pair<int, const char*>> table = {
        {0, "invalid"}, {1, "active"},     {2, "reloading"},    {3, "inactive"},
        {4, "failed"},  {5, "activating"}, {6, "deactivating"},
    };
    for (auto& [value, text] : table) {
        EXPECT_STREQ(systemd::statusText(static_cast<systemd::status>(value)), text);
        EXPECT_EQ(systemd::parseStatus(text), value) << text;
    }
    // One past the last known value gets a placeholder text.
    EXPECT_STREQ(systemd::statusText(static_cast<systemd::status>(7)), "~unknown~");
    // Parsing is exact: case and a trailing blank count, and anything unknown or empty becomes
    // invalid.
    for (const char* odd : {"Active", "maintenance", "", "active "})
        EXPECT_EQ(systemd::parseStatus(odd), systemd::invalid) << odd;
}

TEST(SystemdUnitPath, EscapesAndUnescapesLikeTheManager) {
    // An escaped character becomes an underscore and its two hex digits, so "-" (0x2d) turns into
    // "_2d". The underscore itself is escaped as "_5f", which keeps the result reversible.
    const std::vector<std::pair<std::string, std::string>> both = {
        {"systemd-journald.service", "systemd_2djournald_2eservice"},
        {"foo_bar.service", "foo_5fbar_2eservice"},
        {"getty@tty1.service", "getty_40tty1_2eservice"},
        {"a\\x2d.mount", "a_5cx2d_2emount"},
    };
    for (auto& [unit, element] : both) {
        EXPECT_EQ(systemd::escapeUnitPath(unit), element);
        EXPECT_EQ(systemd::unescapeUnitPath(element), unit);
    }
    // Other escapes are left alone; inserted sequences are not escaped again.
    EXPECT_EQ(systemd::unescapeUnitPath("dev_3adisk_2eslice"), "dev_3adisk.slice");
    EXPECT_EQ(systemd::escapeUnitPath("_2e"), "_5f2e");
}

TEST(SystemdMonitor, DuplicatesKeptAndUnmonitorRemovesEvery) {
    SystemdOffline t;
    // Works without a connection, since the list is kept by the client itself.
    t.client.monitorUnits({"a.service", "b.service", "a.service"});
    t.client.monitorUnits(std::string("c.service"));
    EXPECT_EQ(t.client.monitored(),
              (std::list<std::string>{"a.service", "b.service", "a.service", "c.service"}));
    t.client.unmonitorUnits({"a.service", "unknown.service"});
    EXPECT_EQ(t.client.monitored(), (std::list<std::string>{"b.service", "c.service"}));
}

TEST(SystemdOfflineCalls, RaiseNotConnectedAndLeaveNoRecord) {
    SystemdOffline t;
    ASSERT_FALSE(t.client.isConnected());
    bool called = false;
    auto ok = [&] { called = true; };
    auto err = [&](const std::string&, const std::pair<std::string, std::string>&) { called = true; };
    using Op = void (systemd::*)(const std::string&, systemd::SuccessCallback, systemd::ErrorCallback);
    // The error is raised to the caller directly; neither callback may run as well, and no pending
    // record may stay behind.
    for (Op op : {&systemd::startUnit, &systemd::stopUnit, &systemd::restartUnit, &systemd::reloadUnit})
        EXPECT_EQ(qvtest::errorText([&] { (t.client.*op)("nginx.service", ok, err); }),
                  "dBus not connected!");
    EXPECT_EQ(qvtest::errorText([&] {
                  t.client.getUnitStatus("nginx.service",
                                         [&](const std::string&, systemd::status) { called = true; });
              }),
              "dBus not connected!");
    EXPECT_EQ(t.client.pendingCount(), 0u);
    EXPECT_FALSE(called);
}

TEST(SystemdReconnect, BackoffDoublesUpToThirtyTwoSeconds) {
    qvtest::LogCapture log;
    SystemdOffline t;
    for (int i = 0; i < 8; ++i) t.client.connect();
    // Eight calls give nine delays because the constructor made the first attempt. The value
    // doubles from 0.5 and stays at 32 from the seventh on.
    EXPECT_EQ(t.delays, (std::vector<double>{0.5, 1, 2, 4, 8, 16, 32, 32, 32}));
    EXPECT_TRUE(log.contains("INFO retrying in 0.500000 seconds"));
    EXPECT_TRUE(log.contains("DEBUG retrying in 32.000000 seconds"));
    ASSERT_FALSE(log.got.empty());
    EXPECT_EQ(log.got[0].rfind("ERR Failed to connect to dBus: ", 0), 0u) << log.got[0];
    EXPECT_NE(log.got[0].find("No such file or directory"), std::string::npos) << log.got[0];
    EXPECT_EQ(log.where[0], "");
    // Without a system bus the agent retried for ever with an ERR line each
    // time: only the first failure is above DEBUG.
    size_t loud = 0;
    for (const std::string& line : log.got)
        if (line.rfind("DEBUG ", 0) != 0) ++loud;
    // The two are the first ERR line for the failed connect and the INFO line announcing the first
    // retry.
    EXPECT_EQ(loud, 2u) << log.got.size();
}
