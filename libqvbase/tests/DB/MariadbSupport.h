#pragma once

// The "mysql" driver against a private MariaDB server: one server and one
// driver load per test suite, a fresh "qvtest" database per test, the
// driver's log lines collected, and the process-wide table settings put back
// after each test.

#include "DB/MariadbDriver.h"
#include "DB/MysqlSettings.h"
#include "DB/db.h"
#include "support/MariaDbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// Lines of the driver's log callback.
struct MariadbLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void write(const char* text) {
        std::lock_guard<std::mutex> g(lock());
        lines().push_back(text ? text : "(null)");
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
};

// Puts one entry of the client function table back when it goes.
template <typename F>
class SwapEntry {
public:
    SwapEntry(F& entry, F replacement) : _entry(entry), _saved(entry) { entry = replacement; }
    ~SwapEntry() { _entry = _saved; }
    SwapEntry(const SwapEntry&) = delete;
    SwapEntry& operator=(const SwapEntry&) = delete;
    F original() const { return _saved; }

private:
    F& _entry;
    F _saved;
};

// Resets the three table settings to their start values.
inline void resetMysqlSettings() {
    std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
    std::free(_charset);
    _charset = nullptr;
    std::free(_collation);
    _collation = nullptr;
    _row_format = "DYNAMIC";
}

class MariadbTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!MariaDbServer::available()) return;
        server = new MariaDbServer;
        startError = new std::string(server->start());
        const char* error = nullptr;
        if (startError->empty()) {
            drv = db_drv_load("mysql", nullptr, &error);
            if (!drv) *startError = std::string("driver: ") + (error ? error : "?");
        }
        if (drv) db_drv_set_log_fn(drv, MariadbLog::write);
    }
    static void TearDownTestSuite() {
        if (drv) db_drv_unload(drv);
        drv = nullptr;
        delete server;
        server = nullptr;
        delete startError;
        startError = nullptr;
    }

protected:
    void SetUp() override {
        if (!server) {
            if (inCi()) FAIL() << "peer program missing: mariadbd";
            GTEST_SKIP() << "peer program missing: mariadbd";
        }
        ASSERT_EQ(*startError, "");
        if (!server->running()) {
            ASSERT_EQ(server->start(), "");
        }
        ASSERT_EQ(server->sql("DROP DATABASE IF EXISTS qvtest; CREATE DATABASE qvtest;").exitCode, 0);
        MariadbLog::take();
        resetMysqlSettings();
        ASSERT_EQ(db_drv_thread_init(drv), 0);
    }
    void TearDown() override {
        for (DB_CONN* c : conns) db_disconnect(c);
        conns.clear();
        resetMysqlSettings();
        if (drv) db_drv_thread_cleanup(drv);
    }

    std::string portOption(const std::string& more = "") const {
        return "port=" + std::to_string(server->port()) + (more.empty() ? "" : "," + more);
    }
    // A connection closed at the end of the test; none with the reason in
    // db_drv_error.
    DB_CONN* connect(const std::string& options = "", const char* password = MariaDbServer::password()) {
        DB_CONN* c = db_connect(drv, "127.0.0.1", MariaDbServer::database(), MariaDbServer::user(), password,
                                portOption(options).c_str());
        if (c) conns.push_back(c);
        return c;
    }
    // Hands a connection over to the caller (for a DB::Connection).
    DB_CONN* detach(DB_CONN* c) {
        for (auto it = conns.begin(); it != conns.end(); ++it)
            if (*it == c) {
                conns.erase(it);
                break;
            }
        return c;
    }
    // Runs a portable statement without parameters; the error text on failure.
    static std::string run(DB_CONN* c, const char* sql) {
        DB_STMT* s = db_prepare(c, sql);
        if (!s) return db_error(c) ? db_error(c) : "prepare failed";
        std::string out;
        if (db_execute(s) != 0) out = db_error(c) ? db_error(c) : "execute failed";
        db_finish(s);
        return out;
    }
    // Runs a driver statement without parameters; the error text on failure.
    static std::string exec(DB_CONN* c, const char* sql) {
        DB_STMT* s = db_prepare_passthrough(c, "mysql", sql, 0);
        if (!s) return db_error(c) ? db_error(c) : "prepare failed";
        std::string out;
        if (db_execute(s) != 0) out = db_error(c) ? db_error(c) : "execute failed";
        db_finish(s);
        return out;
    }
    // The first column of the first row of a driver statement, "" for none.
    static std::string value(DB_CONN* c, const char* sql) {
        DB_STMT* s = db_prepare_passthrough(c, "mysql", sql, 0);
        if (!s) return std::string("ERROR ") + (db_error(c) ? db_error(c) : "");
        DB_ROW* row = nullptr;
        std::string out;
        if (db_execute(s) == 0 && db_fetchrow(s, &row) == 0 && row) {
            const char* v = db_col_get_string_idx(row, 0);
            out = v ? v : "";
        } else {
            out = std::string("ERROR ") + (db_error(c) ? db_error(c) : "");
        }
        db_finish(s);
        return out;
    }

    static MariaDbServer* server;
    static std::string* startError;
    static DB_DRV* drv;
    std::vector<DB_CONN*> conns;
};

inline MariaDbServer* MariadbTest::server = nullptr;
inline std::string* MariadbTest::startError = nullptr;
inline DB_DRV* MariadbTest::drv = nullptr;

}  // namespace qvtest
