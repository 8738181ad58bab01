// The server registry shared by job-queue workers, the loop thread's
// statistics timers and the statistics threads they start, run against a
// private MariaDB server.

#include "DatabaseTestSupport.h"

namespace {

using DatabaseRegistryTest = dbtest::DatabaseHandlerFixture;
using dbtest::Sent;

// A timer is replaced only when "stats" is given, and always on the loop
// thread, from a worker's connect.
TEST_F(DatabaseRegistryTest, StatsTimerIsKeptOrReplacedOnTheLoopThread) {
    auto connectFromWorker = [&](json extra) {
        Sent reply;
        std::thread worker([&] { reply = connect(extra); });
        worker.join();
        return reply;
    };
    ASSERT_EQ(connectFromWorker(json::object()).data["status"], true);
    DatabaseHandler::DbServer* server = DatabaseHandler::lookup("s1");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return bool(server->statsTimer); }));
    EventWatcherTimer* first = server->statsTimer.get();
    size_t watchers = loop.watcherCount();

    ASSERT_EQ(connectFromWorker(json::object()).data["status"], true);
    EXPECT_EQ(DatabaseHandler::lookup("s1"), server);
    // The hand-over runs and goes; the timer stays.
    for (int i = 0; i < 100 && loop.watcherCount() != watchers; ++i) qvtest::runOnce(loop);
    EXPECT_EQ(loop.watcherCount(), watchers);
    EXPECT_EQ(server->statsTimer.get(), first);

    // The 900-second timer gives way to one that runs at the next iteration.
    ASSERT_EQ(connectFromWorker({{"stats", 0}}).data["status"], true);
    EXPECT_EQ(DatabaseHandler::statsInterval(), 0u);
    bool reported = false;
    ASSERT_TRUE(qvtest::runUntil(loop, [&] {
        for (const Sent& s : take()) reported = reported || s.cmd == "MYSQLSTATS";
        return reported;
    }));
    EXPECT_TRUE(server->statsTimer);
    EXPECT_EQ(loop.watcherCount(), watchers);

    DatabaseHandler::closeConnections();
    EXPECT_EQ(loop.watcherCount(), watchers - 1);
}

// Workers connect and run commands while the loop thread runs the statistics
// of the same server and the timer is replaced; the registry ends on the loop
// thread.
TEST_F(DatabaseRegistryTest, ConcurrentConnectsCommandsAndStatistics) {
    ASSERT_EQ(connect({{"stats", 0}}).data["status"], true);
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 4; ++i) {
                QvcpRequest request(nullptr);
                request.setCmd("QV.db.connect");
                json p{{"server", i == 0  ? "race"
                                  : i % 2 ? "s1"
                                          : "s" + std::to_string(w + 10)},
                       {"login", "root"},
                       {"options", "socket=" + server->socket()},
                       {"stats", 0}};
                DatabaseHandler::connectDb(request, p, loop);
                QvcpRequest add(nullptr);
                add.setCmd("QV.db.add");
                json a{{"server", "s1"},
                       {"type", "mysql"},
                       {"name", "c" + std::to_string(w)},
                       {"login", "cu" + std::to_string(w)},
                       {"passwd", "pw"}};
                DatabaseHandler::addDatabase(add, a);
                loop.wakeup();
            }
            ++done;
            loop.wakeup();
        });
    qvtest::runUntil(
        loop, [&] { return done == 3; }, 60);
    for (auto& t : workers) t.join();
    EXPECT_EQ(done, 3);
    for (Sent& s : take())
        if (s.cmd != "MYSQLSTATS") {
            EXPECT_EQ(s.data["status"], true) << s.cmd << " " << s.data.dump();
        }
    // The three first connects of "race" made one entry with a connection.
    ASSERT_NE(DatabaseHandler::lookup("race"), nullptr);
    EXPECT_TRUE(DatabaseHandler::lookup("race")->connection);
    DatabaseHandler::closeConnections();
    EXPECT_EQ(DatabaseHandler::lookup("s1"), nullptr);
    // Handed-over timer changes find no server any more.
    qvtest::runUntil(
        loop, [] { return false; }, 0.2);
}

}  // namespace
