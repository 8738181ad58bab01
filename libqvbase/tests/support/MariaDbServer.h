#pragma once

// A private MariaDB server for one test (or one suite): its own data directory
// copied from a template that is made once per test process, a UNIX socket in
// its own temporary directory and a free loopback port. The template holds the
// database "qvtest" and the account qv / "qvpass" (from 127.0.0.1 and over the
// socket) with every privilege, grant option included; root logs in over the
// socket only.
//
// Used from one thread; the destructor stops the server and removes its files.

#include "support/TestSupport.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class MariaDbServer {
public:
    // port 0: a free loopback port; any other: that port (in a private
    // network namespace, say, for clients that cannot be given one).
    explicit MariaDbServer(int port = 0);
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // True when the server programs are installed.
    static bool available();

    // Server options for the next start, after the usual ones (such as
    // "--lower-case-table-names=1").
    void setOptions(std::vector<std::string> options) { _options = std::move(options); }

    // Empty on success, else what went wrong. A second start after stop()
    // reuses the data directory and the port.
    std::string start();
    // Stops the server (SIGTERM, then reaps it); nothing when it is not running.
    void stop();
    bool running() const { return _pid > 0; }

    int port() const { return _port; }
    std::string socket() const { return _dir.file("mysqld.sock"); }
    std::string errorLog() const { return _dir.file("error.log"); }
    static const char* user() { return "qv"; }
    static const char* password() { return "qvpass"; }
    static const char* database() { return "qvtest"; }

    // Runs a script as root over the socket (batch mode, no column names).
    CommandResult sql(const std::string& script) const;
    // The first output line of a single statement, or "ERROR: ..." on failure.
    std::string value(const std::string& statement) const;

private:
    TempDir _dir;
    int _port = 0;
    pid_t _pid = -1;
    bool _copied = false;
    bool _fixedPort = false;
    std::vector<std::string> _options;
};

}  // namespace qvtest

// Skips (or fails under CI) a test when the server programs are missing.
#define QV_REQUIRE_MARIADB()                                                \
    do {                                                                    \
        if (!qvtest::MariaDbServer::available()) {                          \
            if (qvtest::inCi()) FAIL() << "peer program missing: mariadbd"; \
            GTEST_SKIP() << "peer program missing: mariadbd";               \
        }                                                                   \
    } while (0)
