#include "client/reports/ProcessList.h"

#include "TestUser.h"
#include "Util/Util.h"
#include "support/TestSupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::set<int64_t> psPids() {
    std::set<int64_t> pids;
    std::istringstream in(qvtest::run({"ps", "-e", "-o", "pid="}).out);
    int64_t pid;
    while (in >> pid) pids.insert(pid);
    return pids;
}

const json* entryOf(const json& list, int64_t pid) {
    for (const json& e : list)
        if (e["pid"] == pid) return &e;
    return nullptr;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A thread of this process that waits until released.
class ParkedThread {
public:
    ParkedThread()
        : _thread([this] {
              std::unique_lock<std::mutex> lock(_mutex);
              _tid = pid_t(syscall(SYS_gettid));
              _cv.notify_all();
              _cv.wait(lock, [this] { return _release; });
          }) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _tid != 0; });
    }
    ~ParkedThread() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _release = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    pid_t tid() const { return _tid; }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    pid_t _tid = 0;
    bool _release = false;
    std::thread _thread;
};

}  // namespace

TEST(ProcessListTest, EveryProcessOnceAsPsSeesThem) {
    ParkedThread thread;
    const std::set<int64_t> before = psPids();
    const json all = ProcessList::getAll();
    const std::set<int64_t> after = psPids();

    std::multiset<int64_t> listed;
    for (const json& e : all) listed.insert(e["pid"].get<int64_t>());
    std::set<int64_t> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size()) << "a process listed twice";
    // Processes that lived through both ps runs lived through ours.
    for (int64_t pid : before)
        if (after.count(pid)) {
            EXPECT_TRUE(unique.count(pid)) << pid;
        }
    // Our second thread is folded into this process.
    EXPECT_EQ(listed.count(getpid()), 1u);
    EXPECT_EQ(listed.count(thread.tid()), 0u);
}

TEST(ProcessListTest, EntryFieldsFollowProc) {
    const json all = ProcessList::getAll();
    const json* self = entryOf(all, getpid());
    ASSERT_NE(self, nullptr);
    const std::set<std::string> members = {"cmd",    "pid",   "cmdline", "virtKb", "resKb", "euser",
                                           "egroup", "ruser", "rgroup",  "utime",  "stime"};
    std::set<std::string> got;
    for (auto& [key, value] : self->items()) got.insert(key);
    EXPECT_EQ(got, members);
    EXPECT_EQ((*self)["cmd"], firstLine("/proc/self/comm"));
    std::string argv0 = qvtest::readFile("/proc/self/cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    EXPECT_EQ((*self)["cmdline"].get<std::string>().rfind(argv0, 0), 0u) << (*self)["cmdline"];
    EXPECT_GT((*self)["virtKb"].get<uint64_t>(), 0u);
    EXPECT_GT((*self)["resKb"].get<uint64_t>(), 0u);
    EXPECT_TRUE((*self)["utime"].is_number_unsigned());
    EXPECT_TRUE((*self)["stime"].is_number_unsigned());
    if (geteuid() == 0) {
        EXPECT_EQ((*self)["ruser"], "root");
        EXPECT_EQ((*self)["egroup"], "root");
    }

    // Kernel threads are listed, their missing command line as the name in
    // brackets.
    const json* kthreadd = entryOf(all, 2);
    if (kthreadd && (*kthreadd)["cmd"] == "kthreadd") {
        EXPECT_EQ((*kthreadd)["cmdline"], "[kthreadd]");
    }
}

TEST(ProcessListTest, UserListsGoByTheRealUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    clienttest::TestUser user("qvpl", "/nonexistent");
    ASSERT_TRUE(user.created());
    EXPECT_EQ(ProcessList::getByUser(user.name()), json::array());

    // Real user the test user: listed for it.
    qvtest::ChildProcess asUser({"setpriv", "--reuid=" + std::to_string(user.uid()),
                                 "--regid=" + std::to_string(user.gid()), "--clear-groups", "sleep", "30"});
    // Effective user the test user through a set-uid copy, real user root:
    // not listed for it.
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string setuidSleep = dir.file("sleep");
    ASSERT_EQ(qvtest::run({"cp", "/bin/sleep", setuidSleep}).exitCode, 0);
    ASSERT_EQ(chown(setuidSleep.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(chmod(setuidSleep.c_str(), 04755), 0);
    qvtest::ChildProcess setuid({setuidSleep, "30"});

    // Until both have exec'd, their names are not yet "sleep"; the new name
    // comes a moment before the new arguments.
    json mine, all;
    for (int i = 0; i < 6000; ++i) {
        mine = ProcessList::getByUid(user.uid());
        all = ProcessList::getAll();
        const json* e = entryOf(mine, asUser.pid());
        const json* s = entryOf(all, setuid.pid());
        if (e && (*e)["cmdline"] == "sleep 30" && s && (*s)["cmd"] == "sleep") break;
        usleep(10000);  // polling /proc for the exec, not synchronising
    }
    const json* e = entryOf(mine, asUser.pid());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["ruser"], user.name());
    EXPECT_EQ((*e)["rgroup"], user.name());
    EXPECT_EQ((*e)["cmdline"], "sleep 30");
    EXPECT_EQ(entryOf(mine, setuid.pid()), nullptr);
    // The same processes (their figures may have moved meanwhile).
    const json again = ProcessList::getByUser(user.name());
    ASSERT_EQ(again.size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(again[i]["pid"], mine[i]["pid"]);

    const json* s = entryOf(all, setuid.pid());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["ruser"], "root");
    EXPECT_EQ((*s)["euser"], user.name());
}

TEST(ProcessListTest, UnknownUserIsRefused) {
    EXPECT_EQ(qvtest::errorText([] { ProcessList::getByUser("qv-no-such-user-x"); }), "user not found");
}

// Each reading looks names up afresh: an account deleted while its process
// runs shows as the number, not as a name remembered from before.
TEST(ProcessListTest, NamesFollowTheAccountsOfTheMoment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    QV_REQUIRE_PROGRAM("useradd");
    const std::string name = "qvgone" + std::to_string(getpid());
    qvtest::run({"userdel", "-f", name});
    ASSERT_EQ(qvtest::runAccountCommand({"useradd", "-M", "-U", "-d", "/nonexistent", name}).exitCode, 0);
    const uint32_t uid = Util::getpwnam(name).first;
    bool deleted = false;
    auto removeUser = [&] {
        deleted = deleted || qvtest::runAccountCommand({"userdel", "-f", name}).exitCode == 0;
    };
    {
        qvtest::ChildProcess sleeper({"setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(Util::getpwnam(name).second),
                                      "--clear-groups", "sleep", "30"});
        json mine;
        for (int i = 0; i < 6000 && mine.empty(); ++i) {
            mine = ProcessList::getByUid(uid);
            if (mine.empty()) usleep(10000);  // polling /proc for the child, not synchronising
        }
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0]["ruser"], name);
        removeUser();
        ASSERT_TRUE(deleted);
        mine = ProcessList::getByUid(uid);
        ASSERT_EQ(mine.size(), 1u);
        // The number, unless a test running beside this one has meanwhile
        // been given the freed uid by useradd: then that account's name.
        const std::string shown = mine[0]["ruser"];
        EXPECT_NE(shown, name);
        EXPECT_TRUE(shown == std::to_string(uid) || ::getpwuid(uid) != nullptr) << shown;
    }
    removeUser();
}

// A command line is the process's own bytes: control characters and bytes
// that are not UTF-8 must not make the list unsendable.
// Lead bytes past 0xf4 start no sequence at all; overlong forms and
// surrogates are no UTF-8 either: each such byte becomes '?', and the list of
// the whole host stays writable.
TEST(ProcessListTest, CommandLinesAreAlwaysValidText) {
    const struct {
        std::string arg, shown;
    } cases[] = {
        {"name\t\xff\xc3\xa9", "name??\xc3\xa9"},
        {"x\xff\x80\x80y", "x???y"},
        {"x\xf5\x80\x80\x80y", "x????y"},
        {"x\xf8\x88\x80\x80\x80y", "x?????y"},
        {"x\xc0\xafy", "x??y"},
        {"x\xed\xa0\x80y", "x???y"},
        {"x\xf0\x9f\x98\x80y", "x\xf0\x9f\x98\x80y"},
    };
    for (const auto& c : cases) {
        qvtest::ChildProcess shell({"sh", "-c", "sleep 30; :", c.arg});
        json all;
        const json* entry = nullptr;
        for (int i = 0; i < 6000 && !entry; ++i) {
            all = ProcessList::getAll();
            entry = entryOf(all, shell.pid());
            if (entry && (*entry)["cmdline"].get<std::string>().find(": ") == std::string::npos)
                entry = nullptr;
            if (!entry) usleep(10000);  // polling /proc for the exec, not synchronising
        }
        ASSERT_NE(entry, nullptr) << c.shown;
        EXPECT_EQ((*entry)["cmdline"], "sh -c sleep 30; : " + c.shown);
        EXPECT_NO_THROW(all.dump());
        EXPECT_NO_THROW(ProcessList::getByUid(geteuid()).dump());
    }
}

// One customer's many processes with huge argument lists: each command line
// is cut to 4 KiB, as ps cuts it, and a list that would pass its bound keeps
// every process and shortens their lines instead, marked, within the bound.
TEST(ProcessListTest, HugeCommandLinesAreCutAndTheListBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    clienttest::TestUser user("qvplbig", "/nonexistent");
    ASSERT_TRUE(user.created());
    // sleep takes the leading zeros as part of its number.
    const std::string huge = std::string(120 * 1024, '0') + "300";
    constexpr size_t COUNT = 40;
    std::vector<std::unique_ptr<qvtest::ChildProcess>> sleepers;
    for (size_t i = 0; i < COUNT; ++i)
        sleepers.push_back(std::make_unique<qvtest::ChildProcess>(std::vector<std::string>{
            "setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
            "--clear-groups", "sleep", huge}));

    json mine;
    bool truncated = true;
    // The new name shows a moment before the new arguments: wait for both.
    auto allSleep = [&] {
        size_t n = 0;
        for (const json& e : mine)
            n += e["cmd"] == "sleep" && e["cmdline"].get<std::string>().rfind("sleep ", 0) == 0;
        return n == COUNT;
    };
    // Polling /proc until every child has exec'd, not synchronising.
    for (int i = 0; i < 6000 && !allSleep(); ++i) {
        mine = ProcessList::getByUid(user.uid(), &truncated);
        if (!allSleep()) usleep(10000);
    }
    ASSERT_TRUE(allSleep()) << mine.size();
    EXPECT_FALSE(truncated);
    for (const json& e : mine) {
        const std::string cmdline = e["cmdline"].get<std::string>();
        EXPECT_EQ(cmdline.size(), 4096u);
        EXPECT_EQ(cmdline.rfind("sleep 0000", 0), 0u) << cmdline.substr(0, 40);
    }

    // A bound that about ten of them would fill.
    const size_t bound = 10 * 9000;
    const json cut = ProcessList::getByUid(user.uid(), &truncated, bound);
    EXPECT_TRUE(truncated);
    ASSERT_EQ(cut.size(), COUNT);
    EXPECT_LE(cut.dump().size(), bound);
    for (size_t i = 0; i < COUNT; ++i) {
        EXPECT_EQ(cut[i]["pid"], mine[i]["pid"]);
        EXPECT_EQ(cut[i]["cmdlineCut"], true);
        EXPECT_EQ(cut[i]["cmdline"].get<std::string>().rfind("sleep 0000", 0), 0u);
    }
}

namespace {

json entry(const std::string& user, const std::string& cmdline) {
    return json{{"cmd", "x"},     {"pid", 1},      {"cmdline", cmdline}, {"virtKb", 0},
                {"resKb", 0},     {"euser", user}, {"egroup", user},     {"ruser", user},
                {"rgroup", user}, {"utime", 0},    {"stime", 0}};
}

}  // namespace

// The bound shortens the longest command lines, all to one length, and keeps
// every process: one account's long lines (quotes count twice) cannot push
// another's processes out. Only when the entries alone pass the bound do
// processes go, the account with the most losing first.
TEST(ProcessListTest, FittingShortensTheLongestLinesAndKeepsEveryProcess) {
    const std::string quotes(3000, '"');
    json list = json::array();
    for (int i = 0; i < 20; ++i) list.push_back(entry("cust", i % 2 ? quotes : "sleep " + quotes));
    list.push_back(entry("root", "/sbin/init"));
    std::string utf8;
    for (int i = 0; i < 1500; ++i) utf8 += "\xc3\xa9";
    list.push_back(entry("other", utf8));
    const json whole = list;
    const size_t bound = 40000;
    ASSERT_GT(whole.dump().size(), bound);
    EXPECT_TRUE(ProcessList::fit(list, bound));
    const std::string text = list.dump();
    EXPECT_LE(text.size(), bound);
    ASSERT_EQ(list.size(), whole.size());
    EXPECT_EQ(list[20], whole[20]) << "a short line stays whole";
    size_t shortest = SIZE_MAX, longest = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i == 20) continue;
        EXPECT_EQ(list[i]["cmdlineCut"], true) << i;
        const size_t cost = json(list[i]["cmdline"]).dump().size();
        shortest = std::min(shortest, cost);
        longest = std::max(longest, cost);
        EXPECT_EQ(whole[i]["cmdline"].get<std::string>().rfind(list[i]["cmdline"].get<std::string>(), 0), 0u);
    }
    // One length for all (a quote or a character's bytes apart), and most of
    // the room used.
    EXPECT_LE(longest - shortest, 3u);
    EXPECT_GT(text.size(), bound - 2000);
    // Cut between characters, never inside one.
    EXPECT_TRUE(json::accept(text));
    EXPECT_FALSE(ProcessList::fit(list, bound)) << "a list within its bound stays as it is";

    // Entries alone too many: the account with 20 goes down to what fits;
    // the two others keep theirs.
    json many = whole;
    const size_t tight = 1800;
    EXPECT_TRUE(ProcessList::fit(many, tight));
    EXPECT_LE(many.dump().size(), tight);
    size_t cust = 0, others = 0;
    for (const json& e : many) (e["ruser"] == "cust" ? cust : others) += 1;
    EXPECT_EQ(others, 2u);
    EXPECT_GE(cust, 2u);
    EXPECT_LT(cust, 20u);
}
