/*
 * Switches single threads from root to another user through UserSwitchLock and compares effective
 * ids, groups, file owners and child process ids inside and after the switch. Promises put the
 * threads in a fixed order, so that one thread acts while another is known to be still switched.
 * What the threads see is stored in locals and mostly checked after the joins. The last two tests
 * are a pair: the outer one starts this same binary under setpriv with an environment variable
 * set, and the inner one leaves its result in files for the outer one to read.
 */
#include "common/process/UserSwitchLock.h"

#include "Util/EventLoop.h"
#include "common/process/Process.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The lookup test compares these with what the system returns for "nobody" and "nogroup", so both
// names must have id 65534 on the machine that runs the tests.
constexpr uint32_t uslNobody = 65534;
constexpr uint32_t uslNogroup = 65534;
// The daemon user of every Debian system.
constexpr uint32_t uslDaemon = 1;

// A size of 0 makes getgroups return just the count. The second call fills the vector, and its
// result sets the final length.
std::vector<gid_t> uslGroups() {
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
    groups.resize(size_t(getgroups(int(groups.size()), groups.data())));
    return groups;
}

// Sets this thread's supplementary groups only (the raw call, as the switch does).
void uslSetThreadGroups(const std::vector<gid_t>& groups) {
    // The setgroups wrapper of glibc changes every thread of the process, so it would disturb the
    // threads that must stay unswitched. ASSERT_EQ needs a void function and leaves only this
    // helper, so the calling thread goes on after a failure.
    ASSERT_EQ(syscall(SYS_setgroups, groups.size(), groups.data()), 0) << strerror(errno);
}

// A file that cannot be read by stat gives uid_t(-1), which equals neither 0 nor 65534, so a
// missing file fails the owner checks.
uid_t uslFileOwner(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return uid_t(-1);
    return st.st_uid;
}

// O_EXCL makes this true only when the call itself created the file, so the owner checked later
// comes from the thread that called it.
bool uslCreate(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    close(fd);
    return true;
}

}  // namespace

TEST(UserSwitchLockTest, LooksUpUserAndGroupIds) {
    struct Case {
        std::string user, group;
        uint32_t uid, gid;
        std::string error;
    };
    // An empty group means the user's primary group: nobody alone gives 65534, while nobody with
    // daemon gives 1.
    const std::vector<Case> cases = {
        {"nobody", "", uslNobody, uslNogroup, ""},
        {"nobody", "daemon", uslNobody, 1, ""},
        {"root", "nogroup", 0, uslNogroup, ""},
        {"no-such-user-qv", "", 0, 0, "user not found"},
        {"nobody", "no-such-group-qv", 0, 0, "group not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.group);
        // In the rows that expect an error the constructor throws before the id checks, so their 0
        // ids are never compared. The other rows expect an empty text, and ownsLock() shows that
        // construction only looks up ids and does not switch.
        std::string error = qvtest::errorText([&] {
            UserSwitchLock guard(c.user, c.group);
            EXPECT_EQ(guard.uid(), c.uid);
            EXPECT_EQ(guard.gid(), c.gid);
            EXPECT_FALSE(guard.ownsLock());
        });
        EXPECT_EQ(error, c.error);
    }
}

// The switch belongs to the locking thread: its files and children are the
// customer's, another thread's files stay root's, and unlocking gives the
// thread back root's own groups.
TEST(UserSwitchLockTest, SwitchesOnlyTheLockingThread) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    qvtest::TempDir dir;
    // The switched thread creates its file here as nobody, which needs write permission for others
    // on the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    std::promise<void> switched, otherDone;
    std::shared_future<void> otherDoneF = otherDone.get_future().share();
    std::vector<std::string> childIds;
    std::vector<gid_t> groupsBefore, groupsInside, groupsAfter;
    // The start values are wrong answers on purpose, 0 for inside and 1 for after, so a value that
    // is never assigned fails its check.
    uid_t euidInside = 0, euidAfter = 1, ruidAfter = 1;
    gid_t rgidAfter = 1;
    gid_t egidInside = 0;
    bool createdInside = false;

    std::thread a([&] {
        // Extra groups, so that getting them back is more than getting {0}.
        uslSetThreadGroups({0, 4, 27});
        // Read with the same helper as groupsAfter, so the comparison does not depend on the order
        // in which the kernel returns the list.
        groupsBefore = uslGroups();
        {
            // No unlock is called: leaving the block destroys the guard, and the ids read after
            // the brace show that this alone ends the switch.
            UserSwitchLock guard(uslNobody, uslNogroup);
            EXPECT_TRUE(guard.lock());
            euidInside = geteuid();
            egidInside = getegid();
            groupsInside = uslGroups();
            createdInside = uslCreate(dir.file("by-a"));
            // A child started under the switch has no way back to root.
            EventLoop loop;
            // These ask for the effective user and group, the whole group list, and the real user
            // and group. A surviving root group would add a number to the -G output, and -ru would
            // print 0 if only the effective id had changed.
            for (const char* opt : {"-u", "-g", "-G", "-ru", "-rg"}) {
                std::string out;
                Process::run(loop, "id", {opt}, out);
                childIds.push_back(out);
            }
            // Keeps this thread switched until b has created its file and read its own euid.
            // Without the wait, b might run after the switch and prove nothing.
            switched.set_value();
            otherDoneF.wait();
        }
        euidAfter = geteuid();
        ruidAfter = getuid();
        rgidAfter = getgid();
        groupsAfter = uslGroups();
        uslSetThreadGroups({0});
    });
    std::thread b([&] {
        switched.get_future().wait();
        EXPECT_TRUE(uslCreate(dir.file("by-b")));
        EXPECT_EQ(geteuid(), 0u);
        otherDone.set_value();
    });
    a.join();
    b.join();

    EXPECT_EQ(euidInside, uslNobody);
    EXPECT_EQ(egidInside, uslNogroup);
    EXPECT_EQ(groupsInside, std::vector<gid_t>{uslNogroup});
    EXPECT_TRUE(createdInside);
    EXPECT_EQ(uslFileOwner(dir.file("by-a")), uslNobody);
    EXPECT_EQ(uslFileOwner(dir.file("by-b")), 0u);
    EXPECT_EQ(childIds, std::vector<std::string>(5, "65534\n"));
    EXPECT_EQ(euidAfter, 0u);
    EXPECT_EQ(ruidAfter, 0u);
    EXPECT_EQ(rgidAfter, 0u);
    EXPECT_EQ(groupsAfter, groupsBefore);
    EXPECT_EQ(geteuid(), 0u);
}

// Unlocking an unlocked guard does nothing, before the first lock as well as after a release, and
// a released guard can be locked again. A second lock in between throws and leaves the first
// switch in force.
TEST(UserSwitchLockTest, RelocksAndRefusesASecondLockOfOneGuard) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    UserSwitchLock guard(uslNobody, uslNogroup);
    guard.unlock();  // not locked: nothing
    ASSERT_TRUE(guard.lock());
    try {
        guard.lock();
        ADD_FAILURE() << "second lock did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
    }
    EXPECT_TRUE(guard.ownsLock());
    EXPECT_EQ(geteuid(), uslNobody);
    guard.unlock();
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_FALSE(guard.ownsLock());
    guard.unlock();
    ASSERT_TRUE(guard.lock());
    EXPECT_EQ(geteuid(), uslNobody);
    guard.unlock();
    EXPECT_EQ(geteuid(), 0u);
}

// Switches are per thread and nothing process-wide is held: a second
// thread switches to another user while the first is still switched, and
// each keeps its own ids. A thread holds one switch at a time.
TEST(UserSwitchLockTest, SwitchesOfTwoThreadsDoNotWaitForEachOther) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    std::promise<void> locked, release;
    uid_t holderEuid = 0, holderEuidLater = 0, holderEuidAfter = 1;
    std::string nested;
    std::thread holder([&, releaseF = release.get_future()] {
        {
            UserSwitchLock guard(uslNobody, uslNogroup);
            EXPECT_TRUE(guard.lock());
            holderEuid = geteuid();
            // Constructing a second guard while switched is allowed; only its lock() is refused.
            // The waiter thread locks the same ids without error, so the refusal comes from this
            // thread being switched already.
            UserSwitchLock second(uslDaemon, uslDaemon);
            try {
                second.lock();
            } catch (const std::system_error& e) {
                // Any other system_error keeps its own text and no exception leaves nested empty,
                // so the final comparison tells the cases apart.
                nested = e.code() == std::errc::resource_deadlock_would_occur ? "EDEADLK" : e.what();
            }
            locked.set_value();
            releaseF.wait();
            holderEuidLater = geteuid();
        }
        holderEuidAfter = geteuid();
    });
    locked.get_future().wait();

    uid_t waiterEuid = 0, waiterEgid = 0, waiterEuidAfter = 1;
    std::thread waiter([&] {
        {
            UserSwitchLock guard(uslDaemon, uslDaemon);
            EXPECT_TRUE(guard.lock());
            waiterEuid = geteuid();
            waiterEgid = getegid();
        }
        waiterEuidAfter = geteuid();
    });
    // The waiter must be joined before the holder is released. If one switch blocked another, this
    // join would not return, because the holder stays switched until release is set.
    waiter.join();
    release.set_value();
    holder.join();
    EXPECT_EQ(nested, "EDEADLK");
    EXPECT_EQ(holderEuid, uslNobody);
    EXPECT_EQ(holderEuidLater, uslNobody);
    EXPECT_EQ(holderEuidAfter, 0u);
    EXPECT_EQ(waiterEuid, uslDaemon);
    EXPECT_EQ(waiterEgid, uslDaemon);
    EXPECT_EQ(waiterEuidAfter, 0u);
}

TEST(UserSwitchLockTest, UnlockOnAnotherThreadIsRefused) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    UserSwitchLock guard(uslNobody, uslNogroup);
    ASSERT_TRUE(guard.lock());
    std::string error;
    // The temporary thread is joined at once, so error can be read without a lock. The refusal
    // must change nothing: this thread is still nobody afterwards and can still unlock.
    std::thread([&] { error = qvtest::errorText([&] { guard.unlock(); }); }).join();
    EXPECT_NE(error.find("must be unlocked by the thread that locked it"), std::string::npos) << error;
    EXPECT_TRUE(guard.ownsLock());
    EXPECT_EQ(geteuid(), uslNobody);
    guard.unlock();
    EXPECT_EQ(geteuid(), 0u);
}

// Run by the test below inside setpriv, without CAP_SETUID and CAP_SETGID.
// The guarded work must not run: as root it would create the file.
TEST(UserSwitchLockTest, WithoutSetidCapabilitiesChild) {
    // The variable is both the sign that setpriv is in place and the directory for the results, so
    // an ordinary run of the whole binary skips this test.
    const char* dir = std::getenv("QV_USL_SETPRIV_DIR");
    if (!dir) GTEST_SKIP() << "runs inside WithoutSetidCapabilitiesLockThrows";
    UserSwitchLock guard(uslNobody, uslNogroup);
    std::string error = qvtest::errorText([&] {
        guard.lock();
        uslCreate(std::string(dir) + "/work");
    });
    // The parent is another process, so the text reaches it through a file, where it is compared
    // exactly.
    std::ofstream(std::string(dir) + "/error") << error;
    EXPECT_FALSE(guard.ownsLock());
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    // Nothing was left held: a second attempt fails the same way instead of
    // hanging.
    EXPECT_EQ(qvtest::errorText([&] { guard.lock(); }), error);
}

TEST(UserSwitchLockTest, WithoutSetidCapabilitiesLockThrows) {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    QV_REQUIRE_PROGRAM("setpriv");
    qvtest::TempDir dir;
    // Resolved here because /proc/self/exe would name another program once env or setpriv is
    // running.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The process stays uid 0 but loses the two capabilities. Both sets must drop them, since exec
    // as root grants again what is left in either the inheritable or the bounding set.
    auto res = qvtest::run({"env", "QV_USL_SETPRIV_DIR=" + dir.path(), "setpriv",
                            "--inh-caps=-setuid,-setgid", "--bounding-set=-setuid,-setgid", "--", self,
                            "--gtest_filter=UserSwitchLockTest.WithoutSetidCapabilitiesChild"});
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    // A skipped test also exits with 0, so the count of passed tests is what proves that the child
    // really ran.
    EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
    EXPECT_EQ(qvtest::readFile(dir.file("error")), "Failed to switch to user 65534:65534");
    EXPECT_FALSE(std::filesystem::exists(dir.file("work")));
}
