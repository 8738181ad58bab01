// The entries root's tool is given once an account's files made after the
// look have held it: no directory that another account can write to (nor
// one above it) goes to the tool to recurse, but its entries as they stand;
// the left-out account's entries go, named, and everyone else's stay.
#include "guards/EntryList.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

// Named: the unity build puts the other guards' tests beside this one.
namespace entrylisttest {

// Builds small trees below a temporary base, with owners and modes set by number, runs
// EntryList::fill over chosen paths in them and compares what it leaves in the PreStartResult.
// That result is both input and output: the owners left out, the lines already in leftOut and the
// swaps found are put there first and steer the outcome, and fill then adds to listing and
// leftOut, or sets refusal. One table test covers who can write where and what was swapped; the
// other three cover the list's bound, each owner's share of it and a base that is gone.
constexpr uint32_t her = 60001;
constexpr uint32_t his = 60002;

class EntryListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Giving files to other owners takes root. A skip in SetUp also keeps the test's body from
        // running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::filesystem::create_directory(dir.file("base"));
    }
    // The owner's number serves as the group too, so 02775 lets in a group other than root's. The
    // mode is set by chmod after creation because create_directory's own mode passes through the
    // umask, which would usually take the write bits for group and others that these cases turn
    // on.
    void mkdir(const std::string& rel, uint32_t owner, mode_t mode) {
        const std::string path = dir.file("base/" + rel);
        std::filesystem::create_directory(path);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // it changes hands. No account needs to exist for the number, since chown takes it as it is.
    void touch(const std::string& rel, uint32_t owner) {
        const std::string path = dir.file("base/" + rel);
        std::ofstream(path) << "x\n";
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    // Her account left out, as a stall of hers leaves it.
    static PreStartResult herOut() {
        PreStartResult found;
        // Only this owner is marked out. The text in why comes back in the brackets of each line
        // that names an entry of hers, as in "tmp/mine (hers)".
        found.owned[her].out = true;
        found.owned[her].why = "hers";
        return found;
    }
    static std::set<std::string> lines(const PreStartResult& found) {
        std::set<std::string> out;
        // A slash after the closing bracket marks an entry left out as a directory, so a test
        // tells a directory given as one line from a file of the same name.
        for (const auto& e : found.leftOut) out.insert(e.line() + (e.directory ? "/" : ""));
        return out;
    }

    qvtest::TempDir dir;
};

TEST_F(EntryListTest, SharedDirectoriesAreGivenAsTheirEntriesAndHersGo) {
    struct Row {
        const char* name;
        std::function<void()> make;
        std::list<std::string> paths;
        std::set<std::string> listing;
        std::set<std::string> leftOut;
        // Runs after the tree is made and before fill, to add what an earlier look would have
        // found. Rows without it leave the result as herOut and the three fixed lines make it.
        std::function<void(PreStartResult&)> more = nullptr;
    } rows[] = {
        {"nothing shared, nothing of hers: the paths whole",
         [&] {
             mkdir("r", 0, 0755);
             touch("r/a", 0);
             mkdir("his", his, 0755);
             touch("his/a", his);
         },
         {"r", "his"},
         {"r", "his"},
         {}},
        {"root's 1777 directory: its entries, hers named (her directory as one line)",
         [&] {
             // Only tmp and tmp/open can be written to by others, so only these two are opened up:
             // tmp/open gives tmp/open/f, while tmp/hisdir (0700) stays one entry. Everything in
             // tmp/herdir is hers, so one directory line stands for it and tmp/herdir/f gets none.
             mkdir("tmp", 0, 01777);
             touch("tmp/roots", 0);
             touch("tmp/his", his);
             touch("tmp/mine", her);
             mkdir("tmp/herdir", her, 0755);
             touch("tmp/herdir/f", her);
             mkdir("tmp/hisdir", his, 0700);
             touch("tmp/hisdir/f", his);
             mkdir("tmp/open", 0, 0777);
             touch("tmp/open/f", his);
         },
         {"tmp"},
         {"tmp/roots", "tmp/his", "tmp/hisdir", "tmp/open/f"},
         {"tmp/mine (hers)", "tmp/herdir (hers)/"}},
        {"a shared directory deep in root's: every directory above it is taken apart",
         [&] {
             // team is open to its group, so the path ".", r, r/s and team itself each give way to
             // their entries. r/quiet has nothing shared below it and stays whole. The listed
             // names carry no leading "./".
             mkdir("r", 0, 0755);
             touch("r/a", 0);
             mkdir("r/s", 0, 0755);
             touch("r/s/b", 0);
             mkdir("r/s/team", his, 02775);
             touch("r/s/team/t", his);
             mkdir("r/quiet", 0, 0755);
             touch("r/quiet/c", 0);
         },
         {"."},
         {"r/a", "r/s/b", "r/s/team/t", "r/quiet"},
         {}},
        {"her file in his own directory, and his in hers: only hers goes",
         [&] {
             // Neither directory is writable by others here; a file of hers inside is enough to
             // take his apart. Her own directory is not dropped as one line as tmp/herdir is
             // above, because his file in it has to stay: her/his is listed and only her/x is
             // named.
             mkdir("his", his, 0755);
             touch("his/a", his);
             touch("his/hers", her);
             mkdir("her", her, 0755);
             touch("her/x", her);
             touch("her/his", his);
         },
         {"his", "her"},
         {"his/a", "her/his"},
         {"his/hers (hers)", "her/x (hers)"}},
        {"a directory a line names is not walked: what lies below it takes nothing apart",
         [&] {
             // r/out is among the lines put in leftOut before each row. Were it walked, the 0777
             // directory below it would force r into its entries and her file would be named; as
             // it is not, r stays whole.
             mkdir("r", 0, 0755);
             touch("r/a", 0);
             mkdir("r/out", 0, 0755);
             mkdir("r/out/open", 0, 0777);
             touch("r/out/open/hers", her);
         },
         {"r"},
         {"r"},
         {}},
        {"a listed entry swapped for hers: the outermost directory without the sticky bit holding it goes",
         [&] {
             // Two directories above the swapped file are open and not sticky: his/team (02775)
             // and his/team/sub (0775). his is 0755, so his/team is the outermost and goes as one
             // line. his/other is just as open but holds no swap, so its file is still listed.
             mkdir("his", his, 0755);
             touch("his/a", his);
             mkdir("his/team", his, 02775);
             mkdir("his/team/sub", his, 0775);
             touch("his/team/sub/t", his);
             mkdir("his/other", his, 0775);
             touch("his/other/o", his);
             mkdir("tmp", 0, 01777);
             touch("tmp/roots", 0);
         },
         {"his", "tmp"},
         {"his/a", "his/other/o", "tmp/roots"},
         {"his/team (swapped)/"},
         [](PreStartResult& found) {
             found.swapped.push_back({"his/team/sub/t", "swapped"});
         }},
        {"his listed entry in her directory (sticky or not, hers to rename), swapped: her directory goes",
         [&] {
             // With mode 01755 only the owner can write to hd, yet the owner of a sticky directory
             // may rename entries that belong to others. So it is her ownership that decides here
             // and not the mode bits, and hd goes while tmp around it is still listed.
             mkdir("tmp", 0, 01777);
             touch("tmp/roots", 0);
             mkdir("tmp/hd", her, 01755);
             touch("tmp/hd/his", his);
         },
         {"tmp"},
         {"tmp/roots"},
         {"tmp/hd (swapped)/"},
         [](PreStartResult& found) {
             found.swapped.push_back({"tmp/hd/his", "swapped"});
         }},
        {"past a few swaps: every such directory goes, sticky ones are still listed",
         [&] {
             // No single swap is named; the flag alone makes his/team go, with a reason of its
             // own. tmp is open to all as well, but its sticky bit keeps others from renaming
             // root's file, so tmp/roots is still listed.
             mkdir("his", his, 0755);
             touch("his/a", his);
             mkdir("his/team", his, 02775);
             touch("his/team/t", his);
             mkdir("tmp", 0, 01777);
             touch("tmp/roots", 0);
         },
         {"his", "tmp"},
         {"his/a", "tmp/roots"},
         {"his/team (others can write to it, and rename what others keep there: not stored)/"},
         [](PreStartResult& found) { found.unstickyOut = true; }},
        {"a backup path through (or at) such a directory goes whole",
         [&] {
             // team/site is 0755 itself, but team above it is open, so the whole backup path goes.
             // The line names the path that was asked for and not team, which was not.
             mkdir("team", his, 02775);
             mkdir("team/site", his, 0755);
             touch("team/site/a", his);
             mkdir("open", his, 0777);
             touch("open/a", his);
             mkdir("r", 0, 0755);
         },
         {"team/site", "open", "r"},
         {"r"},
         {"team/site (swapped)/", "open (swapped)/"},
         [](PreStartResult& found) {
             // The third swap lies in r, which only root can write to. There is no open directory
             // to drop for it, so r stays in the listing.
             found.swapped = {{"team/site/a", "swapped"}, {"open/a", "swapped"}, {"r/x", "swapped"}};
         }},
        {"what a line names already is neither listed nor named again",
         [&] {
             // A second naming of tmp/hers would carry the reason "hers" and show up as one more
             // line beside "(before)".
             mkdir("tmp", 0, 01777);
             touch("tmp/roots", 0);
             touch("tmp/sparse", his);
             touch("tmp/hers", her);
         },
         {"tmp"},
         {"tmp/roots"},
         {"tmp/sparse (sparse: not stored)", "tmp/hers (before)"}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows reuse names such as tmp and r with other owners and modes, so each starts from an
        // empty base.
        std::filesystem::remove_all(dir.file("base"));
        std::filesystem::create_directory(dir.file("base"));
        row.make();
        PreStartResult found = herOut();
        // These lines go into every row, also where no such file exists; the check below expects
        // them to come through fill unchanged. The true marks r/out as a directory.
        found.leftOut = {
            {"tmp/sparse", "sparse: not stored"}, {"tmp/hers", "before"}, {"r/out", "held", true}};
        if (row.more) row.more(found);
        EntryList::fill(dir.file("base"), row.paths, std::nullopt, found);
        EXPECT_EQ(std::set<std::string>(found.listing.begin(), found.listing.end()), row.listing);
        std::set<std::string> expected = row.leftOut;
        expected.insert({"tmp/sparse (sparse: not stored)", "tmp/hers (before)", "r/out (held)/"});
        EXPECT_EQ(lines(found), expected);
        // The set above hides repeats, so the count catches a path listed twice.
        EXPECT_EQ(found.listing.size(), row.listing.size());
    }
}

// Past the list's bound a directory goes whole, named, rather than be given
// in part; the rest is still listed.
TEST_F(EntryListTest, ADirectoryPastTheListsBoundIsLeftOutWhole) {
    mkdir("tmp", 0, 01777);
    // The hundred paths come to 690 characters (ten of 6, ninety of 7), past the bound of 200
    // passed below, although their number is not: the bound has to measure length and not entries.
    for (int i = 0; i < 100; ++i) touch("tmp/f" + std::to_string(i), his);
    mkdir("r", 0, 0755);
    mkdir("r/open", 0, 0777);
    touch("r/open/a", 0);
    PreStartResult found = herOut();
    EntryList::fill(dir.file("base"), {"r", "tmp"}, std::nullopt, found, 200);
    // r is walked first and its one short path fits. None of tmp's paths may remain, not even
    // those that would have fitted before the bound was met.
    EXPECT_EQ(found.listing, std::vector<std::string>{"r/open/a"});
    // Stops the test here if the list is empty, since the next lines index into it.
    ASSERT_EQ(found.leftOut.size(), 1u);
    EXPECT_EQ(found.leftOut[0].path, "tmp");
    EXPECT_TRUE(found.leftOut[0].directory);
    EXPECT_TRUE(found.leftOut[0].why.starts_with("not looked at (more than ")) << found.leftOut[0].why;
}

// An account not charged yet who fills the list with names in root's 1777
// directory takes only her share of it: his shared directory (web), walked
// after hers, is still given as its entries and nothing of his goes.
TEST_F(EntryListTest, OneAccountsNamesLeaveTheOthersTheirShareOfTheList) {
    constexpr uint32_t filler = 60003;
    // Her 120 file paths take 11 characters each, 1320 in all against the bound of 1000, while the
    // two below web need 37. Since tmp is given before web, a bound with no shares would be used
    // up before web is reached.
    mkdir("tmp", 0, 01777);
    for (int d = 0; d < 60; ++d) {
        const std::string sub = "tmp/c" + std::to_string(100 + d);
        mkdir(sub, filler, 0777);
        touch(sub + "/f1", filler);
        touch(sub + "/f2", filler);
    }
    mkdir("web", his, 02775);
    touch("web/site-index.html", his);
    touch("web/site-style.css", his);
    PreStartResult found = herOut();
    EntryList::fill(dir.file("base"), {"tmp", "web"}, std::nullopt, found, 1000);
    const std::set<std::string> listing(found.listing.begin(), found.listing.end());
    EXPECT_TRUE(listing.count("web/site-index.html")) << found.listing.size();
    EXPECT_TRUE(listing.count("web/site-style.css"));
    for (const auto& e : found.leftOut) EXPECT_FALSE(e.path.starts_with("web")) << e.line();
    // Hers past her share go whole, named; some of hers are still listed.
    EXPECT_FALSE(found.leftOut.empty());
    EXPECT_TRUE(std::any_of(listing.begin(), listing.end(),
                            [](const std::string& p) { return p.starts_with("tmp/c"); }));
}

// A base gone before the fresh look: the job is refused, never given an
// empty list that would store nothing and answer OK.
TEST_F(EntryListTest, AnUnreachableBaseRefusesRatherThanListNothing) {
    PreStartResult found;
    // The base's name was never created. An empty listing alone would look like a backup with
    // nothing to store, so the refusal has to be set as well.
    EntryList::fill(dir.file("gone"), {"."}, std::nullopt, found);
    EXPECT_TRUE(found.listing.empty());
    EXPECT_NE(found.refusal.find("Failed to list the backup's entries"), std::string::npos) << found.refusal;
}

}  // namespace entrylisttest
