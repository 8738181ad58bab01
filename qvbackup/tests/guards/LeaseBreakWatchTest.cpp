// A lease taken on a file below a root backup's base once the tool runs: the
// watch ends the break the tool waits on at once (the kernel would after 45
// s), and names the file; a break someone else waits on, and a lease of
// root's on root's file, are left to the kernel.
#include "Util/LogChannel.h"
#include "guards/LeaseBreakWatch.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A process of uid's that holds a write lease on path until it is ended.
struct Holder {
    pid_t pid = -1;
    int end = -1;  // closing it ends the holder

    Holder(const std::string& path, uid_t uid, gid_t gid) {
        int ready[2], stop[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(stop, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(stop[1]);
            signal(SIGIO, SIG_IGN);
            if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                syscall(SYS_setresuid, uid, uid, uid) != 0)
                _exit(1);
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(2);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            while (read(stop[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        end = stop[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the holder took no lease";
        close(ready[0]);
    }
    ~Holder() {
        close(end);
        waitpid(pid, nullptr, 0);
    }
};

// A process that opens path for reading (blocking) and ends with 0 once open.
pid_t opener(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        // Holders wait for their pipe's last writer.
        syscall(SYS_close_range, 3, ~0U, 0);
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    return pid;
}

// Waits up to limit for pid's end; its status, or -1 when it goes on.
int waitFor(pid_t pid, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (Clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether the kernel lists the file's lease as breaking with a waiter.
bool breaking(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    bool lease = false;
    while (std::getline(locks, line)) {
        if (line.find("BREAKER") != std::string::npos && lease) return true;
        lease = line.find("BREAKING") != std::string::npos &&
                line.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos;
    }
    return false;
}

// The log's lines, from any thread.
class SharedLog : public LogChannel {
public:
    SharedLog() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t, const char*, unsigned, const std::string& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(msg);
    }
    size_t count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string& line : got) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<std::string> got;
};

class LeaseBreakWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        nobody = *getpwnam("nobody");
        chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(mkdir(dir.file("site").c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.file("site").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        base = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base, 0);
    }
    void TearDown() override {
        if (base >= 0) close(base);
    }
    std::string herFile(const std::string& name) {
        const std::string path = dir.write("site/" + name, "hers\n");
        EXPECT_EQ(chown(path.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        return path;
    }

    qvtest::TempDir dir;
    struct passwd nobody {};
    int base = -1;
};

// Her lease, taken once the tool runs: the tool's open goes on at once.
TEST_F(LeaseBreakWatchTest, EndsHerLeaseTheToolWaitsOn) {
    const std::string path = herFile("leased\nname");
    Holder holder(path, nobody.pw_uid, nobody.pw_gid);
    LeaseBreakWatch watch(base, 7);
    const auto start = Clock::now();
    pid_t tool = opener(path);
    watch.start(tool);
    // Far below the kernel's 45 s: only the watch can have ended it.
    EXPECT_EQ(waitFor(tool, std::chrono::seconds(30)), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(watch.stop(), std::vector<std::string>{
                                "site/leased\\nname (held by another process: stored as it was on disk)"});
}

// The break is left to the kernel: its waiter is not the tool; the file and
// the holder are root's.
TEST_F(LeaseBreakWatchTest, LeavesOtherBreaksToTheKernel) {
    const std::string theirs = herFile("other");
    const std::string roots = dir.write("rootfile", "root\n");
    struct Row {
        const char* what;
        std::string path;
        uid_t uid;
        bool toolWaits;
    } rows[] = {{"another process waits", theirs, nobody.pw_uid, false}, {"root's", roots, 0, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto holder = std::make_unique<Holder>(row.path, row.uid, row.uid ? nobody.pw_gid : 0);
        LeaseBreakWatch watch(base, 7);
        pid_t waiter = opener(row.path);
        // The tool: the waiter, or a process that waits for nothing.
        pid_t idle = row.toolWaits ? -1 : fork();
        if (idle == 0) {
            syscall(SYS_close_range, 3, ~0U, 0);
            pause();
            _exit(0);
        }
        watch.start(row.toolWaits ? waiter : idle);
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!breaking(row.path) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(breaking(row.path));
        // Two whole reads of the table with the break in it.
        const unsigned reads = LeaseBreakWatch::_tableReads + 2;
        while (LeaseBreakWatch::_tableReads < reads && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(LeaseBreakWatch::_tableReads, reads);
        EXPECT_TRUE(breaking(row.path));
        EXPECT_EQ(waitFor(waiter, std::chrono::seconds(0)), -1);
        EXPECT_TRUE(watch.stop().empty());
        // The holder's end ends its lease.
        holder.reset();
        EXPECT_EQ(waitFor(waiter, std::chrono::seconds(30)), 0);
        if (idle > 0) {
            kill(idle, SIGKILL);
            waitpid(idle, nullptr, 0);
        }
    }
}

// A watch started without CAP_SYS_PTRACE (as under yama's ptrace_scope 3):
// the kernel refuses it her descriptor; it says so once and leaves her lease
// to the kernel.
TEST_F(LeaseBreakWatchTest, WithoutHerDescriptorSaysSoOnceAndLeavesTheBreak) {
    SharedLog log;
    const std::string path = herFile("leased");
    auto holder = std::make_unique<Holder>(path, nobody.pw_uid, nobody.pw_gid);
    LeaseBreakWatch watch(base, 7);
    pid_t tool = opener(path);
    // The watch's thread takes the capabilities of the thread that starts it.
    std::thread([&] {
        struct __user_cap_header_struct header {
            _LINUX_CAPABILITY_VERSION_3, 0
        };
        struct __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        watch.start(tool);
    }).join();
    const std::string refused = "[7] The kernel refuses root another process's descriptor";
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (log.count(refused) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count(refused), 1u);
    EXPECT_TRUE(breaking(path));
    EXPECT_EQ(waitFor(tool, std::chrono::seconds(0)), -1);
    EXPECT_TRUE(watch.stop().empty());
    holder.reset();
    EXPECT_EQ(waitFor(tool, std::chrono::seconds(30)), 0);
}

// Each lease it ends costs the file's owner a tick of her share: past it, her
// next lease is left to the kernel (and so to the stall watch), while
// another owner's lease is still ended. The tool opens her two files, his,
// then her third.
TEST_F(LeaseBreakWatchTest, EndsAnOwnersLeasesOnlyWithinHerShare) {
    const struct passwd his = *getpwnam("www-data");
    std::vector<std::string> paths = {herFile("a"), herFile("b"), herFile("his"), herFile("c")};
    ASSERT_EQ(chown(paths[2].c_str(), his.pw_uid, his.pw_gid), 0);
    // Ended last first: a later holder keeps the earlier ones' pipes.
    struct Holders : std::vector<std::unique_ptr<Holder>> {
        ~Holders() {
            while (!empty()) pop_back();
        }
    } holders;
    for (const std::string& path : paths) {
        const bool hisFile = path == paths[2];
        holders.push_back(std::make_unique<Holder>(path, hisFile ? his.pw_uid : nobody.pw_uid,
                                                   hisFile ? his.pw_gid : nobody.pw_gid));
    }
    LeaseBreakWatch watch(base, 7, 2 * LeaseBreakWatch::costPerLease);
    pid_t tool = fork();
    if (tool == 0) {
        syscall(SYS_close_range, 3, ~0U, 0);
        for (const std::string& path : paths)
            if (open(path.c_str(), O_RDONLY) < 0) _exit(1);
        _exit(0);
    }
    watch.start(tool);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!breaking(paths[3]) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(breaking(paths[3]));
    // Two whole reads of the table with her third break in it.
    const unsigned reads = LeaseBreakWatch::_tableReads + 2;
    while (LeaseBreakWatch::_tableReads < reads && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(LeaseBreakWatch::_tableReads, reads);
    EXPECT_TRUE(breaking(paths[3]));
    EXPECT_EQ(waitFor(tool, std::chrono::seconds(0)), -1);
    EXPECT_EQ(watch.stop(),
              (std::vector<std::string>{"site/a (held by another process: stored as it was on disk)",
                                        "site/b (held by another process: stored as it was on disk)",
                                        "site/his (held by another process: stored as it was on disk)"}));
    holders.back().reset();
    EXPECT_EQ(waitFor(tool, std::chrono::seconds(30)), 0);
}

}  // namespace
