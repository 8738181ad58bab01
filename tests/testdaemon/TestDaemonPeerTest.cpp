/*
 * Runs the qvtestdaemon binary as a real process and checks it from outside, through its pid file,
 * /proc, ipcs and ps. The fixture makes the test process a subreaper, so a detached daemon becomes
 * a child whose exit status can be read. Each test goes through start(), which yields the
 * starter's exit code and stderr; tests that get a daemon then take its pid from the pid file into
 * daemonPid. TearDown() uses that field, the helper's pid file and the segment key to clean up
 * after a failed assertion too.
 */
#include "Util/SharedMemory.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with &&, because a compiler without __has_feature could not parse the
// call.
#define QV_ASAN_BUILD 1
#endif
#endif
#ifndef QV_ASAN_BUILD
#define QV_ASAN_BUILD 0
#endif

namespace {

// Must equal shmProject in the daemon, or the tests look for a different segment. ftok() uses only
// the low byte, here 0x35 of 0x1235.
constexpr int shmProject = 4661;

struct Started {
    int exitCode = -1;  // -1 when killed by a signal
    std::string err;
};

// Strips spaces and newlines only, so tabs stay. For " 42\n" b is 1 and e is 2, giving "42"; blank
// input gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \n");
    size_t e = s.find_last_not_of(" \n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Every piece must end in a NUL, as entries in /proc/<pid>/environ do: "A=1\0B=2\0" gives two
// parts, while an unterminated tail is dropped.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c) {
            cur += c;
        } else {
            parts.push_back(cur);
            cur.clear();
        }
    }
    return parts;
}

class TestDaemonPeerTest : public testing::Test {
protected:
    void SetUp() override {
        // The detached daemon becomes our child, so we can reap it.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        pidFile = dir.file("qvtestdaemon.pid");
    }

    void TearDown() override {
        // The > 0 test matters: kill(-1, ...) would signal every process the test may reach.
        if (daemonPid > 0 && kill(daemonPid, SIGKILL) == 0) waitpid(daemonPid, nullptr, 0);
        // The daemon's helper program, orphaned by that kill, is ours now.
        std::string helper = qvtest::readFile(pidFile + ".helper");
        if (!helper.empty() && kill(std::stoi(helper), SIGKILL) == 0) waitpid(std::stoi(helper), nullptr, 0);
        // Size 1 and no IPC_CREAT: this finds an existing segment and never makes one.
        int id = shmget(ftok(dir.path().c_str(), shmProject), 1, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }

    // Runs the starter with an environment to be cleaned and a stray
    // descriptor 9, and waits for it to end.
    Started start(const std::string& binary, std::vector<std::string> args) {
        std::string errFile = dir.file("starter.err");
        std::string strayFile = dir.write("stray", "x");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // A file rather than a pipe, so reading it ends even if a daemon still holds it open.
        // O_TRUNC keeps an earlier start's messages out of this result.
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 9, strayFile.c_str(), O_RDONLY, 0);
        // Has to come before the pointers are taken, since the insertion can move the strings.
        args.insert(args.begin(), binary);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8",
                                        "QV_SECRET=s3cr3t", "TZ=UTC"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        Started s;
        // A failed spawn also leaves exitCode at -1, with err empty.
        if (rc != 0) return s;
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        if (WIFEXITED(status)) s.exitCode = WEXITSTATUS(status);
        s.err = qvtest::readFile(errFile);
        return s;
    }

    qvtest::TempDir dir;
    std::string pidFile;
    // Set back to -1 once a test has reaped the daemon, so that TearDown() cannot signal a reused
    // pid.
    pid_t daemonPid = -1;
};

// The locks pid holds, as "<class> <type> <major>:<minor>:<inode>" from
// /proc/locks. Only the lines of pid are read: another process's entry (a
// lease, a blocked waiter) may take any form.
std::set<std::string> locksOf(pid_t pid) {
    // The byte range is left out, so locks of one type on the same inode collapse into one entry.
    std::set<std::string> held;
    std::istringstream lines(qvtest::readFile("/proc/locks"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        // Dropping the arrow that marks a blocked request keeps the later columns at the same
        // index.
        for (std::string word; fields >> word;)
            if (word != "->") f.push_back(word);
        // "<n>: <class> <kind> <type> <pid> <dev>:<inode> <start> <end>"
        if (f.size() >= 6 && f[4] == std::to_string(pid)) held.insert(f[1] + " " + f[3] + " " + f[5]);
    }
    return held;
}

TEST_F(TestDaemonPeerTest, DetachedDaemonHoldsPidFileSegmentAndTitle) {
    QV_REQUIRE_PROGRAM("ipcs");
    QV_REQUIRE_PROGRAM("ps");
    Started first = start(QV_TESTDAEMON, {pidFile});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // The starter returns only once the daemon is ready: no waiting needed.
    daemonPid = std::stoi(qvtest::readFile(pidFile));
    // std::stoi() ignores what follows the digits, so this checks the exact content, newline
    // included.
    EXPECT_EQ(qvtest::readFile(pidFile), std::to_string(daemonPid) + "\n");
    std::string pidText = std::to_string(daemonPid);

    // The daemon's only lock is the write lock on its pid file.
    struct stat pidStat {};
    ASSERT_EQ(stat(pidFile.c_str(), &pidStat), 0);
    char inode[64];
    // Same form as in /proc/locks, device in hex and inode in decimal: major 8, minor 1, inode
    // 1234 gives "08:01:1234".
    snprintf(inode, sizeof inode, "%02x:%02x:%lu", major(pidStat.st_dev), minor(pidStat.st_dev),
             (unsigned long)pidStat.st_ino);
    EXPECT_EQ(locksOf(daemonPid), std::set<std::string>{std::string("POSIX WRITE ") + inode})
        << qvtest::readFile("/proc/locks");

    char key[16];
    snprintf(key, sizeof key, "0x%08x", unsigned(ftok(dir.path().c_str(), shmProject)));
    auto ipcs = qvtest::run({"ipcs", "-m"});
    std::string segment;
    std::istringstream lines(ipcs.out);
    // Only a line starting with the key matches. Without one, segment stays empty and the column
    // checks below fail.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0) segment = line;
    std::istringstream cols(segment);
    std::string k, shmid, owner, perms, bytes, nattch;
    cols >> k >> shmid >> owner >> perms >> bytes >> nattch;
    EXPECT_EQ(perms, "640") << ipcs.out;
    EXPECT_EQ(bytes, "280");
    // ipcs ran before the test attaches the segment itself below, so the one attachment counted is
    // the daemon's.
    EXPECT_EQ(nattch, "1");
    {
        SharedMemory shm(pidFile, shmProject, 280, false);
        EXPECT_EQ(*static_cast<pid_t*>(shm.attach()), daemonPid);
    }

    // What the daemon hands on to programs it starts.
    std::string helper = trim(qvtest::readFile(pidFile + ".helper"));
    // HOME and QV_SECRET, which start() passed in, must be gone, while IFS is added on the
    // daemon's side. The comparison also fixes the order.
    EXPECT_EQ(splitNul(qvtest::readFile("/proc/" + helper + "/environ")),
              (std::vector<std::string>{"IFS= \t\n", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TZ=UTC"}));

    // The stray descriptor 9 and the starter's stderr file would show up here if the daemon had
    // kept them.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pidText + "/fd")) {
        std::string target = std::filesystem::read_symlink(entry.path()).string();
        // Besides the event loop's own (anon_inode:) only these may be open.
        bool loopOwn = target.rfind("anon_inode:", 0) == 0;
        EXPECT_TRUE(target == "/dev/null" || target == pidFile || loopOwn)
            << entry.path() << " -> " << target;
    }

    auto ps = qvtest::run({"ps", "-o", "args=", "-p", pidText});
    EXPECT_EQ(trim(ps.out), "qvtestdaemon: running");

    // The first daemon still holds the lock; the error comes back through main()'s catch block as
    // exit code 1.
    Started second = start(QV_TESTDAEMON, {pidFile});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "Can't lock PID file " + pidFile + " - already in use by PID " + pidText + "\n");

    ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(daemonPid, &status, 0), daemonPid);
    daemonPid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The daemon removes its files and segment before exiting, so these checks need the waitpid()
    // above but no further delay.
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    EXPECT_EQ(shmget(ftok(dir.path().c_str(), shmProject), 1, 0), -1);
    // Signal 0 still succeeds on a zombie, so this also shows that the helper was reaped, not
    // merely killed.
    EXPECT_NE(kill(std::stoi(helper), 0), 0);
}

TEST_F(TestDaemonPeerTest, StarterFailsWhenDaemonDiesBeforeReportingItsPid) {
    Started s = start(QV_TESTDAEMON, {"-d", pidFile});
    EXPECT_NE(s.exitCode, 0);
    EXPECT_EQ(s.err, "daemon ended before reporting its pid\n");
    // With -d the daemon leaves through _exit(3), which skips pid.remove(), so the file still
    // names it.
    daemonPid = std::stoi(qvtest::readFile(pidFile));
    int status = 0;
    ASSERT_EQ(waitpid(daemonPid, &status, 0), daemonPid);
    daemonPid = -1;
    // The 3 is the daemon's own status, separate from the starter's failure above.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST_F(TestDaemonPeerTest, SetuidCopyRefusesToStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-uid copy";
#if QV_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer's leak checker cannot run in a set-uid process";
#endif
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    // On such a mount the copy would run with plain root ids and start normally.
    if (vfs.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " is mounted nosuid";
    if (qvtest::readFile("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos)
        GTEST_SKIP() << "set-uid bits have no effect under no_new_privs";

    QV_REQUIRE_PROGRAM("patchelf");
    // Lets uid 65534, the copy's effective user, search the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Where the owner reaches it and its libraries from any checkout.
    std::string copy = qvtest::copyForOtherAccounts(QV_TESTDAEMON, dir.file("suid"));
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    // Must follow chown(), which clears the set-uid bit on an executable.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    Started s = start(copy, {pidFile});
    EXPECT_EQ(s.exitCode, 64);
    EXPECT_EQ(s.err, "running as setuid program (uid 0 != euid 65534)\n");
    // main() returns 64 before it reaches run(), so no pid file may appear.
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

}  // namespace
