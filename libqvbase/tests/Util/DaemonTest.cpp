/*
 * Exercises Daemon on real processes and threads. Much of what it changes belongs to the whole
 * process, such as the environment, descriptors and user ids, so those cases run in a child that
 * reports through its exit code and stderr. Changes that should affect one thread are made in a
 * worker and compared with the main thread. Cases that switch users need root and are skipped
 * without it; the two that replace /etc are also skipped when the child exits with 77, meaning it
 * could not set up its mounts.
 */
#include "Util/Daemon.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> currentEnv() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// The first call only asks for the number of groups. Sorting makes lists comparable whatever order
// the kernel returns.
std::vector<gid_t> groups() {
    std::vector<gid_t> g(size_t(getgroups(0, nullptr)));
    g.resize(size_t(getgroups(int(g.size()), g.data())));
    std::sort(g.begin(), g.end());
    return g;
}

#define REQUIRE_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root"

// The first cleanEnv of a process is remembered for cleanup, so the cases run
// in a child of their own.
void cleanEnvCases() {
    // Static, writable arrays, because environ is a char** and keeps pointing at them. LA is a
    // prefix of LANG, and TZ is set but empty, which must not be taken for unset.
    static char path[] = "PATH=/opt/bin", lang[] = "LANG=de_DE", home[] = "HOME=/root", la[] = "LA=x",
                tz[] = "TZ=", ifs[] = "IFS=:";
    static char* fake[] = {path, la, lang, home, tz, ifs, nullptr};
    static char* onlyLa[] = {la, nullptr};
    const std::string defIfs = "IFS= \t\n", defPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    // The comparison includes order: defaults for IFS and PATH come first unless the keep list
    // names them, then the kept variables. Keeping only LANG from the full set gives the default
    // IFS, the default PATH and LANG=de_DE, while HOME goes. A listed name that is not set, such
    // as NOTSET, adds nothing.
    struct Case {
        char** env;
        std::vector<std::string> keep;
        std::vector<std::string> expected;
    } cases[] = {
        {fake, {"PATH", "LANG", "TZ"}, {defIfs, "PATH=/opt/bin", "LANG=de_DE", "TZ="}},
        {fake, {"LANG"}, {defIfs, defPath, "LANG=de_DE"}},
        {fake, {"IFS", "NOTSET"}, {defPath, "IFS=:"}},
        {onlyLa, {"LANG"}, {defIfs, defPath}},  // LA is no match for LANG
    };
    int failed = 0;
    for (const auto& c : cases) {
        environ = c.env;
        Daemon::cleanEnv(c.keep);
        if (currentEnv() != c.expected) {
            fprintf(stderr, "mismatch for keep list starting with %s\n", c.keep[0].c_str());
            ++failed;
        }
    }
    // The number of failed cases is the exit code, so 0 means that all matched.
    _exit(failed);
}

TEST(DaemonTest, CleanEnvKeepsOnlyListedVariables) {
    EXPECT_EXIT(cleanEnvCases(), testing::ExitedWithCode(0), "^$");
}

void cleanEnvThenCleanup() {
    char** before = environ;
    Daemon::cleanEnv({"PATH"});
    // Without this check, a cleanEnv() that did nothing would pass the comparison with the old
    // pointer below.
    bool replaced = environ != before;
    Daemon::cleanup();
    // F_GETFD fails on a closed descriptor. With stderr closed too, only the exit code can carry
    // the result.
    bool closed = fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1;
    _exit(replaced && environ == before && closed ? 0 : 1);
}

TEST(DaemonTest, CleanupRestoresTheEnvironmentAndClosesStandardDescriptors) {
    EXPECT_EXIT(cleanEnvThenCleanup(), testing::ExitedWithCode(0), "");
}

TEST(DaemonTest, OnlyTheMainProcessIsTheParent) {
    EXPECT_TRUE(Daemon::isParent());
    EXPECT_EQ(Daemon::parentPid(), getpid());
    EXPECT_EQ(Daemon::_mainThreadId, std::this_thread::get_id());
    // EXPECT_EXIT runs the statement in a child process, where isParent() has to be false; the
    // child then exits with 0.
    EXPECT_EXIT(_exit(Daemon::isParent() ? 1 : 0), testing::ExitedWithCode(0), "");
}

TEST(DaemonTest, SafeInitClosesStrayDescriptorsAndRepairsStandardOnes) {
    // Descriptor 7 stands for one left open by the caller, and 1 for a missing standard one.
    // Afterwards 7 must be closed and 1 must be a character device open for writing only. umask()
    // can only be read by setting it, hence the call with 0 that returns the 077 in force. The
    // findings go to stderr, which safeInit() must leave usable.
    EXPECT_EXIT(
        {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 7);
            close(1);
            bool ok = Daemon::safeInit();
            struct stat st;
            bool closed7 = fcntl(7, F_GETFD) == -1 && errno == EBADF;
            bool out =
                fstat(1, &st) == 0 && S_ISCHR(st.st_mode) && (fcntl(1, F_GETFL) & O_ACCMODE) == O_WRONLY;
            mode_t mask = umask(0);
            fprintf(stderr, "ok=%d closed7=%d out=%d umask=%03o\n", ok, closed7, out, unsigned(mask));
            _exit(0);
        },
        testing::ExitedWithCode(0), "ok=1 closed7=1 out=1 umask=077");
}

TEST(DaemonTest, SafeInitRefusesDifferingRealAndEffectiveUser) {
    REQUIRE_ROOT();
    EXPECT_EXIT(
        {
            if (setresuid(uid_t(-1), 65534, uid_t(-1)) != 0) _exit(2);
            bool ok = Daemon::safeInit();
            fprintf(stderr, "%d %s\n", ok, Daemon::getError().c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "0 running as setuid program \\(uid 0 != euid 65534\\)");
}

// Runs in a worker so that the mask of the test's own thread stays as it was. A new thread starts
// with its creator's mask, which the nested thread confirms.
TEST(DaemonTest, IgnoreSignalsBlocksInCallingThreadAndItsChildren) {
    bool blocked = false, inherited = false, mainBlocked = true;
    std::thread t([&] {
        Daemon::ignoreSignals({SIGUSR2, SIGHUP});
        sigset_t set;
        // With a null set, pthread_sigmask() changes nothing and just returns the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        blocked = sigismember(&set, SIGUSR2) && sigismember(&set, SIGHUP);
        std::thread([&] {
            sigset_t s;
            pthread_sigmask(SIG_BLOCK, nullptr, &s);
            inherited = sigismember(&s, SIGUSR2);
        }).join();
    });
    t.join();
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    mainBlocked = sigismember(&set, SIGUSR2);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(inherited);
    EXPECT_FALSE(mainBlocked);
}

TEST(DaemonTest, ShutdownWaitsForTheProcessAndFailsOnMissingPid) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Reap at once, or the zombie would still answer the probe.
    std::thread reaper([child] { waitpid(child, nullptr, 0); });
    // The child sleeps in pause() until a signal ends it, and the reaper removes it from the
    // process table meanwhile.
    EXPECT_TRUE(Daemon::shutdown(child, false));
    reaper.join();

    try {
        // The child has been reaped by now, so there is no process left to signal and kill()
        // reports ESRCH.
        Daemon::shutdown(child, true);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("kill() failed: ") + strerror(ESRCH));
    }
}

// A zombie still accepts signal 0, so waiting for kill() to fail would not notice that the child
// has ended.
TEST(DaemonTest, ShutdownCountsAnUnreapedChildAsEnded) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Nobody reaps it while shutdown waits: it stays a zombie.
    EXPECT_TRUE(Daemon::shutdown(child, true));
    int status = 0;
    // The status is still there to collect, so shutdown() has not reaped the child itself.
    // WIFSIGNALED tells death by signal from the _exit(0) after pause().
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// Linux keeps credentials per thread, but the C library's set-id functions apply a change to every
// thread of the process. The two promises hold the worker in its switched state while the main
// thread looks at its own ids; the flags are read only after join().
TEST(DaemonTest, TemporaryUserChangeActsOnTheCallingThreadOnly) {
    REQUIRE_ROOT();
    auto rootGroups = groups();
    std::promise<void> switched, checked;
    bool changed = false, threadIds = false, threadGroups = false, restored = false, back = false;
    std::thread worker([&] {
        changed = Daemon::changeUser(false, "nobody", "");
        // Only the effective ids change. The real user stays 0, which leaves a way back for
        // restoreUser().
        threadIds = geteuid() == 65534 && getegid() == 65534 && getuid() == 0;
        threadGroups = groups() == std::vector<gid_t>{65534};
        switched.set_value();
        // Keeps the switch in force until the main thread has made its checks.
        checked.get_future().wait();
        restored = Daemon::restoreUser();
        back = geteuid() == 0 && getegid() == 0 && groups() == rootGroups;
    });
    switched.get_future().wait();
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(groups(), rootGroups);
    checked.set_value();
    worker.join();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(threadIds);
    EXPECT_TRUE(threadGroups);
    EXPECT_TRUE(restored);
    EXPECT_TRUE(back);
}

TEST(DaemonTest, UnknownUserOrGroupIsLoggedAndRefused) {
    qvtest::LogCapture cap;
    EXPECT_FALSE(Daemon::changeUser(false, "no-such-user-qv", ""));
    // The user exists here, so the group lookup alone must cause the refusal.
    EXPECT_FALSE(Daemon::changeUser(false, "root", "no-such-group-qv"));
    EXPECT_EQ(cap.got, (std::vector<std::string>{
                           "ERR Can't get user id for user 'no-such-user-qv': user not found",
                           "ERR Can't get group id for group 'no-such-group-qv': group not found"}));
}

// Names were looked up with fixed 16 KiB buffers, so a group of some
// thousand members failed with ERANGE. A private /etc is mounted in a
// child's own mount namespace; the host's files stay untouched. The whole
// directory is covered rather than the two files: a useradd beside this test
// renames a new /etc/passwd into place, which drops a bind mount on the old.
TEST(DaemonTest, UserChangeFindsGroupsLargerThanAFixedBuffer) {
    REQUIRE_ROOT();
    qvtest::TempDir tmp;
    std::string members;
    // Gives "member0,member1,...,member3999", 42,889 characters and so well over 16 KiB. The
    // 20,000 letters in the user's entry below do the same for the passwd lookup.
    for (int i = 0; i < 4000; ++i) members += (i ? ",member" : "member") + std::to_string(i);
    tmp.write("group", qvtest::readFile("/etc/group") + "qvbiggrp:x:4242:" + members + "\n");
    tmp.write("passwd", qvtest::readFile("/etc/passwd") + "qvbiguser:x:4243:4242:" + std::string(20000, 'g') +
                            ":/:/bin/false\n");
    // The mount hides the host's copy of this file too; this one limits lookups to the two files
    // written above.
    tmp.write("nsswitch.conf", "passwd: files\ngroup: files\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Order matters: the child gets its own mount namespace, then its mounts are made private
        // so that nothing propagates back, and only then is /etc covered.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmp.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        qvtest::LogCapture cap;
        // Looks up the large group by name. restoreUser() must succeed before the next switch,
        // which needs root again.
        bool group =
            Daemon::changeUser(false, "nobody", "qvbiggrp") && getegid() == 4242 && Daemon::restoreUser();
        // With no group named, the user's primary group 4242 applies.
        bool user = Daemon::changeUser(false, "qvbiguser", "") && geteuid() == 4243 && getegid() == 4242 &&
                    Daemon::restoreUser();
        // Assertions made in the forked child would not reach the parent's test result, so the log
        // goes to stderr and the verdict into the exit code.
        for (const auto& line : cap.got) fprintf(stderr, "%s\n", line.c_str());
        _exit(group && user ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Memberships are kept between commands (100,000 groups cost milliseconds to
// read on each), and read again as soon as the group file changes: a
// member removed from a group loses it on the next switch, one added gains
// it. Same private /etc as above.
TEST(DaemonTest, GroupMembershipIsReadAgainWhenTheGroupFileChanges) {
    REQUIRE_ROOT();
    qvtest::TempDir tmp;
    const std::string base = qvtest::readFile("/etc/group");
    // qvmember starts in 4301 only. Its primary group 4303 comes from the passwd entry and appears
    // in both expected lists.
    tmp.write("group", base + "qvgone:x:4301:qvmember\nqvcome:x:4302:\n");
    tmp.write("passwd", qvtest::readFile("/etc/passwd") + "qvmember:x:4303:4303::/:/bin/false\n");
    tmp.write("nsswitch.conf", "passwd: files\ngroup: files\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmp.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // Files changed within the last second are never trusted to tell a
        // later change: let them age so that the membership is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        const std::vector<gid_t> before = Daemon::accountGroups(4303, 4303);
        // This second call is the one that may be answered from the kept memberships.
        const bool cached = Daemon::accountGroups(4303, 4303) == before;
        // The same length, written in place: only the file's times tell.
        tmp.write("group", base + "qvgone:x:4301:\nqvcome:x:4302:qvmember\n");
        const std::vector<gid_t> after = Daemon::accountGroups(4303, 4303);
        const bool ok =
            before == std::vector<gid_t>{4301, 4303} && cached && after == std::vector<gid_t>{4302, 4303};
        if (!ok) fprintf(stderr, "before %zu after %zu\n", before.size(), after.size());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

void permanentDrop() {
    qvtest::LogCapture cap;
    bool ok = Daemon::changeUser(true, 65534, 65534);
    uid_t r = 0, e = 0, s = 0;
    // All three ids must have changed: a saved id of 0 would let the process become root again.
    getresuid(&r, &e, &s);
    bool ids =
        r == 65534 && e == 65534 && s == 65534 && getgid() == 65534 && groups() == std::vector<gid_t>{65534};
    // The attempt to return to root has to fail already at the group change, as the expected log
    // line shows.
    bool again = Daemon::changeUser(true, 0, 0);
    fprintf(stderr, "ok=%d ids=%d again=%d log=%s\n", ok, ids, again,
            cap.got.empty() ? "" : cap.got.back().c_str());
    // Exits with 0 whatever was found; the verdict lies in the text that the test matches.
    _exit(0);
}

TEST(DaemonTest, PermanentUserChangeCannotBeUndone) {
    REQUIRE_ROOT();
    EXPECT_EXIT(permanentDrop(), testing::ExitedWithCode(0),
                "ok=1 ids=1 again=0 log=ERR Can't change group id: Operation not permitted");
}

}  // namespace
