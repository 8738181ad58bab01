#include "client/commands/CustomerTree.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// A customer's tree deeper than the bound cannot hold a job thread (or its
// descriptors) without end: copy and removal stop with ELOOP.
TEST(CustomerTreeTest, CopyAndRemovalStopAtTheDepthBound) {
    qvtest::TempDir dir;
    const std::string shallow = dir.file("shallow"), deep = dir.file("deep");
    ASSERT_EQ(mkdir(shallow.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    nest(shallow, 5);
    nest(deep, CustomerTree::maxDepth + 1);
    const CustomerTree tree(dir.path());
    ASSERT_TRUE(tree.valid());

    EXPECT_EQ(CustomerTree::copy(tree.fd(), "shallow", tree.fd(), "copy", true), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("copy/d/d/d/d/d/f")));
    EXPECT_EQ(CustomerTree::copy(tree.fd(), "deep", tree.fd(), "deepcopy", true), ELOOP);
    EXPECT_EQ(CustomerTree::remove(tree.fd(), "copy", true), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
    EXPECT_EQ(CustomerTree::remove(tree.fd(), "deep", true), ELOOP);
    EXPECT_TRUE(std::filesystem::exists(dir.file("deep")));
}
