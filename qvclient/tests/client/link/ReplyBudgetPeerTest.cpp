// Database commands through the panel link's reply budget, against a
// private MariaDB server.
#include "client/link/ReplyBudget.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/JobQueue.h"
#include "client/ClientChild.h"
#include "client/CommandOwner.h"
#include "commands/DatabaseTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs queued panel requests as the agent's workers do.
class DbWorker : public JobQueueWorker<DbWorker> {
public:
    DbWorker() { DatabaseHandler::threadInit(); }
    void handleJob(QvcpRequest* request) { QvcpRouter::execJobqueue(*request); }
    void handleJob(const json&) {}
    void handleJob(Request*) {}
    void handleJob(WebsocketRequest*) {}
    void handleJob(const Payload::DbFunction&) {}
    void handleJob(const Payload::Function&) {}
};

// The fixture's server "s1" and, for the commands under test, a panel link
// as the agent makes it: its requests go through the budget by the owner
// the agent gives them and run on threads of their own. The panel's end
// writes and reads only when the test says so.
class ReplyBudgetDbTest : public dbtest::DatabaseHandlerFixture {
protected:
    void SetUp() override {
        DatabaseHandlerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QvcpConnection::init(loop);
        ASSERT_EQ(connect().data["status"], true);
        router = std::make_unique<QvcpRouter>([this](QvcpRequest& request) { dispatch(request); },
                                              &ClientChild::fillErrorReply);
        router->addCmd("QV.db.delete", true, [](QvcpRequest& request, json& data) {
            DatabaseHandler::deleteDatabase(request, data);
        });
        // A quick command of a customer named by her account.
        router->addCmd("T.quick", true, [](QvcpRequest& request, json&) {
            QvcpPacket packet(request, json{{"success", true}}, ".status");
            ServerLink::send(packet);
            ServerLink::replied(request, packet.getData().size());
        });
        panelLink = std::make_unique<ProtocolClient>(
            "QVCP", loop,
            [this](ConnectionManager* manager, Socket&& socket) -> Connection* {
                auto* connection = new QvcpConnection(manager, std::move(socket));
                manager->addConnection(connection);
                connection->setRequestCompleteCb([this](QvcpRequest& request) { router->route(request); });
                return connection;
            },
            nullptr);
        budget = std::make_unique<ReplyBudget>(
            loop, size_t(32) << 20, 4, [this] { return panelLink->streamPosition(); }, size_t(128) << 20);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        panelLink->connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        panelLink->setAuthenticated(true);
        reader = std::make_unique<qvcptest::PeerReader>(panel);
    }
    // Replies go to the panel's end from now on (the fixture's own calls
    // read theirs from its recording link).
    void usePanel() {
        ServerLink::setClient(panelLink.get());
        ServerLink::setReplyBudget(budget.get());
    }
    void TearDown() override {
        if (budget) budget->endWaits();
        if (jobs) jobs->stop();
        for (auto& t : workers) t.join();
        ServerLink::setReplyBudget(nullptr);
        ServerLink::setClient(link.get());
        if (panel >= 0) close(panel);
        locker.reset();
        panelLink.reset();
        budget.reset();
        jobs.reset();
        DatabaseHandlerFixture::TearDown();
        QvcpConnection::_timeoutManager.release();
    }

    void dispatch(QvcpRequest& request) {
        JobOwner owner = CommandOwner::ofPanelCommand(request);
        const std::string customer = owner.customer.empty() ? owner.key : owner.customer;
        budget->admit(request, customer, [this, &request, owner = std::move(owner)] {
            if (jobs) return jobs->push(&request, 0, owner);
            std::lock_guard<std::mutex> lock(workersMutex);
            workers.emplace_back([&request] {
                DatabaseHandler::threadInit();
                QvcpRouter::execJobqueue(request);
            });
        });
    }

    // The agent's panel lane, smaller: nine places and `growth` threads of
    // growth, half of them for names of no known customer.
    void startLane(unsigned growth, unsigned ownerShare) {
        jobs = std::make_unique<JobQueue<DbWorker>>(&loop, 3, 12, 12 + growth);
        jobs->setOwnerShare(ownerShare);
        jobs->setLaneShare(0, 9);
        jobs->setLaneReserve(0, 2);
        jobs->setLaneGrowth(0, growth);
        jobs->setGroupShare(0, (9 + growth) / 2);
        jobs->run([] { return std::make_unique<DbWorker>(); });
    }

    // Databases prefix0 .. prefix<count - 1> (login "l" and the name), each
    // with a table another session keeps locked until releaseLocks().
    void lockDatabases(const std::string& prefix, unsigned count) {
        std::string locks;
        for (unsigned i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            ASSERT_EQ(add(name, "l" + name)["status"], true);
            sql("CREATE TABLE " + name + ".t (i INT)");
            locks += std::string(locks.empty() ? "" : ", ") + name + ".t READ";
        }
        locker = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{"mariadb", "--no-defaults", "--socket=" + server->socket(), "-uroot",
                                     "-e", "LOCK TABLES " + locks + "; SELECT SLEEP(120)"});
        ASSERT_TRUE(qvtest::runUntil(
            loop,
            [&] {
                return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                           "'SELECT SLEEP(120)%'") == "1\n";
            },
            qvtest::kReadyWait));
    }
    void releaseLocks() {
        const std::string holder =
            sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(120)%' AND "
                "COMMAND <> 'Killed'");
        if (!holder.empty()) sql("KILL " + holder);
    }
    // The drops of databases named like prefix that run (wait) now.
    std::string drops(const std::string& prefix) {
        return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DROP DATABASE%" +
                   prefix + "%'");
    }
    // Adds what the panel's end read to answers until there are `count`.
    bool readAnswers(std::vector<qvcptest::Packet>& answers, size_t count) {
        return qvtest::runUntil(loop, [&] {
            for (qvcptest::Packet p; reader->take(p);) answers.push_back(p);
            return answers.size() >= count;
        });
    }

    void send(const std::string& cmd, const json& data, uint32_t task) {
        const std::string bytes = qvcptest::wire(cmd, data.dump(), task);
        ASSERT_EQ(write(panel, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::unique_ptr<JobQueue<DbWorker>> jobs;
    std::unique_ptr<QvcpRouter> router;
    std::unique_ptr<ProtocolClient> panelLink;
    std::unique_ptr<ReplyBudget> budget;
    int panel = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
    std::unique_ptr<qvtest::ChildProcess> locker;
    std::mutex workersMutex;
    std::vector<std::thread> workers;
};

}  // namespace

// Database commands answer with task 0, which the budget never saw: each
// stayed in flight until its request went, which is when the panel sends
// again. Of 8 quick deletes of one database sent at once, the 4 past the
// bound waited through any silence of the panel; now a command is answered
// once its handler has finished, and all 8 answers come.
TEST_F(ReplyBudgetDbTest, EveryQuickDeleteIsAnsweredWhileThePanelIsSilent) {
    ASSERT_EQ(add("quickdb", "quick1")["status"], true);
    usePanel();
    constexpr unsigned kDeletes = 8;
    std::string bytes;
    for (unsigned task = 1; task <= kDeletes; ++task)
        bytes += qvcptest::wire(
            "QV.db.delete",
            json{{"server", "s1"}, {"type", "mysql"}, {"name", "quickdb"}, {"login", "quick1"}}.dump(), task);
    ASSERT_EQ(write(panel, bytes.data(), bytes.size()), ssize_t(bytes.size()));

    std::vector<qvcptest::Packet> answers;
    EXPECT_TRUE(readAnswers(answers, kDeletes))
        << answers.size() << " answers, " << budget->held() << " held";
    for (const auto& p : answers) {
        EXPECT_EQ(p.cmd, "QV.db.delete.status");
        EXPECT_EQ(p.task, 0u);
    }
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='quickdb'"), "0\n");
}

// Each database counted as a customer of its own with a thread of the
// lane's growth: her deletes of as many databases as the lane has threads,
// each waiting for a lock she holds, took every thread, and another
// customer's command waited for the first of them to give up. Together her
// databases now hold the group's part of the lane; his command answers
// while every one of hers still waits.
TEST_F(ReplyBudgetDbTest, HerLockedDatabasesDeletesLeaveOtherCustomersThreads) {
    constexpr unsigned kGrowth = 14, kGroupShare = (9 + kGrowth) / 2, kDatabases = 9 + kGrowth + 1;
    startLane(kGrowth, 3);
    ASSERT_NO_FATAL_FAILURE(lockDatabases("her", kDatabases));
    usePanel();

    for (unsigned i = 0; i < kDatabases; ++i)
        send("QV.db.delete",
             {{"server", "s1"},
              {"type", "mysql"},
              {"name", "her" + std::to_string(i)},
              {"login", "lher" + std::to_string(i)}},
             i + 1);
    // Hers hold their part: that many drops wait for her lock.
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return drops("her") == std::to_string(kGroupShare) + "\n"; }, qvtest::kReadyWait))
        << drops("her");

    send("T.quick", {{"username", "other"}}, 1000);
    std::vector<qvcptest::Packet> answers;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(readAnswers(answers, 1));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // His answer came first: every drop of hers was still waiting.
    EXPECT_EQ(answers.front().cmd, "T.quick.status");
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(drops("her"), std::to_string(kGroupShare) + "\n");
    EXPECT_LE(jobs->runningThreads(), kGroupShare + 1 + 2);
    RecordProperty("other_customer_wait_ms", int(waited * 1000));

    releaseLocks();
    ASSERT_TRUE(readAnswers(answers, kDatabases + 1)) << answers.size();
    EXPECT_EQ(answers.size(), kDatabases + 1);
}

// Inside the group of names no one can tell the customer of, her deletes
// of databases she keeps locked took the group's whole part of the lane,
// and another customer's delete of his own database waited behind them.
// Her commands name her account: they count for her, within her share,
// and his delete answers while hers still wait.
TEST_F(ReplyBudgetDbTest, HerLockedDeletesNamingHerAccountLeaveTheGroupToOthers) {
    constexpr unsigned kGrowth = 14, kGroupShare = (9 + kGrowth) / 2, kDatabases = kGroupShare + 4;
    constexpr unsigned kHerShare = 3;
    // "her" is a customer's account here (the host has none).
    struct HerAccount {
        CommandOwner::CustomerCheck replaced =
            CommandOwner::setCustomerCheck([](const std::string& name) { return name == "her"; });
        ~HerAccount() { CommandOwner::setCustomerCheck(replaced); }
    } herAccount;
    startLane(kGrowth, kHerShare);
    ASSERT_NO_FATAL_FAILURE(lockDatabases("hers", kDatabases));
    ASSERT_EQ(add("hisdb", "lhis")["status"], true);
    usePanel();

    for (unsigned i = 0; i < kDatabases; ++i)
        send("QV.db.delete",
             {{"server", "s1"},
              {"type", "mysql"},
              {"name", "hers" + std::to_string(i)},
              {"login", "lhers" + std::to_string(i)},
              {"account", "her"}},
             i + 1);
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return drops("hers") == std::to_string(kHerShare) + "\n"; }, qvtest::kReadyWait))
        << drops("hers");

    // His names no account: one of the group's.
    send("QV.db.delete", {{"server", "s1"}, {"type", "mysql"}, {"name", "hisdb"}, {"login", "lhis"}}, 1000);
    std::vector<qvcptest::Packet> answers;
    ASSERT_TRUE(readAnswers(answers, 1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().cmd, "QV.db.delete.status");
    EXPECT_EQ(answers.front().parsed()["name"], "hisdb");
    EXPECT_EQ(answers.front().parsed()["status"], true);
    EXPECT_EQ(drops("hers"), std::to_string(kHerShare) + "\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='hisdb'"), "0\n");

    releaseLocks();
    ASSERT_TRUE(readAnswers(answers, kDatabases + 1)) << answers.size();
    EXPECT_EQ(answers.size(), kDatabases + 1);
}
