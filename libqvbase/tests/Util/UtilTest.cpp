#include "Util/Util.h"

#include "support/TestSupport.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

TEST(UtilTest, LooksUpRoot) {
    auto [uid, gid] = Util::getpwnam("root");
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    auto pw = Util::getpwnam("root");
    EXPECT_EQ(std::get<0>(pw), pw.first);
    EXPECT_EQ(Util::getgrnam("root"), 0u);
    EXPECT_EQ(Util::getpwuid(0), "root");
    EXPECT_EQ(Util::getgrgid(0), "root");
}

TEST(UtilTest, UnknownNamesAndIds) {
    EXPECT_EQ(qvtest::errorText([] { Util::getpwnam("qv-no-such-user"); }), "user not found");
    EXPECT_EQ(qvtest::errorText([] { Util::getpwuid(3999999999u); }), "user not found");
    EXPECT_EQ(qvtest::errorText([] { Util::getgrnam("qv-no-such-group"); }), "group not found");
    // The C lookup stopped at a NUL and found root.
    EXPECT_EQ(qvtest::errorText([] { Util::getpwnam(std::string("root\0x", 6)); }), "user not found");
    EXPECT_EQ(qvtest::errorText([] { Util::getgrnam(std::string("root\0", 5)); }), "group not found");
    EXPECT_EQ(qvtest::errorText([] { Util::getgrgid(3999999999u); }), "group not found");
}

// With every descriptor taken, a known user's lookup answered "user not
// found": another customer's command failed with the wrong reason.
TEST(UtilTest, LookupWithoutDescriptorsSaysSo) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    // Their runtime, out of descriptors, takes the caught exception for an
    // object of no type; the release build runs this test.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
#endif
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A limit of its own, filled up: the child is single-threaded.
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        while (dup(0) >= 0 || errno != EMFILE) {
        }
        // Not root: a module that makes root up without a file finds it.
        const std::string text = qvtest::errorText([] { Util::getpwnam("daemon"); });
        _exit(text == "getpwnam_r failed: Too many open files" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Entries far larger than the buffer size the system suggests (1024 bytes with
// glibc) must still be found. A private /etc is mounted in a child's own mount
// namespace, so the host's files stay untouched. The whole directory is covered
// rather than the two files: a useradd beside this test renames a new
// /etc/passwd into place, which silently drops a bind mount on the old file.
TEST(UtilTest, FindsEntriesLargerThanTheSuggestedBuffer) {
    qvtest::TempDir tmp;
    std::string members;
    for (int i = 0; i < 3000; ++i) members += (i ? ",member" : "member") + std::to_string(i);
    std::string group = qvtest::readFile("/etc/group") + "qvbig:x:4242:" + members + "\n";
    std::string passwd = qvtest::readFile("/etc/passwd") +
                         "qvbiguser:x:4243:4242:" + std::string(20000, 'g') + ":/:/bin/false\n";
    tmp.write("group", group);
    tmp.write("passwd", passwd);
    tmp.write("nsswitch.conf", "passwd: files\ngroup: files\n");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmp.path().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        try {
            bool ok = Util::getgrnam("qvbig") == 4242 && Util::getgrgid(4242) == "qvbig" &&
                      Util::getpwnam("qvbiguser") == std::make_pair(4243u, 4242u) &&
                      Util::getpwuid(4243) == "qvbiguser";
            _exit(ok ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UtilTest, JsonContainsAll) {
    json obj = {{"a", 1}, {"b", nullptr}};
    EXPECT_TRUE(Util::jsonContainsAll(obj, {"a", "b"}));
    EXPECT_FALSE(Util::jsonContainsAll(obj, {"a", "c"}));
    EXPECT_FALSE(Util::jsonContainsAll(json::array({"a"}), {"a"}));
    EXPECT_TRUE(Util::jsonContainsAll(json::array(), {}));
    EXPECT_TRUE(Util::jsonContainsAll(json(5), {}));
}

}  // namespace
