#pragma once

#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// The mock manager is a Python process: on a loaded two-core machine its
// first answers take seconds. The limit only guards against a hang.
inline bool waitOnBus(EventLoop& loop, const std::function<bool()>& pred) {
    return runUntil(loop, pred, 60.0);
}

// A private dbus-daemon on a socket in a temp dir, with python3-dbusmock
// playing the systemd manager (SystemdManagerMock.py beside this file). The
// bus can be stopped and started again on the same address.
class SystemdBusPeer {
public:
    SystemdBusPeer() {
        config =
            dir.write("bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:path=" +
                          dir.file("bus.sock") +
                          "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
        address = "unix:path=" + dir.file("bus.sock");
    }
    ~SystemdBusPeer() { stop(); }

    // Missing programs skip the test (fail under CI).
    static bool available(std::string& why) {
        for (const char* p : {"dbus-daemon", "busctl", "/usr/bin/python3"})
            if (!haveProgram(p)) {
                why = std::string("peer program missing: ") + p;
                return false;
            }
        if (run({"/usr/bin/python3", "-c", "import dbusmock"}).exitCode != 0) {
            why = "python3-dbusmock missing";
            return false;
        }
        return true;
    }

    // Starts the bus and the manager on it; false when either did not come up.
    bool start() {
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
        if (!daemon->waitFor("unix:path=", qvtest::kReadyWait)) return false;
        mock = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address, "/usr/bin/python3",
                                     "-m", "dbusmock", "--system", "-t",
                                     sourceDir() + "/qvclient/tests/common/systemd/SystemdManagerMock.py",
                                     "-l", dir.file("mock.log")},
            dir.file("mock.err"));
        return mock->waitFor("READY", qvtest::kReadyWait);
    }
    // Ends the bus (the manager leaves with it).
    // A suspended manager stays silent until the bus is gone.
    void stop() {
        daemon.reset();
        resume();
        mock.reset();
    }
    // The manager stops answering until resume().
    void suspend() {
        if (mock && mock->started()) {
            kill(mock->pid(), SIGSTOP);
            suspended = true;
        }
    }
    void resume() {
        if (suspended && mock) kill(mock->pid(), SIGCONT);
        suspended = false;
    }

    // A mock method of the manager object, through busctl.
    bool mockCall(const std::string& method, const std::string& signature,
                  const std::vector<std::string>& args) {
        std::vector<std::string> argv{"busctl",
                                      "--address=" + address,
                                      "call",
                                      "org.freedesktop.systemd1",
                                      "/org/freedesktop/systemd1",
                                      "org.freedesktop.DBus.Mock",
                                      method,
                                      signature};
        argv.insert(argv.end(), args.begin(), args.end());
        CommandResult r = run(argv);
        if (r.exitCode != 0) ADD_FAILURE() << method << ": " << r.err;
        return r.exitCode == 0;
    }
    bool addUnit(const std::string& unit) { return mockCall("AddMockUnit", "s", {unit}); }
    bool setState(const std::string& unit, const std::string& state) {
        return mockCall("SetUnitState", "ss", {unit, state});
    }
    // The manager's call log, one line a call ("StartUnit \"a.service\" \"replace\"").
    std::string callLog() const { return readFile(dir.file("mock.log")); }

    TempDir dir;
    std::string config;
    std::string address;
    std::unique_ptr<ChildProcess> daemon;
    std::unique_ptr<ChildProcess> mock;
    bool suspended = false;
};

}  // namespace qvtest

// Skips (or under CI fails) a test whose bus peer is missing.
#define QV_REQUIRE_SYSTEMD_BUS_PEER()                   \
    do {                                                \
        std::string why_;                               \
        if (!qvtest::SystemdBusPeer::available(why_)) { \
            if (qvtest::inCi()) FAIL() << why_;         \
            GTEST_SKIP() << why_;                       \
        }                                               \
    } while (0)
