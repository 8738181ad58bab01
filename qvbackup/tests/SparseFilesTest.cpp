// Sparse files of other accounts below a root backup's base: each owner's
// holes beyond the budget are left out, largest first, whatever way she
// splits them; root's own and the tools' account's stay, and the walk follows
// no link and opens no FIFO.
#include "SparseFiles.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace {

// Bare user ids: as root, fchown takes them without any such account existing. The third is passed
// to the walk as the account whose files are exempt.
constexpr uint32_t her = 60001;
constexpr uint32_t other = 60002;
constexpr uint32_t tools = 60009;
// Typed off_t because 2048 * MiB is 2^31, one more than a 32-bit int can hold.
constexpr off_t MiB = 1024 * 1024;

class SparseFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Giving files to other owners takes root; a skip here also keeps the test body from
        // running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    // A file of size bytes that holds only a few bytes of data.
    void sparse(const std::string& rel, off_t size, uint32_t owner, bool data = false) {
        const std::string path = dir.file(rel);
        // Directories made on the way stay root's. Only the file gets the owner, so it is the
        // file's owner that decides whose budget it counts against.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        if (data) {
            ASSERT_EQ(write(fd, "data", 4), 4);
        }
        // Growing the file this way allocates no blocks, which makes the hole. It comes after the
        // write because it sets the final size.
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(fchown(fd, owner, owner), 0);
        close(fd);
    }
    uint64_t holes(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(lstat(dir.file(rel).c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. A 4 MiB file
        // with one 4 KiB block has 4194304 - 8 * 512 = 4190208 bytes of holes. Only for sparse
        // files: with more allocated than the size, the unsigned result would wrap.
        return uint64_t(st.st_size) - uint64_t(st.st_blocks) * 512;
    }

    qvtest::TempDir dir;
};

TEST_F(SparseFilesTest, EachOwnerKeepsHolesWithinHerBudget) {
    // make builds the tree, paths are what the walk is given relative to the base, and check gets
    // the files to leave out, also relative to the base.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::list<std::string> paths;
        std::function<void(const std::vector<std::string>&)> check;
    } rows[] = {
        {"3 GiB split over 30 files: the largest go until 1 GiB or less remains",
         [&] {
             // Sizes rise by 8 KiB a file, more than the 4 KiB block that the data usually takes
             // in every second one, so a higher number still means a larger hole.
             for (int i = 0; i < 30; ++i)
                 sparse("base/her/f" + std::to_string(i), 100 * MiB + i * 8192, her, i % 2 == 0);
             sparse("base/her/db", 4 * MiB, her, true);
         },
         {"."},
         [&](const std::vector<std::string>& out) {
             // Ten files of about 100 MiB and the 4 MiB one make some 1004 MiB, within the 1024
             // allowed. An eleventh would go beyond it, so 20 of the 30 must go.
             EXPECT_EQ(out.size(), 20u);
             uint64_t left = holes("base/her/db");
             std::set<std::string> gone(out.begin(), out.end());
             for (int i = 0; i < 30; ++i) {
                 const std::string rel = "her/f" + std::to_string(i);
                 // The largest ones.
                 EXPECT_EQ(gone.contains(rel), i >= 10) << rel;
                 if (!gone.contains(rel)) left += holes("base/" + rel);
             }
             // Adds up what she keeps, the small database file included, and holds it against the
             // budget itself.
             EXPECT_LE(left, SparseFiles::holeBudget);
             EXPECT_FALSE(gone.contains("her/db"));
         }},
        {"two owners are each judged alone",
         [&] {
             // Her 1201 MiB are over the budget, and dropping the larger file leaves 600. The
             // other owner's 900 are within it, though the sum of both would not be.
             sparse("base/her/a", 600 * MiB, her);
             sparse("base/her/b", 601 * MiB, her);
             sparse("base/other/c", 900 * MiB, other);
         },
         {"."},
         [](const std::vector<std::string>& out) { EXPECT_EQ(out, std::vector<std::string>{"her/b"}); }},
        {"root's and the tools' account's own sparse files stay",
         [&] {
             // Each file alone is twice the budget, so only its owner can be what keeps it.
             sparse("base/root/img", 2048 * MiB, 0);
             sparse("base/tools/img", 2048 * MiB, tools);
         },
         {"."},
         [](const std::vector<std::string>& out) { EXPECT_TRUE(out.empty()); }},
        {"a link to her sparse file or directory outside is not followed, a FIFO not opened",
         [&] {
             // Large enough to be listed if either link were followed.
             sparse("outside/big", 2048 * MiB, her);
             std::filesystem::create_directories(dir.file("base/her"));
             ASSERT_EQ(symlink(dir.file("outside/big").c_str(), dir.file("base/her/lnk").c_str()), 0);
             ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("base/her/dirlnk").c_str()), 0);
             // lchown changes the link itself; chown would go through to the target.
             ASSERT_EQ(lchown(dir.file("base/her/lnk").c_str(), her, her), 0);
             ASSERT_EQ(mkfifo(dir.file("base/her/fifo").c_str(), 0644), 0);
             ASSERT_EQ(chown(dir.file("base/her/fifo").c_str(), her, her), 0);
         },
         {".", "her/lnk", "her/dirlnk", "her/fifo"},
         [](const std::vector<std::string>& out) { EXPECT_TRUE(out.empty()); }},
        {"overlapping paths count her files once; a named file counts",
         [&] {
             // Together 800 MiB, within the budget. Counting the first file again for each path
             // that reaches it would give 1500 or more.
             sparse("base/her/a", 700 * MiB, her);
             sparse("base/x/b", 100 * MiB, her);
         },
         {"her", "./her/", "her/a", "x/b", "x/../her"},
         [](const std::vector<std::string>& out) { EXPECT_TRUE(out.empty()); }},
        {"a named sparse file beyond the budget",
         [&] { sparse("base/her/a b[*]", 2048 * MiB, her); },
         {"her/a b[*]"},
         [](const std::vector<std::string>& out) { EXPECT_EQ(out, std::vector<std::string>{"her/a b[*]"}); }},
        {"more files needed than remembered: the largest ones",
         [&] {
             // One byte more for each file makes the size order follow the number, while the seven
             // directories spread neighbours apart, so the order of the walk does not give the
             // answer.
             for (size_t i = 0; i < SparseFiles::maxPerOwner + 500; ++i)
                 sparse("base/her/d" + std::to_string(i % 7) + "/f" + std::to_string(i), 4 * MiB + off_t(i),
                        her);
         },
         {"."},
         [](const std::vector<std::string>& out) {
             // The 500 files that remain still hold about 2000 MiB, so the limit on remembered
             // files ends the list here, not the budget.
             ASSERT_EQ(out.size(), SparseFiles::maxPerOwner);
             // The number after "/f" is the file's rank by size, and the 500 smallest must not be
             // listed.
             for (const std::string& rel : out)
                 EXPECT_GE(std::stoul(rel.substr(rel.rfind("/f") + 2)), 500u) << rel;
         }},
        {"long paths: what is left out still fits the tool's command line",
         [&] {
             // Each step adds 201 characters, so the loop ends at 3023, with every name below the
             // usual limit of 255.
             std::string deep = "base/her";
             while (deep.size() < 2900) deep += "/" + std::string(200, 'd');
             // 51 files of 20 MiB fit the budget, so 199 would have to go, at about 3 KB of path
             // each.
             for (int i = 0; i < 250; ++i) sparse(deep + "/f" + std::to_string(i), 20 * MiB, her);
         },
         {"."},
         [](const std::vector<std::string>& out) {
             size_t bytes = 0;
             for (const std::string& rel : out) bytes += rel.size();
             EXPECT_LE(bytes, SparseFiles::maxPathBytes);
             // The byte limit may cut the list short of 199, but not by much.
             EXPECT_GT(out.size(), 150u);
         }},
        {"a tree deeper than a path the tools can open is skipped, the rest is judged",
         [&] {
             sparse("base/her/big", 2048 * MiB, her);
             int fd = open(dir.file("base/her").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             // 2100 levels of "/a" are 4200 characters, more than the 4096 of a Linux path, so
             // each level is made relative to its parent's descriptor. Closing the parent at once
             // keeps the number of open descriptors at one or two.
             for (int depth = 0; depth < 2100; ++depth) {
                 ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
                 int next = openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 close(fd);
                 ASSERT_GE(next, 0);
                 fd = next;
             }
             int file = openat(fd, "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             close(fd);
             ASSERT_GE(file, 0);
             // As large as her/big, so the file would be listed if the walk reached it.
             ASSERT_EQ(ftruncate(file, 2048 * MiB), 0);
             ASSERT_EQ(fchown(file, her, her), 0);
             close(file);
         },
         {"."},
         [](const std::vector<std::string>& out) { EXPECT_EQ(out, std::vector<std::string>{"her/big"}); }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so both trees go before each row; otherwise an earlier
        // row's files would count against the same owners.
        std::filesystem::remove_all(dir.file("base"));
        std::filesystem::remove_all(dir.file("outside"));
        std::filesystem::create_directory(dir.file("base"));
        // A failed ASSERT in make or check leaves only that lambda, and the loop carries on.
        row.make();
        row.check(SparseFiles::below(dir.file("base"), row.paths, tools));
    }
}

// The base itself must be reached through the trusted walk: under a link of
// hers nothing is looked at.
TEST_F(SparseFilesTest, ABaseThroughHerLinkIsNotWalked) {
    sparse("real/her/big", 2048 * MiB, her);
    std::filesystem::create_directories(dir.file("cust"));
    ASSERT_EQ(chown(dir.file("cust").c_str(), her, her), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("cust/base").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("cust/base").c_str(), her, her), 0);
    // The same tree reached directly does list the file, so the empty result below comes from the
    // link alone.
    EXPECT_EQ(SparseFiles::below(dir.file("real"), {"."}, tools), std::vector<std::string>{"her/big"});
    EXPECT_TRUE(SparseFiles::below(dir.file("cust/base"), {"."}, tools).empty());
}

}  // namespace
