// Sparse files of other accounts below a root backup's base: each owner's
// holes beyond the budget are left out, largest first, whatever way she
// splits them; root's own and the tools' account's stay, and the walk follows
// no link and opens no FIFO.
#include "channels/Borg.h"
#include "guards/SparseFiles.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace {

constexpr uint32_t her = 60001;
constexpr uint32_t other = 60002;
constexpr uint32_t tools = 60009;
constexpr off_t MiB = 1024 * 1024;

class SparseFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    // A file of size bytes that holds only a few bytes of data.
    void sparse(const std::string& rel, off_t size, uint32_t owner, bool data = false) {
        const std::string path = dir.file(rel);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        if (data) {
            ASSERT_EQ(write(fd, "data", 4), 4);
        }
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(fchown(fd, owner, owner), 0);
        close(fd);
    }
    // A directory below dir owned by owner.
    void mine(const std::string& rel, uint32_t owner) {
        std::filesystem::create_directories(dir.file("base/" + rel));
        ASSERT_EQ(chown(dir.file("base/" + rel).c_str(), owner, owner), 0);
    }
    // Gives all below rel (below dir) to owner.
    void ownAll(const std::string& rel, uint32_t owner) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file(rel)))
            ASSERT_EQ(lchown(e.path().c_str(), owner, owner), 0);
        ASSERT_EQ(lchown(dir.file(rel).c_str(), owner, owner), 0);
    }
    uint64_t holes(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(lstat(dir.file(rel).c_str(), &st), 0);
        return uint64_t(st.st_size) - uint64_t(st.st_blocks) * 512;
    }

    qvtest::TempDir dir;
};

TEST_F(SparseFilesTest, EachOwnerKeepsHolesWithinHerBudget) {
    struct Row {
        const char* name;
        std::function<void()> make;
        std::list<std::string> paths;
        std::function<void(const SparseFiles::Found&)> check;
    } rows[] = {
        {"3 GiB split over 30 files: the largest go until 1 GiB or less remains",
         [&] {
             for (int i = 0; i < 30; ++i)
                 sparse("base/her/f" + std::to_string(i), 100 * MiB + i * 8192, her, i % 2 == 0);
             sparse("base/her/db", 4 * MiB, her, true);
         },
         {"."},
         [&](const SparseFiles::Found& found) {
             const std::vector<std::string>& out = found.files;
             EXPECT_TRUE(found.dirs.empty());
             EXPECT_EQ(out.size(), 20u);
             uint64_t left = holes("base/her/db");
             std::set<std::string> gone(out.begin(), out.end());
             for (int i = 0; i < 30; ++i) {
                 const std::string rel = "her/f" + std::to_string(i);
                 // The largest ones.
                 EXPECT_EQ(gone.contains(rel), i >= 10) << rel;
                 if (!gone.contains(rel)) left += holes("base/" + rel);
             }
             EXPECT_LE(left, SparseFiles::holeBudget);
             EXPECT_FALSE(gone.contains("her/db"));
         }},
        {"two owners are each judged alone",
         [&] {
             sparse("base/her/a", 600 * MiB, her);
             sparse("base/her/b", 601 * MiB, her);
             sparse("base/other/c", 900 * MiB, other);
         },
         {"."},
         [](const SparseFiles::Found& found) { EXPECT_EQ(found.files, std::vector<std::string>{"her/b"}); }},
        {"root's and the tools' account's own sparse files stay",
         [&] {
             sparse("base/root/img", 2048 * MiB, 0);
             sparse("base/tools/img", 2048 * MiB, tools);
         },
         {"."},
         [](const SparseFiles::Found& found) { EXPECT_TRUE(found.empty()); }},
        {"a link to her sparse file or directory outside is not followed, a FIFO not opened",
         [&] {
             sparse("outside/big", 2048 * MiB, her);
             std::filesystem::create_directories(dir.file("base/her"));
             ASSERT_EQ(symlink(dir.file("outside/big").c_str(), dir.file("base/her/lnk").c_str()), 0);
             ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("base/her/dirlnk").c_str()), 0);
             ASSERT_EQ(lchown(dir.file("base/her/lnk").c_str(), her, her), 0);
             ASSERT_EQ(mkfifo(dir.file("base/her/fifo").c_str(), 0644), 0);
             ASSERT_EQ(chown(dir.file("base/her/fifo").c_str(), her, her), 0);
         },
         {".", "her/lnk", "her/dirlnk", "her/fifo"},
         [](const SparseFiles::Found& found) { EXPECT_TRUE(found.empty()); }},
        {"overlapping paths count her files once; a named file counts",
         [&] {
             sparse("base/her/a", 700 * MiB, her);
             sparse("base/x/b", 100 * MiB, her);
         },
         {"her", "./her/", "her/a", "x/b", "x/../her"},
         [](const SparseFiles::Found& found) { EXPECT_TRUE(found.empty()); }},
        {"a named sparse file beyond the budget",
         [&] { sparse("base/her/a b[*]", 2048 * MiB, her); },
         {"her/a b[*]"},
         [](const SparseFiles::Found& found) {
             EXPECT_EQ(found.files, std::vector<std::string>{"her/a b[*]"});
         }},
        {"more files needed than remembered: the largest ones, then her others (in root's directories) "
         "until she is within her share",
         [&] {
             for (size_t i = 0; i < SparseFiles::maxPerOwner + 500; ++i)
                 sparse("base/her/d" + std::to_string(i % 7) + "/f" + std::to_string(i), 4 * MiB + off_t(i),
                        her);
         },
         {"."},
         [](const SparseFiles::Found& found) {
             const std::vector<std::string>& out = found.files;
             EXPECT_TRUE(found.dirs.empty());
             const std::set<std::string> gone(out.begin(), out.end());
             size_t kept = 0;
             for (size_t i = 0; i < SparseFiles::maxPerOwner + 500; ++i) {
                 const std::string rel = "her/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
                 if (i >= 500) {
                     EXPECT_TRUE(gone.contains(rel)) << rel;
                 }
                 kept += !gone.contains(rel);
             }
             EXPECT_LE(kept * 4 * MiB, SparseFiles::holeBudget);
             EXPECT_GT(kept, 0u);
         }},
        {"long paths: what is left out still fits the tool's command line",
         [&] {
             std::string deep = "base/her";
             while (deep.size() < 2900) deep += "/" + std::string(200, 'd');
             for (int i = 0; i < 250; ++i) sparse(deep + "/f" + std::to_string(i), 20 * MiB, her);
         },
         {"."},
         [](const SparseFiles::Found& found) {
             const std::vector<std::string>& out = found.files;
             EXPECT_TRUE(found.dirs.empty());
             size_t bytes = 0;
             for (const std::string& rel : out) bytes += rel.size();
             EXPECT_LE(bytes, SparseFiles::maxPathBytes);
             EXPECT_GT(out.size(), 150u);
         }},
        {"a tree deeper than the walk goes is left out below its bound and named; the rest is judged",
         [&] {
             sparse("base/her/big", 2048 * MiB, her);
             int fd = open(dir.file("base/her").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             for (size_t depth = 0; depth < SparseFiles::maxDepth + 50; ++depth) {
                 ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
                 int next = openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 close(fd);
                 ASSERT_GE(next, 0);
                 fd = next;
             }
             int file = openat(fd, "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             close(fd);
             ASSERT_GE(file, 0);
             ASSERT_EQ(ftruncate(file, 2048 * MiB), 0);
             ASSERT_EQ(fchown(file, her, her), 0);
             close(file);
         },
         {"."},
         [](const SparseFiles::Found& found) {
             EXPECT_TRUE(found.dirs.empty());
             EXPECT_EQ(found.files, std::vector<std::string>{"her/big"});
             ASSERT_EQ(found.cut.size(), 1u);
             // Walked by descriptor well beyond 4,096 bytes of path.
             EXPECT_EQ(found.cut[0].first.size(),
                       std::string("her").size() + 2 * (SparseFiles::maxDepth - 1));
             EXPECT_EQ(found.cut[0].second, "deeper than 2048 directories");
         }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir.file("base"));
        std::filesystem::remove_all(dir.file("outside"));
        std::filesystem::create_directory(dir.file("base"));
        row.make();
        row.check(SparseFiles::below(dir.file("base"), row.paths, tools));
    }
}

// Holes spread over more files than are named one by one: after her largest
// files, the lowest of her own directories that bring her within her share
// are left out, never one that holds root's or another account's entry.
TEST_F(SparseFilesTest, HolesOverManyFilesLeaveOutHerLowestDirectories) {
    struct Row {
        const char* name;
        std::function<void()> make;
        std::function<void(const SparseFiles::Found&)> check;
    } rows[] = {
        {"her holed files in one subdirectory: that directory goes, her home with root's and another "
         "account's files and her site's other files stay",
         [&] {
             for (const char* d : {"h", "h/site", "h/site/cache", "h/site/cache/x"}) mine(d, her);
             sparse("base/h/site/index.php", 4096, her, true);
             sparse("base/h/his", 4096, other, true);
             sparse("base/h/roots", 4096, 0, true);
             for (int i = 0; i < 1500; ++i) sparse("base/h/site/cache/x/f" + std::to_string(i), 2 * MiB, her);
             for (int i = 0; i < 1500; ++i) sparse("base/h/site/cache/g" + std::to_string(i), 1 * MiB, her);
         },
         [&](const SparseFiles::Found& found) {
             EXPECT_EQ(found.dirs, std::vector<std::string>{"h/site/cache"});
             EXPECT_TRUE(found.files.empty());
         }},
        {"her directory that holds another account's file: a lower one of hers, and where that is not "
         "enough her files in her tree that holds the rest, never his",
         [&] {
             for (const char* top : {"a", "a/x", "b"}) mine(top, her);
             for (int i = 0; i < 1500; ++i) sparse("base/a/x/f" + std::to_string(i), 2 * MiB, her);
             for (int i = 0; i < 1500; ++i) sparse("base/b/f" + std::to_string(i), 1 * MiB, her);
             sparse("base/a/his", 4096, other, true);
             sparse("base/b/his", 4096, other, true);
         },
         [&](const SparseFiles::Found& found) {
             EXPECT_EQ(found.dirs, (std::vector<std::string>{"a/x"}));
             size_t kept = 1500;
             for (const std::string& rel : found.files) {
                 EXPECT_TRUE(rel.starts_with("b/f")) << rel;
                 --kept;
             }
             EXPECT_LE(kept * MiB, SparseFiles::holeBudget);
         }},
        {"her files left out one by one inside the directory left out are named by it",
         [&] {
             mine("a", her);
             for (int i = 0; i < 3000; ++i) sparse("base/a/f" + std::to_string(i), 2 * MiB + i * 4096, her);
         },
         [](const SparseFiles::Found& found) {
             EXPECT_EQ(found.dirs, std::vector<std::string>{"a"});
             EXPECT_TRUE(found.files.empty());
         }},
        {"her files in root's directory: one by one only, root's directory never, until she is within her "
         "share",
         [&] {
             for (int i = 0; i < 2000; ++i) sparse("base/r/f" + std::to_string(i), 2 * MiB, her);
         },
         [](const SparseFiles::Found& found) {
             EXPECT_TRUE(found.dirs.empty());
             EXPECT_GE(found.files.size(), 2000 - size_t(SparseFiles::holeBudget / (2 * MiB)));
             EXPECT_LT(found.files.size(), 2000u);
         }},
        {"another account's holes in her directory: his files one by one, her directory stays",
         [&] {
             mine("c", her);
             sparse("base/c/hers", 8 * MiB, her);
             for (int i = 0; i < 2000; ++i) sparse("base/c/f" + std::to_string(i), 2 * MiB, other);
         },
         [](const SparseFiles::Found& found) {
             EXPECT_TRUE(found.dirs.empty());
             EXPECT_GE(found.files.size(), 2000 - size_t(SparseFiles::holeBudget / (2 * MiB)));
             for (const std::string& rel : found.files) EXPECT_NE(rel, "c/hers");
         }},
        {"a backup path of hers may be her top directory; the base is never",
         [&] {
             mine("a", her);
             for (int i = 0; i < 3000; ++i) sparse("base/a/f" + std::to_string(i), 2 * MiB, her);
             ASSERT_EQ(chown(dir.file("base").c_str(), her, her), 0);
             for (int i = 0; i < 3000; ++i) sparse("base/g" + std::to_string(i), 2 * MiB, her);
         },
         [](const SparseFiles::Found& found) {
             EXPECT_EQ(found.dirs, std::vector<std::string>{"a"});
             for (const std::string& rel : found.files) EXPECT_EQ(rel[0], 'g') << rel;
         }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir.file("base"));
        std::filesystem::create_directory(dir.file("base"));
        row.make();
        row.check(SparseFiles::below(dir.file("base"), {"."}, tools));
    }
}

// Each account's entries wherever they lie, as a stall of hers leaves
// them out: her home, her directories in root's 1777 one, her file in his
// group-shared one, a path of hers the job names below her home; never a
// directory that also holds another's entry, so his home that holds her
// file is named by his entries in it.
TEST_F(SparseFilesTest, HerEntriesAreNamedWhereverTheyLie) {
    using Entries = std::vector<std::pair<std::string, bool>>;
    std::filesystem::create_directories(dir.file("base/tmp"));
    ASSERT_EQ(chmod(dir.file("base/tmp").c_str(), 01777), 0);
    for (const char* d : {"home/her", "home/her/site", "tmp/d0", "tmp/d1", "tmp/d1/sub", "tmp/mixed"})
        mine(d, her);
    for (const char* d : {"home/his", "home/his/team", "bk/his"}) mine(d, other);
    ASSERT_EQ(chmod(dir.file("base/home/his/team").c_str(), 02775), 0);
    sparse("base/home/her/site/index.php", 4096, her, true);
    sparse("base/home/his/team/hers", 4096, her, true);
    sparse("base/home/his/team/his", 4096, other, true);
    sparse("base/tmp/d1/sub/f", 4096, her, true);
    sparse("base/tmp/f", 4096, her, true);
    sparse("base/tmp/mixed/x", 4096, her, true);
    sparse("base/tmp/mixed/y", 4096, other, true);
    sparse("base/tmp/roots", 4096, 0, true);
    sparse("base/tmp/tools", 4096, tools, true);
    SparseFiles::Found found = SparseFiles::below(dir.file("base"), {"."}, tools);
    ASSERT_EQ(found.owned.size(), 2u);
    EXPECT_EQ(found.owned[her].entries, (Entries{{"home/her", true},
                                                 {"home/his/team/hers", false},
                                                 {"tmp/d0", true},
                                                 {"tmp/d1", true},
                                                 {"tmp/f", false},
                                                 {"tmp/mixed/x", false}}));
    EXPECT_TRUE(found.owned[her].complete);
    // His home holds her file: his entries in it, not his home.
    EXPECT_EQ(found.owned[other].entries,
              (Entries{{"bk/his", true}, {"home/his/team/his", false}, {"tmp/mixed/y", false}}));
    EXPECT_TRUE(found.owned[other].complete);

    // Root's paths naming directories inside the homes: no part is made, her
    // path is hers all the same.
    found = SparseFiles::below(dir.file("base"), {"home/her/site", "home/his/team"}, tools);
    EXPECT_EQ(found.owned[her].entries, (Entries{{"home/her/site", true}, {"home/his/team/hers", false}}));
    EXPECT_EQ(found.owned[other].entries, (Entries{{"home/his/team/his", false}}));

    // More names than the walk holds at once: she is named in part.
    for (int i = 0; i < 20500; ++i) sparse("base/tmp/mixed/n" + std::to_string(i), 0, her);
    found = SparseFiles::below(dir.file("base"), {"tmp"}, tools);
    EXPECT_FALSE(found.owned[her].complete);
}

// Her holes over many directories of hers in root's 1777 directory, more
// than her largest files and directories name: they count against her
// share all the same, and all but what her share allows go.
TEST_F(SparseFilesTest, HerHolesInRootsSharedDirectoryCountAgainstHerShare) {
    std::filesystem::create_directories(dir.file("base/tmp"));
    ASSERT_EQ(chmod(dir.file("base/tmp").c_str(), 01777), 0);
    for (int d = 0; d < 300; ++d) {
        mine("tmp/d" + std::to_string(d), her);
        sparse("base/tmp/d" + std::to_string(d) + "/img", 4 * MiB, her);
    }
    sparse("base/tmp/his", 64 * MiB, other);
    SparseFiles::Limits limits;
    limits.holeBudget = 8 * MiB;
    limits.maxPerOwner = 10;
    limits.maxDirsPerOwner = 10;
    const SparseFiles::Found found = SparseFiles::below(dir.file("base"), {"."}, tools, limits);
    size_t kept = 300;
    for (const std::string& rel : found.dirs) kept -= rel.starts_with("tmp/d");
    for (const std::string& rel : found.files) kept -= rel.starts_with("tmp/d");
    EXPECT_LE(kept * 4 * MiB, limits.holeBudget) << found.dirs.size() << " " << found.files.size();
    for (const std::string& rel : found.dirs) EXPECT_NE(rel, "tmp");
    EXPECT_EQ(std::count(found.files.begin(), found.files.end(), "tmp/his"), 1);
}

// Her directories are bounded: those summed, those left out; where none
// can be summed, none is left out.
TEST_F(SparseFilesTest, HerDirectoriesAreBounded) {
    // Her base: her directories in it are no trees of their own.
    std::filesystem::create_directory(dir.file("base"));
    ASSERT_EQ(chown(dir.file("base").c_str(), her, her), 0);
    for (int d = 0; d < 4; ++d) {
        mine("d" + std::to_string(d), her);
        for (int i = 0; i < 2; ++i)
            sparse("base/d" + std::to_string(d) + "/f" + std::to_string(i), 4 * MiB, her);
    }
    SparseFiles::Limits limits;
    limits.holeBudget = MiB;
    limits.maxPerOwner = 1;
    limits.maxDirsPerOwner = 2;
    limits.maxDirsSummedPerOwner = 3;
    // Her holes beyond those bounds still count against her: her entries
    // outside any tree of hers (here, in her base) go too, within their own.
    SparseFiles::Found found = SparseFiles::below(dir.file("base"), {"."}, tools, limits);
    EXPECT_EQ(found.dirs, (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
    limits.maxOutsideBytes = 0;
    found = SparseFiles::below(dir.file("base"), {"."}, tools, limits);
    EXPECT_EQ(found.dirs.size(), 2u);
    for (const std::string& rel : found.dirs) EXPECT_TRUE(rel.size() == 2 && rel[0] == 'd') << rel;
    EXPECT_LE(found.files.size(), 1u);
    limits.maxDirsSummedPerOwner = 0;
    found = SparseFiles::below(dir.file("base"), {"."}, tools, limits);
    EXPECT_TRUE(found.dirs.empty());
    EXPECT_EQ(found.files.size(), 1u);
}

// A tree too wide, too deep or too large to look through: what the walk did
// not reach is left out and named, rather than read unseen.
TEST_F(SparseFilesTest, WhatTheWalkDidNotReachIsLeftOut) {
    mine("w", her);
    for (int i = 0; i < 20; ++i) mine("w/" + std::string(200, char('a' + i)), her);
    mine("w/x", her);
    mine("w/x/y", her);
    mine("z", her);
    sparse("base/w/x/big", 4 * MiB, her);
    SparseFiles::Limits limits;
    limits.holeBudget = MiB;
    SparseFiles::Found all = SparseFiles::below(dir.file("base"), {"."}, tools, limits);
    EXPECT_EQ(all.files, std::vector<std::string>{"w/x/big"});
    EXPECT_TRUE(all.cut.empty());
    using Cut = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::function<void(SparseFiles::Limits&)> bound;
        std::list<std::string> paths;
        Cut cut;
    } rows[] = {
        {"depth: each directory below the bound",
         [](auto& l) { l.maxDepth = 2; },
         {"."},
         [] {
             Cut c;
             for (int i = 0; i < 20; ++i)
                 c.emplace_back("w/" + std::string(200, char('a' + i)), "deeper than 2 directories");
             c.emplace_back("w/x", "deeper than 2 directories");
             return c;
         }()},
        {"too many subtrees cut: the highest unfinished directory",
         [](auto& l) {
             l.maxDepth = 2;
             l.maxCuts = 3;
         },
         {"."},
         Cut{{"w", "beyond 3 subtrees not walked"}}},
        {"entries: her tree whole, never the later paths",
         [](auto& l) { l.maxEntries = 2; },
         {"w", "z"},
         Cut{{"w", "beyond 2 entries"}}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        SparseFiles::Limits bounded = limits;
        row.bound(bounded);
        SparseFiles::Found found = SparseFiles::below(dir.file("base"), row.paths, tools, bounded);
        EXPECT_EQ(found.cut, row.cut);
        // Nothing below a subtree left out is named again.
        EXPECT_TRUE(found.files.empty());
    }
}

// A base of several accounts' trees (/home): each is a part walked with
// bounds of its own. What she makes in hers (a tree past the walk's bounds,
// holes beyond what can be named) leaves out her tree whole, named with the
// bound, and never the other account's tree after it, which is still judged.
TEST_F(SparseFilesTest, HerTreeAtABoundCostsOnlyHerPart) {
    SparseFiles::Limits limits;
    limits.holeBudget = MiB;
    limits.maxDepth = 8;
    limits.maxCuts = 3;
    limits.maxPerOwner = 2;
    limits.maxDirsPerOwner = 2;
    using Cut = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::function<void()> make;
        std::list<std::string> paths;
        Cut cut;
        std::vector<std::string> dirs;
    } rows[] = {
        {"a chain past the depth with siblings past the cut bound",
         [&] {
             std::string chain = "a";
             for (int i = 0; i < 10; ++i) chain += "/a";
             mine(chain, her);
             for (int i = 0; i < 4; ++i) {
                 mine("a/a/a/a/a/a/a/s" + std::to_string(i), her);
                 mine("a/a/a/a/a/a/a/a/t" + std::to_string(i), her);
             }
             ownAll("base/a", her);
         },
         {"."},
         Cut{{"a", "beyond 3 subtrees not walked"}},
         {}},
        {"the same named as the job's first path (depth counted from it)",
         [&] {
             std::string chain = "a";
             for (int i = 0; i < 10; ++i) chain += "/a";
             mine(chain, her);
             for (int i = 0; i < 4; ++i) {
                 mine("a/a/a/a/a/a/a/s" + std::to_string(i), her);
                 mine("a/a/a/a/a/a/a/a/t" + std::to_string(i), her);
             }
             ownAll("base/a", her);
         },
         {"a", "z"},
         Cut{{"a", "beyond 3 subtrees not walked"}},
         {}},
        {"holes over more of her directories than are named, beside root's file in her tree",
         [&] {
             mine("a", her);
             sparse("base/a/roots", 4096, 0, true);
             for (int i = 0; i < 6; ++i) sparse("base/a/d" + std::to_string(i) + "/f", 4 * MiB, her);
             ownAll("base/a", her);
         },
         {"."},
         Cut{},
         {"a"}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir.file("base"));
        std::filesystem::create_directory(dir.file("base"));
        row.make();
        // The other account's tree after hers, with his file beyond his
        // share.
        mine("z", other);
        sparse("base/z/big", 4 * MiB, other);
        SparseFiles::Found found = SparseFiles::below(dir.file("base"), row.paths, tools, limits);
        EXPECT_EQ(found.cut, row.cut);
        EXPECT_EQ(found.dirs, row.dirs);
        EXPECT_EQ(found.files, std::vector<std::string>{"z/big"});
        EXPECT_EQ(found.parts, (std::vector<std::string>{"a", "z"}));
    }
}

// The walk holds a descriptor and a name per level it is in, nothing per
// directory still to walk: a wide tree of long names under a long path
// costs it no more than a narrow one.
TEST_F(SparseFilesTest, TheWalkHoldsLittleWhateverTheWidth) {
    std::string deep = "base/her";
    while (deep.size() < 3700) deep += "/" + std::string(250, 'p');
    std::filesystem::create_directories(dir.file(deep + "/" + std::string(200, 'w') + "0"));
    const size_t narrow = SparseFiles::below(dir.file("base"), {"."}, tools).walkBytes;
    for (int i = 1; i < 1000; ++i)
        std::filesystem::create_directory(dir.file(deep + "/" + std::string(200, 'w') + std::to_string(i)));
    const size_t wide = SparseFiles::below(dir.file("base"), {"."}, tools).walkBytes;
    EXPECT_LT(wide, narrow + 64);
    EXPECT_LT(wide, 64u * 1024);
}

// What is left out reaches the job's result with why, and borg literally: a
// file by its full path, a directory with all below it.
TEST_F(SparseFilesTest, LeftOutEntriesSayWhatTheyAre) {
    mine("d?", her);
    for (int i = 0; i < 3000; ++i) sparse("base/d?/f" + std::to_string(i), 2 * MiB, her);
    sparse("base/r/a b[*]", 4096 * MiB, other);
    PreStartResult result;
    SparseFiles::preStartCheck(dir.file("base"), {"."}, tools)(result);
    ASSERT_EQ(result.leftOut.size(), 2u);
    std::sort(result.leftOut.begin(), result.leftOut.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(result.leftOut[0].path, "d?");
    EXPECT_EQ(result.leftOut[0].why, "sparse files beyond the account's share: not stored");
    EXPECT_EQ(Channels::borgExclude(result.leftOut[0]), "--exclude=pp:d?");
    EXPECT_EQ(result.leftOut[1].path, "r/a b[*]");
    EXPECT_EQ(result.leftOut[1].why, "sparse: not stored");
    EXPECT_EQ(Channels::borgExclude(result.leftOut[1]), "--exclude=pf:r/a b[*]");
}

// The base itself must be reached through the trusted walk: under a link of
// hers nothing is looked at.
TEST_F(SparseFilesTest, ABaseThroughHerLinkIsNotWalked) {
    sparse("real/her/big", 2048 * MiB, her);
    std::filesystem::create_directories(dir.file("cust"));
    ASSERT_EQ(chown(dir.file("cust").c_str(), her, her), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("cust/base").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("cust/base").c_str(), her, her), 0);
    EXPECT_EQ(SparseFiles::below(dir.file("real"), {"."}, tools).files, std::vector<std::string>{"her/big"});
    EXPECT_TRUE(SparseFiles::below(dir.file("cust/base"), {"."}, tools).empty());
}

}  // namespace
