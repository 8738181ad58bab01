/*
 * Checks path resolution, prefix containment and modification times against a small directory tree
 * on disk, built afresh by each test that needs one. Expected paths are put together from the
 * tree's resolved root, so the results can be compared as plain text. Where a failure's wording is
 * checked, it carries the system's text for ENOENT.
 */
#include "Util/FileUtil.h"

#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// base/ holds a/ and ab/; link -> base
struct Tree {
    qvtest::TempDir tmp;
    // Resolved up front because the functions under test return resolved paths; if the temp
    // directory lay behind a symlink, an unresolved root would make the comparisons fail. Members
    // are initialised in declaration order, so tmp must come before root and root before base.
    std::string root = FileUtil::realpath(tmp.path());
    std::string base = root + "/base";
    Tree() {
        mkdir(base.c_str(), 0755);
        mkdir((base + "/a").c_str(), 0755);
        mkdir((base + "/ab").c_str(), 0755);
        tmp.write("base/a/f", "x");
        symlink(base.c_str(), (root + "/link").c_str());
    }
};

TEST(FileUtilTest, AbsNameResolvesOnlyTheDirectoryPart) {
    Tree t;
    EXPECT_EQ(FileUtil::absName("nosuchfile", t.base), t.base + "/nosuchfile");
    // Here the link is in the directory part: root/link/a resolves to base/a, then f is appended.
    EXPECT_EQ(FileUtil::absName(t.root + "/link/a/f", ""), t.base + "/a/f");
    // The last component stays a link name, and trailing slashes are ignored.
    EXPECT_EQ(FileUtil::absName(t.root + "/link", "/ignored"), t.root + "/link");
    EXPECT_EQ(FileUtil::absName("a/", t.base), t.base + "/a");
    EXPECT_EQ(FileUtil::absName("/", ""), "/");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // With a relative name and an empty base, the current directory is used, itself resolved.
    EXPECT_EQ(FileUtil::absName("x.sock", ""), FileUtil::realpath(cwd) + "/x.sock");
}

TEST(FileUtilTest, AbsNameNamesThePathWhenTheDirectoryIsMissing) {
    Tree t;
    try {
        // A missing last component is accepted, but a missing directory is not. The message begins
        // with the name as passed in, not with the joined path.
        FileUtil::absName("sock", t.root + "/missing");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("sock: realpath() failed: ") + strerror(ENOENT));
    }
}

TEST(FileUtilTest, RealpathThrowsTheSystemText) {
    try {
        FileUtil::realpath("/nonexistent/qv");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), strerror(ENOENT));
    }
}

// Both sides are resolved before they are compared. For example, base/a/../ab becomes base/ab,
// which begins with the text of base/a but goes on with b instead of a slash, so it is outside.
TEST(FileUtilTest, CheckPathPrefixComparesWholeComponents) {
    Tree t;
    struct Case {
        std::string prefix, path;
        bool inside;
        std::string resolved;
    } cases[] = {
        {t.base, t.base + "/a", true, t.base + "/a"},
        {t.base, t.base, true, t.base},
        {t.base + "/a", t.base + "/ab", false, ""},                  // sibling sharing the prefix's text
        {t.root + "/link", t.base + "/a/f", true, t.base + "/a/f"},  // symlinked prefix
        {t.base, t.root + "/link/a", true, t.base + "/a"},
        {t.base + "/a", t.base + "/a/../ab", false, ""},
        {t.base + "/a", t.base + "/a/..", false, ""},
        {t.base, t.base + "/a/../a/f", true, t.base + "/a/f"},
        {"/", t.base, true, t.base},
    };
    for (const auto& c : cases) {
        // The marker shows that out is left alone when the path is outside the prefix.
        std::string out = "untouched";
        EXPECT_EQ(FileUtil::checkPathPrefix(c.prefix, c.path, &out), c.inside)
            << c.prefix << " vs " << c.path;
        EXPECT_EQ(out, c.inside ? c.resolved : "untouched") << c.path;
    }
    EXPECT_TRUE(FileUtil::checkPathPrefix(t.base, t.base + "/a"));  // out is optional
    EXPECT_THROW(FileUtil::checkPathPrefix(t.base, t.base + "/missing"), std::runtime_error);
    EXPECT_THROW(FileUtil::checkPathPrefix(t.root + "/missing", t.base), std::runtime_error);
}

TEST(FileUtilTest, ModifiedFollowsLinks) {
    Tree t;
    // Access time comes first, modification time second; they differ so that reading the wrong one
    // fails.
    struct utimbuf times = {1000, 1700000000};
    ASSERT_EQ(utime((t.base + "/a/f").c_str(), &times), 0);
    // The link is created now, so its own timestamp could not pass for the target's 1700000000.
    ASSERT_EQ(symlink((t.base + "/a/f").c_str(), (t.root + "/flink").c_str()), 0);
    EXPECT_EQ(FileUtil::modified((t.root + "/flink").c_str()).toEpoch(), 1700000000);
    try {
        FileUtil::modified((t.root + "/missing").c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("stat() failed: ") + strerror(ENOENT));
    }
}

}  // namespace
