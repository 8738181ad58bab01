#pragma once

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "QVPolicyD.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/Configuration.h"
#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace policydtest {

// A configuration whose database is a fresh SQLite file in a temporary
// directory, with the process-wide pool cleaned up afterwards.
class DatabaseFixture : public testing::Test {
protected:
    void SetUp() override {
        dbFile = dir.file("qvpolicyd.db");
        const std::string conf = dir.write("qvpolicyd.conf", "db_name = " + dbFile + "\n");
        static const std::vector<Configuration::cfgItems> items = {
            {"base_path", "", 1, false},        {"library_path", "/nonexistent", 1, false},
            {"db_driver", "sqlite", 1, false},  {"db_name", "", 1, false},
            {"db_host", "localhost", 1, false}, {"db_user", "", 1, false},
            {"db_password", "", 1, false},
        };
        ASSERT_TRUE(Configuration::load(conf, items, false)) << Configuration::getLastError();
        daemon.setClock([this] { return clockNow; });
        daemon.setSender([this](const std::string& cmd, const json& data) {
            sent.push_back(json{{"cmd", cmd}, {"data", data}});
            return linkUp;
        });
    }
    void TearDown() override { DbPool::cleanup(); }

    // Runs SQL through the sqlite3 program, an independent reader.
    std::string sqlite(const std::string& sql) {
        qvtest::CommandResult r = qvtest::run({"sqlite3", "-batch", dbFile, sql});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    void open() { daemon.openDatabase(); }
    DB::Connection conn() { return DbPool::getConnection(); }

    qvtest::TempDir dir;
    std::string dbFile;
    QVPolicyD daemon;
    int64_t clockNow = 1700000000;
    bool linkUp = true;
    json sent = json::array();
};

// The database fixture with an event loop that the socket classes' time-out
// managers are bound to for the test's life.
class LoopFixture : public DatabaseFixture {
protected:
    LoopFixture() {
        Socket::init(loop);
        SocketClient::init(loop);
        QvcpConnection::init(loop);
    }
    ~LoopFixture() override {
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        QvcpConnection::_timeoutManager.release();
    }
    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(loop, pred, limit);
    }

    EventLoop loop;
};

}  // namespace policydtest
