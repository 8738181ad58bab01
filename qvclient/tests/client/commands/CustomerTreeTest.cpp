#include "client/commands/CustomerTree.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Util/UniqueFd.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// A chain of `levels` nested directories below root, a file at the bottom.
void nest(const std::string& root, int levels) {
    UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(dir.get(), "d", 0755), 0);
        dir = UniqueFd(openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
    }
    UniqueFd file(openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
}

}  // namespace

TEST(CustomerTreeTest, NormalFoldsDotsAndRefusesToClimbAboveTheBase) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"/", ""},
        {".", ""},
        {"a/..", ""},
        {"//a//b/", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/../c", "a/c"},
        {"..", std::nullopt},
        {"../u10/x", std::nullopt},
        {"a/../../b", std::nullopt},
    };
    for (const auto& [rel, expected] : cases) EXPECT_EQ(CustomerTree::normal(rel), expected) << rel;
}

// A copy cannot hold a job thread (or its descriptors) in a customer's
// tree without end: it stops with ELOOP below the bound. Removal has no
// bound: a tree far deeper (its path far longer than PATH_MAX) goes whole,
// and so does a directory of more subdirectories than one read takes.
TEST(CustomerTreeTest, CopyStopsAtTheDepthBoundAndRemovalGoesAnyDepth) {
    qvtest::TempDir dir;
    const std::string shallow = dir.file("shallow"), deep = dir.file("deep"), wide = dir.file("wide");
    for (const auto& d : {shallow, deep, wide}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    nest(shallow, 5);
    nest(deep, 2100);
    for (int i = 0; i < 1100; ++i) {
        const std::string sub = wide + "/" + std::to_string(i);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        if (i % 100 == 0) nest(sub, 2);
    }
    const CustomerTree tree(dir.path());
    ASSERT_TRUE(tree.valid());

    EXPECT_EQ(CustomerTree::copy(tree.fd(), "shallow", tree.fd(), "copy", true), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("copy/d/d/d/d/d/f")));
    EXPECT_EQ(CustomerTree::copy(tree.fd(), "deep", tree.fd(), "deepcopy", true), ELOOP);
    for (const char* name : {"copy", "deepcopy", "deep", "wide"}) {
        EXPECT_EQ(CustomerTree::remove(tree.fd(), name, true), 0) << name;
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    }
    // Without "recursive" a directory with contents stays.
    EXPECT_EQ(CustomerTree::remove(tree.fd(), "shallow", false), ENOTEMPTY);
    EXPECT_TRUE(std::filesystem::exists(dir.file("shallow/d/d/d/d/d/f")));
}

// A sparse file's copy holds its data and no more blocks than the data.
TEST(CustomerTreeTest, CopyKeepsAFileSparse) {
    qvtest::TempDir dir;
    const off_t size = off_t(256) << 20;
    {
        UniqueFd f(open(dir.file("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
        ASSERT_TRUE(f.valid());
        ASSERT_EQ(pwrite(f.get(), "head", 4, 0), 4);
        ASSERT_EQ(pwrite(f.get(), "middle", 6, size / 2), 6);
        ASSERT_EQ(ftruncate(f.get(), size), 0);
    }
    const CustomerTree tree(dir.path());
    ASSERT_EQ(CustomerTree::copy(tree.fd(), "sparse", tree.fd(), "copy", false), 0);
    struct stat from {
    }, to{};
    ASSERT_EQ(stat(dir.file("sparse").c_str(), &from), 0);
    ASSERT_EQ(stat(dir.file("copy").c_str(), &to), 0);
    EXPECT_EQ(to.st_size, size);
    EXPECT_EQ(to.st_mode & 07777, 0640u);
    // Not the 256 MiB a byte-for-byte copy writes.
    EXPECT_LE(to.st_blocks, from.st_blocks + 2048);
    UniqueFd copy(open(dir.file("copy").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[8] = {};
    ASSERT_EQ(pread(copy.get(), buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "head");
    ASSERT_EQ(pread(copy.get(), buf, 6, size / 2), 6);
    EXPECT_EQ(std::string(buf, 6), "middle");
    ASSERT_EQ(pread(copy.get(), buf, 1, size - 1), 1);
    EXPECT_EQ(buf[0], '\0');
}

// Whether a directory lies inside another is told by device and inode up
// its parents, not by names.
TEST(CustomerTreeTest, WithinComparesTheParentsUpToTheBase) {
    qvtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("base").c_str(), 0755), 0);
    nest(dir.file("base"), 3);
    ASSERT_EQ(mkdir(dir.file("base/other").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d/d", dir.file("base/link").c_str()), 0);
    const CustomerTree tree(dir.file("base"));
    struct stat d {
    }, base{};
    ASSERT_EQ(stat(dir.file("base/d").c_str(), &d), 0);
    ASSERT_EQ(stat(dir.file("base").c_str(), &base), 0);
    const std::pair<const char*, bool> cases[] = {
        {"d", true}, {"d/d/d", true}, {"link", true}, {"other", false}, {"", false},
    };
    for (const auto& [rel, inside] : cases) {
        const UniqueFd at(tree.open(rel, O_PATH | O_DIRECTORY));
        ASSERT_TRUE(at.valid()) << rel;
        EXPECT_EQ(tree.within(at.get(), d), inside) << rel;
        EXPECT_TRUE(tree.within(at.get(), base)) << rel;
    }
}
