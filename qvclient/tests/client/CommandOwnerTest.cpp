#include "client/CommandOwner.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/EventLoop.h"
#include "support/ReadyWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::unique_ptr<QvcpRequest> requestOf(const std::string& cmd, const std::string& data,
                                       QvcpPacket::Format format = QvcpPacket::JSON) {
    auto request = std::make_unique<QvcpRequest>(nullptr);
    request->setCmd(cmd);
    request->setFormat(format);
    request->setData(data);
    return request;
}

JobOwner ownerOf(const std::string& cmd, const std::string& data,
                 QvcpPacket::Format format = QvcpPacket::JSON) {
    return CommandOwner::ofPanelCommand(*requestOf(cmd, data, format));
}

// The accounts these tests take for customers' (the host has none of them).
bool testCustomer(const std::string& name) {
    static const std::set<std::string> customers{"her", "w3", "w10", "b"};
    return customers.count(name) != 0;
}

// For the scope of a test, testCustomer() tells customers' accounts.
struct TestCustomers {
    TestCustomers() : replaced(CommandOwner::setCustomerCheck(testCustomer)) {}
    ~TestCustomers() { CommandOwner::setCustomerCheck(replaced); }
    CommandOwner::CustomerCheck replaced;
};

// A `from` of `big` and "/." 600,000 times: more than the payloads parsed to
// find their account.
std::string hugeFrom() {
    std::string from = "big";
    for (int i = 0; i < 600000; ++i) from += "/.";
    return from;
}

// All panel commands shared one lane in push order: one customer's flood
// held every thread. Each command now names its customer's turn.
TEST(CommandOwner, PanelCommandsTakeTheTurnOfTheAccountTheyName) {
    const TestCustomers customers;
    const std::string from = hugeFrom();
    const struct {
        const char* cmd;
        std::string data;
        QvcpPacket::Format format;
        std::string key;
        unsigned share;
        std::string customer;
        // Names whose customer no one can tell share one group.
        std::string group = {};
    } cases[] = {
        {"QV.files.get", R"({"username":"w1","path":"/"})", QvcpPacket::JSON, "account:w1", 0, ""},
        {"proclist.user.get", R"({"username":"w2"})", QvcpPacket::JSON, "account:w2", 0, ""},
        {"QV.cron.set", R"({"account":"w3"})", QvcpPacket::JSON, "account:w3", 0, ""},
        {"QV.files.cp", R"({"username":5,"user":"w5"})", QvcpPacket::JSON, "account:w5", 0, ""},
        // Key commands of one account queue behind each other, within the
        // account's share.
        {"QV.ssh.key.del", R"({"user":"w1"})", QvcpPacket::JSON, "ssh-keys:w1", 1, "account:w1"},
        // A request too large to parse on the loop thread was no one's.
        {"QV.files.cp", R"({"username":"w6","from":")" + from + R"(","to":"x"})", QvcpPacket::JSON,
         "account:w6", 0, ""},
        {"QV.files.cp", R"({"from":")" + from + R"(", "nested":{"username":"no"}, "username" : "w7"})",
         QvcpPacket::JSON, "account:w7", 0, ""},
        // The last of a member given twice, as the handler reads it.
        {"QV.files.cp", R"({"username":"w8","from":")" + from + R"(","username":"w9"})", QvcpPacket::JSON,
         "account:w9", 0, ""},
        {"QV.files.cp", R"({"username":"w8","from":")" + from + R"(","username":[1]})", QvcpPacket::JSON, "",
         0, ""},
        {"QV.files.cp", R"({"username":"w8","from":")" + from + R"(")", QvcpPacket::JSON, "", 0, ""},
        // A database login is a name the panel picks: a database's
        // commands are one owner, whatever login they name; a connect its
        // server's. A server not known to fold names keeps their case.
        {"QV.db.delete", R"({"server":"s1","type":"mysql","name":"d","login":"l1"})", QvcpPacket::JSON,
         "db:s1/d", 1, "", "by-name"},
        {"QV.db.add", R"({"server":"s1","name":"Shop","login":"l2"})", QvcpPacket::JSON, "db:s1/Shop", 1, "",
         "by-name"},
        {"QV.db.connect", R"({"server":"s1","login":"root"})", QvcpPacket::JSON, "db-server:s1", 1, "",
         "by-name"},
        {"QV.db.dump", R"({"host":"h1","database":"D","username":"l1"})", QvcpPacket::JSON, "db-dump:h1/D", 1,
         "", "by-name"},
        {"QV.db.dump", R"({"host":"h1"})", QvcpPacket::JSON, "db-host:h1", 1, "", "by-name"},
        {"QV.db.add", R"({"login":"db4"})", QvcpPacket::JSON, "account:db4", 0, ""},
        // A database, an FTP login or a domain whose command names its
        // account keeps its own turn within her share; a database login or
        // user never names her.
        {"QV.db.delete", R"({"server":"s1","name":"d","login":"l1","account":"her"})", QvcpPacket::JSON,
         "db:s1/d", 1, "account:her"},
        {"QV.db.dump", R"({"host":"h1","database":"D","username":"l1","account":"her"})", QvcpPacket::JSON,
         "db-dump:h1/D", 1, "account:her"},
        {"QV.db.delete", R"({"server":"s1","name":"d","account":"a/b"})", QvcpPacket::JSON, "db:s1/d", 1, "",
         "by-name"},
        {"QV.db.delete", R"({"server":"s1","name":"d","account":7,"user":"u"})", QvcpPacket::JSON, "db:s1/d",
         1, "", "by-name"},
        {"QV.ftp.update", R"({"name":"f1","account":"her"})", QvcpPacket::JSON, "login:f1", 0, "account:her"},
        {"QV.web.vhostConfig", R"({"name":"a.test","account":"her"})", QvcpPacket::JSON, "account:her", 0,
         ""},
        // A web account is the customer's own account.
        {"QV.web.addAccount", R"({"name":"w10","quota":1})", QvcpPacket::JSON, "account:w10", 0, ""},
        {"QV.web.updateAccount", R"({"name":"w10"})", QvcpPacket::JSON, "account:w10", 0, ""},
        {"QV.web.deleteAccount", R"({"name":"w10"})", QvcpPacket::JSON, "account:w10", 0, ""},
        {"QV.web.deleteAccount", R"({"name":"../w10"})", QvcpPacket::JSON, "login:../w10", 0, "", "by-name"},
        // An FTP login is a name the panel makes for her.
        {"QV.ftp.add", R"({"name":"f@a.test"})", QvcpPacket::JSON, "login:f@a.test", 0, "", "by-name"},
        {"QV.ftp.update", R"({"name":"f1"})", QvcpPacket::JSON, "login:f1", 0, "", "by-name"},
        {"QV.ftp.del", R"({"name":"f1"})", QvcpPacket::JSON, "login:f1", 0, "", "by-name"},
        {"QV.web.deleteTls", R"({"id":1,"account":"w10","filename":"c"})", QvcpPacket::JSON, "account:w10", 0,
         ""},
        // Host commands count for the domain or zone they serve, however
        // it is spelt.
        {"QV.mail.add", R"({"name":"info","domain":"A.test"})", QvcpPacket::JSON, "domain:a.test", 0, "",
         "by-name"},
        {"QV.mail.editlock", R"({"name":"info","domain":"a.test","subscription":1})", QvcpPacket::JSON,
         "domain:a.test", 0, "", "by-name"},
        {"QV.dkim.update", R"({"dkim":true,"domain":"a.test.","key":"k","selector":"s"})", QvcpPacket::JSON,
         "domain:a.test", 0, "", "by-name"},
        {"QV.dns.update", R"({"zone":"a.test","host":"www","key":"k"})", QvcpPacket::JSON, "domain:a.test", 0,
         "", "by-name"},
        {"QV.web.vhostConfig", R"({"name":"www.A.test","server":"s"})", QvcpPacket::JSON, "domain:a.test", 0,
         "", "by-name"},
        {"QV.web.disableVhostConfig", R"({"name":"shop.a.test"})", QvcpPacket::JSON, "domain:shop.a.test", 0,
         "", "by-name"},
        {"QV.web.addValidation", R"({"domain":"a.test","path":"p","filename":"f","content":"c"})",
         QvcpPacket::JSON, "domain:a.test", 0, "", "by-name"},
        // No account, or nothing to read one from: no customer's.
        {"QV.web.vhostConfig", R"({"name":"."})", QvcpPacket::JSON, "", 0, ""},
        {"QV.smtp.configure", R"({"name":"postfix"})", QvcpPacket::JSON, "", 0, ""},
        {"QV.web.configure", R"({"server":"x"})", QvcpPacket::JSON, "", 0, ""},
        {"QV.files.get", "{not json", QvcpPacket::JSON, "", 0, ""},
        {"QV.files.get", R"(["username"])", QvcpPacket::JSON, "", 0, ""},
        {"QV.files.get", "[\"" + from + "\"]", QvcpPacket::JSON, "", 0, ""},
        {"QV.files.get", R"({"username":"w1"})", QvcpPacket::BINARY, "", 0, ""},
    };
    for (const auto& c : cases) {
        const JobOwner owner = ownerOf(c.cmd, c.data, c.format);
        const std::string shown = c.cmd + (" " + c.data.substr(0, 80));
        EXPECT_EQ(owner.key, c.key) << shown;
        EXPECT_EQ(owner.share, c.share) << shown;
        EXPECT_EQ(owner.customer, c.customer) << shown;
        EXPECT_EQ(owner.group, c.group) << shown;
    }
}

// An "account" or a web account's name counted for a customer of its own
// whatever account it named: root, a system account, or a name of none.
// Only a customer's account does; the others are names of the group.
TEST(CommandOwner, OnlyACustomersAccountTakesACustomersTurn) {
    const struct {
        const char* cmd;
        const char* data;
        const char* key;
        unsigned share;
    } cases[] = {
        {"QV.db.delete", R"({"server":"s1","name":"d","account":"root"})", "db:s1/d", 1},
        {"QV.db.delete", R"({"server":"s1","name":"d","account":"www-data"})", "db:s1/d", 1},
        {"QV.db.delete", R"({"server":"s1","name":"d","account":"qv-no-such-account"})", "db:s1/d", 1},
        {"QV.ftp.update", R"({"name":"f1","account":"daemon"})", "login:f1", 0},
        {"QV.web.vhostConfig", R"({"name":"a.test","account":"root"})", "account:root", 0},
        {"QV.cron.set", R"({"account":"qv-no-such-account"})", "account:qv-no-such-account", 0},
        {"QV.web.updateAccount", R"({"name":"root"})", "login:root", 0},
        {"QV.web.deleteAccount", R"({"name":"www-data"})", "login:www-data", 0},
        {"QV.web.addAccount", R"({"name":"qv-no-such-account"})", "login:qv-no-such-account", 0},
    };
    for (const auto& c : cases) {
        const JobOwner owner = ownerOf(c.cmd, c.data);
        EXPECT_EQ(owner.key, c.key) << c.cmd << " " << c.data;
        EXPECT_EQ(owner.share, c.share) << c.cmd << " " << c.data;
        EXPECT_EQ(owner.customer, "") << c.cmd << " " << c.data;
        EXPECT_EQ(owner.group, CommandOwner::UNKNOWN) << c.cmd << " " << c.data;
    }
}

// Runs requests: those of the commands in `slow` wait until released.
class GatedWorker : public JobQueueWorker<GatedWorker> {
public:
    struct Board {
        std::mutex mtx;
        std::condition_variable cv;
        bool open = false;
        std::vector<std::string> started;

        // Waits, lock held, until pred holds (the ready wait at most).
        template <class Pred>
        bool await(std::unique_lock<std::mutex>& lock, Pred pred) {
            return cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), pred);
        }
        // The commands started ("cmd data") that begin with prefix, or
        // contain `part`. Lock held.
        long startedWith(const std::string& prefix) const {
            return std::count_if(started.begin(), started.end(),
                                 [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
        }
        long startedWithPart(const std::string& part) const {
            return std::count_if(started.begin(), started.end(),
                                 [&](const std::string& s) { return s.find(part) != std::string::npos; });
        }
        // Whether each of commands has started. Lock held.
        bool startedAll(const std::vector<std::string>& commands) const {
            return std::all_of(commands.begin(), commands.end(), [&](const std::string& c) {
                return std::find(started.begin(), started.end(), c) != started.end();
            });
        }
    };
    explicit GatedWorker(Board& board) : _board(board) {}
    void handleJob(QvcpRequest* request) {
        std::unique_lock<std::mutex> lock(_board.mtx);
        const auto& data = request->getData();
        _board.started.push_back(request->getCmd() + " " + std::string(data.begin(), data.end()));
        _board.cv.notify_all();
        const bool fast = request->getCmd() == "QV.files.get" ||
                          _board.started.back().find("\"fast\"") != std::string::npos;
        if (!fast) _board.cv.wait(lock, [this] { return _board.open; });
    }
    void handleJob(const json&) {}
    void handleJob(Request*) {}
    void handleJob(WebsocketRequest*) {}
    void handleJob(const Payload::DbFunction&) {}
    void handleJob(const Payload::Function&) {}

private:
    Board& _board;
};

// Twelve slow commands of one customer, each 1.2 MB or each under its own
// database login, held every thread the agent's panel lane has; another
// customer's listing waited for them.
TEST(CommandOwner, TwelveSlowCommandsOfOneCustomerLeaveAnotherCustomersCommandAThread) {
    const std::string from = hugeFrom();
    for (const bool logins : {false, true}) {
        SCOPED_TRACE(logins ? "logins" : "huge from");
        EventLoop loop;
        GatedWorker::Board board;
        JobQueue<GatedWorker> queue(&loop, 3, 3, 10);
        queue.setLaneShare(0, 9);
        queue.setLaneReserve(0, 2);
        queue.run([&board] { return std::make_unique<GatedWorker>(board); });
        std::vector<std::unique_ptr<QvcpRequest>> requests;
        for (int i = 0; i < 12; ++i) {
            if (logins)
                requests.push_back(requestOf("QV.db.delete", R"({"server":"s","type":"mysql","name":"d",)"
                                                             R"("login":"l)" +
                                                                 std::to_string(i) + "\"}"));
            else
                requests.push_back(
                    requestOf("QV.files.cp", R"({"username":"her","from":")" + from + R"(","to":"x"})"));
            queue.push(requests.back().get(), 0, CommandOwner::ofPanelCommand(*requests.back()));
        }
        requests.push_back(requestOf("QV.files.get", R"({"username":"other","path":"/"})"));
        queue.push(requests.back().get(), 0, CommandOwner::ofPanelCommand(*requests.back()));
        {
            std::unique_lock<std::mutex> lock(board.mtx);
            EXPECT_TRUE(board.await(lock, [&] { return board.startedWith("QV.files.get ") > 0; }));
            // Hers hold her share (one at a time for a database).
            EXPECT_LE(board.started.size(), logins ? 2u : 4u);
            // Opened whatever came: the queue's stop waits for every job.
            board.open = true;
            board.cv.notify_all();
        }
        queue.stop();
        EXPECT_EQ(board.started.size(), 13u);
    }
}

// The panel lane as the agent sets it up, growing by `growth` threads for
// customers with nothing running; its slow commands wait until opened.
struct HeldLane {
    explicit HeldLane(unsigned growth) : queue(&loop, 3, 12, 12 + growth) {
        queue.setOwnerShare(3);
        queue.setLaneShare(0, 9);
        queue.setLaneReserve(0, 2);
        queue.setLaneGrowth(0, growth);
        queue.setGroupShare(0, (9 + growth) / 2);
        queue.run([this] { return std::make_unique<GatedWorker>(board); });
    }
    void push(const std::string& cmd, const std::string& data) {
        requests.push_back(requestOf(cmd, data));
        queue.push(requests.back().get(), 0, CommandOwner::ofPanelCommand(*requests.back()));
    }
    // Each of commands, "cmd data".
    void pushAll(const std::vector<std::string>& commands) {
        for (const std::string& c : commands) push(c.substr(0, c.find(' ')), c.substr(c.find(' ') + 1));
    }
    // Whatever came: the queue's stop waits for every job.
    void openAndStop() {
        {
            std::lock_guard<std::mutex> lock(board.mtx);
            board.open = true;
            board.cv.notify_all();
        }
        queue.stop();
    }

    EventLoop loop;
    GatedWorker::Board board;
    JobQueue<GatedWorker> queue;
    std::vector<std::unique_ptr<QvcpRequest>> requests;
};

// Host and account commands counted for no customer and shared one turn:
// her nine slow account updates ran six at once, and eight slow virtual
// hosts of another customer's domains held B's virtual host, web account
// and DNS commands for the whole time.
TEST(CommandOwner, OneCustomersSlowHostCommandsDelayNoOtherCustomersCommands) {
    const TestCustomers customers;
    HeldLane lane(28);
    auto& board = lane.board;
    for (int i = 0; i < 9; ++i)
        lane.push("QV.web.updateAccount", R"({"name":"her","n":)" + std::to_string(i) + "}");
    for (int i = 0; i < 8; ++i)
        lane.push("QV.web.vhostConfig", R"({"name":"a)" + std::to_string(i) + R"(.test"})");
    // His commands are quick: each lets his next one go.
    const std::vector<std::string> hisCommands{R"(QV.web.vhostConfig {"name":"b.test","fast":1})",
                                               R"(QV.web.updateAccount {"name":"b","fast":1})",
                                               R"(QV.dns.update {"zone":"b.test","host":"www","fast":1})",
                                               R"(QV.mail.add {"name":"info","domain":"b.test","fast":1})"};
    lane.pushAll(hisCommands);
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        EXPECT_TRUE(board.await(lock, [&] { return board.startedAll(hisCommands); }));
        EXPECT_LE(board.startedWith(R"(QV.web.updateAccount {"name":"her")"), 3) << "her share";
    }
    lane.openAndStop();
    EXPECT_EQ(board.started.size(), 21u);
}

// Each database, domain and login counted as a customer of its own, with a
// thread of the lane's growth each: her 80 slow deletes of 80 databases and
// 70 slow virtual hosts of 70 domains grew the lane to every thread, and
// other customers' commands waited for them. Together such names now hold
// at most the group share; customers named by their account get threads at
// once beside them.
TEST(CommandOwner, HerManyNamesTakeOnlyTheGroupsPartOfTheLane) {
    constexpr unsigned kGrowth = 55;
    HeldLane lane(kGrowth);
    auto& board = lane.board;
    for (int i = 0; i < 80; ++i)
        lane.push("QV.db.delete",
                  R"({"server":"s1","type":"mysql","name":"her)" + std::to_string(i) + R"("})");
    for (int i = 0; i < 70; ++i)
        lane.push("QV.web.vhostConfig", R"({"name":"h)" + std::to_string(i) + R"(.test"})");
    const unsigned groupShare = (9 + kGrowth) / 2;
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        ASSERT_TRUE(board.await(lock, [&] { return board.started.size() == groupShare; }));
    }
    // Six other customers, named by their accounts: three slow commands,
    // three quick ones.
    for (const char* who : {"b", "c", "d"})
        lane.push("QV.files.cp", std::string(R"({"username":")") + who + R"(","to":"x"})");
    for (const char* who : {"e", "f", "g"})
        lane.push("QV.files.get", std::string(R"({"username":")") + who + R"(","path":"/"})");
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        EXPECT_TRUE(board.await(lock, [&] { return board.startedWith("QV.files.") == 6; }));
        EXPECT_EQ(board.started.size(), groupShare + 6);
    }
    // Jobs running are exact above; threads may be one or two more, started
    // for a job another thread took and idle until they retire. Her names
    // alone would fill the whole pool.
    EXPECT_LT(lane.queue.runningThreads(), 12 + kGrowth);
    lane.openAndStop();
    EXPECT_EQ(board.started.size(), 156u);
}

// Her slow deletes of 70 databases, each naming another account no one
// has, were 70 customers outside the group: they took every place and all
// the lane's growth, and another customer's listing got no thread. Names
// of no customer's account stay within the group's part.
TEST(CommandOwner, AccountsOfNoOneDoNotLeaveTheGroup) {
    constexpr unsigned kGrowth = 55;
    HeldLane lane(kGrowth);
    auto& board = lane.board;
    for (int i = 0; i < 70; ++i) {
        const std::string n = std::to_string(i);
        lane.push("QV.db.delete",
                  R"({"server":"s1","name":"d)" + n + R"(","account":"qv-ghost-)" + n + R"("})");
    }
    lane.push("QV.files.get", R"({"username":"e","path":"/"})");
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        EXPECT_TRUE(board.await(lock, [&] { return board.startedWith("QV.files.get ") > 0; }));
        EXPECT_LE(board.started.size(), (9 + kGrowth) / 2 + 1);
    }
    lane.openAndStop();
    EXPECT_EQ(board.started.size(), 71u);
}

// 1,000 slow commands of 1,000 databases, held to the group's part of the
// lane, still took every one of its places and counted as 1,000 customers:
// a customer with three slow commands ran one at a time beside them. The
// group counts once, and its threads past one customer's share count as
// the lane's growth.
TEST(CommandOwner, AThousandNamesLeaveACustomerHerShare) {
    constexpr unsigned kGrowth = 55;
    HeldLane lane(kGrowth);
    auto& board = lane.board;
    for (int i = 0; i < 1000; ++i)
        lane.push("QV.db.delete", R"({"server":"s1","name":"d)" + std::to_string(i) + R"("})");
    const unsigned groupShare = (9 + kGrowth) / 2;
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        ASSERT_TRUE(board.await(lock, [&] { return board.started.size() == groupShare; }));
    }
    for (int i = 0; i < 3; ++i)
        lane.push("QV.files.cp", R"({"username":"b","to":")" + std::to_string(i) + "\"}");
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        EXPECT_TRUE(board.await(lock, [&] { return board.startedWith("QV.files.cp ") == 3; }));
        EXPECT_EQ(board.started.size(), groupShare + 3);
    }
    EXPECT_LE(lane.queue.runningThreads(), 9 + kGrowth);
    lane.openAndStop();
    EXPECT_EQ(board.started.size(), 1003u);
}

// Her slow virtual hosts and FTP login updates, each of another name, took
// the by-name group's whole part of the lane, and another customer's
// command for a domain or a login that named no account waited for them.
// Where her commands name her account they now count for her, within her
// share, and his get threads at once.
TEST(CommandOwner, HerNamesThatNameHerAccountTakeOnlyHerShare) {
    const TestCustomers customers;
    constexpr unsigned kGrowth = 55;
    HeldLane lane(kGrowth);
    auto& board = lane.board;
    for (int i = 0; i < 70; ++i) {
        lane.push("QV.web.vhostConfig", R"({"name":"h)" + std::to_string(i) + R"(.test","account":"her"})");
        lane.push("QV.ftp.update", R"({"name":"f)" + std::to_string(i) + R"(","account":"her"})");
    }
    const std::vector<std::string> his{R"(QV.web.vhostConfig {"name":"b.test","fast":1})",
                                       R"(QV.ftp.update {"name":"bf","fast":1})",
                                       R"(QV.db.delete {"server":"s","name":"bd","fast":1})"};
    lane.pushAll(his);
    {
        std::unique_lock<std::mutex> lock(board.mtx);
        EXPECT_TRUE(board.await(lock, [&] { return board.startedAll(his); }));
        EXPECT_LE(board.startedWithPart(R"("account":"her")"), 3) << "her share";
    }
    lane.openAndStop();
    EXPECT_EQ(board.started.size(), 143u);
}

}  // namespace
