// What is left of a root restore's staging directory goes by descriptors:
// however deep, without following a link out of it, and only from where it
// was made.
#include "Util/EventLoop.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

// A tree below the staging directory deeper than a path may be long, a
// link out of it in every level and a directory nobody may enter.
void fill(int stagingFd, const std::string& outside) {
    UniqueFd cur(fcntl(stagingFd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; depth < 300; ++depth) {
        ASSERT_EQ(symlinkat(outside.c_str(), cur.get(), "out"), 0);
        UniqueFd file(openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(mkdirat(cur.get(), "closed", 0), 0);
        ASSERT_EQ(mkdirat(cur.get(), "d-long-enough-to-exceed-a-path", 0755), 0);
        cur =
            UniqueFd(openat(cur.get(), "d-long-enough-to-exceed-a-path", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cur.valid());
    }
}

TEST(RestoreStaging, LeftoversGoByDescriptorsAndOnlyFromWhereTheyWereMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"cust", "outside"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("cust").c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::ofstream(dir.file("outside/keep")) << "kept\n";
    UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));

    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "in place");
        std::unique_ptr<RestoreStaging> staging =
            enterWorkDir(dir.file("cust"), 0, true, StagingPath::MayBeRenamed);
        ASSERT_TRUE(staging);
        EXPECT_TRUE(staging->pathIsPrivate());
        const std::string where = std::filesystem::path(staging->path()).parent_path();
        EXPECT_EQ(where, dir.path());
        fill(staging->fd(), dir.file("outside"));
        if (moved) {
            ASSERT_EQ(rename(staging->path().c_str(), dir.file("moved").c_str()), 0);
        }
        std::string error;
        EXPECT_TRUE(staging->remove(error)) << error;
        staging.reset();
        EXPECT_EQ(qvtest::readFile(dir.file("outside/keep")), "kept\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("outside")), {}), 1);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        // Emptied where it went, but not removed there.
        const std::vector<std::string> want = moved ? std::vector<std::string>{"cust", "moved", "outside"}
                                                    : std::vector<std::string>{"cust", "outside"};
        EXPECT_EQ(left, want);
        if (moved) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("moved")));
        }
    }
    ASSERT_EQ(fchdir(cwd.get()), 0);
}

// While the clean-up empties a directory deep in the staging directory, a
// directory above it is moved out into a home directory beside it (a step
// hook stands in for the racer). The clean-up never climbs into the home:
// everything there stays, the clean-up fails, and so does the restore.
TEST(RestoreStaging, ACleanUpWhoseTreeIsMovedAwayDeletesNothingOutsideAndFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"cust", "home", "home/other"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    std::ofstream(dir.file("home/keep")) << "kept\n";
    std::ofstream(dir.file("home/other/keep")) << "kept\n";
    UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));

    std::unique_ptr<RestoreStaging> staging =
        enterWorkDir(dir.file("cust"), 0, true, StagingPath::MayBeRenamed);
    ASSERT_TRUE(staging);
    // Beside the tool's directory, so that the move step has nothing to move.
    const std::string deep = staging->path() + "/x/a/b/c";
    std::filesystem::create_directories(deep);
    for (const char* f : {"/x/f", "/x/a/f", "/x/a/b/f", "/x/a/b/c/f"})
        std::ofstream(staging->path() + f) << "staged\n";
    bool moved = false;
    RestoreStaging::cleanupStep = [&](int, const std::string& shown) {
        if (shown != "x/a/b/c" || moved) return;
        moved = rename((staging->path() + "/x/a/b").c_str(), dir.file("home/b").c_str()) == 0;
    };
    std::string error;
    const bool placed = placeRestored(staging, error);
    RestoreStaging::cleanupStep = nullptr;
    EXPECT_TRUE(moved);
    EXPECT_FALSE(placed);
    EXPECT_NE(error.find("'x/a/b' was moved away while it was emptied"), std::string::npos) << error;
    EXPECT_EQ(qvtest::readFile(dir.file("home/keep")), "kept\n");
    EXPECT_EQ(qvtest::readFile(dir.file("home/other/keep")), "kept\n");
    EXPECT_EQ(qvtest::readFile(dir.file("home/b/c/f")), "staged\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("cust")));
    ASSERT_EQ(fchdir(cwd.get()), 0);
}

// A staged file that is another name of a file outside the staging (a
// set-uid program of root's, a private file of root's) is neither moved nor
// changed; two names of one staged file both land.
TEST(RestoreStaging, AStagedFileLinkedFromOutsideIsNotMoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"cust", "outside"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("cust").c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::ofstream(dir.file("outside/program")) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(dir.file("outside/program").c_str(), 04755), 0);
    std::ofstream(dir.file("outside/secret")) << "root's\n";
    ASSERT_EQ(chmod(dir.file("outside/secret").c_str(), 0600), 0);
    UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));

    std::unique_ptr<RestoreStaging> staging =
        enterWorkDir(dir.file("cust"), 0, true, StagingPath::MayBeRenamed);
    ASSERT_TRUE(staging);
    const std::string tree = staging->toolPath();
    ASSERT_EQ(link(dir.file("outside/program").c_str(), (tree + "/program").c_str()), 0);
    ASSERT_EQ(link(dir.file("outside/secret").c_str(), (tree + "/secret").c_str()), 0);
    std::ofstream(tree + "/mine") << "mine\n";
    ASSERT_EQ(link((tree + "/mine").c_str(), (tree + "/also").c_str()), 0);
    std::string error;
    EXPECT_FALSE(placeRestored(staging, error));
    EXPECT_NE(error.find("it has a link outside the restore"), std::string::npos) << error;
    for (const char* name : {"program", "secret"})
        EXPECT_FALSE(std::filesystem::exists(dir.file("cust") + "/" + name));
    EXPECT_EQ(qvtest::readFile(dir.file("cust/mine")), "mine\n");
    EXPECT_EQ(qvtest::readFile(dir.file("cust/also")), "mine\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("outside/program").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(stat(dir.file("outside/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(fchdir(cwd.get()), 0);
}

// The move into place runs off the loop: its outcome comes on the loop
// thread; an owner that goes while the move stands at an entry (a step
// hook holds it) stops it there, hears nothing, and the staging directory
// still goes whole.
std::atomic<int> stepsTaken{0};
std::atomic<bool> stepOpen{false};

TEST(RestoreStaging, AMoveOffTheLoopReportsThereAndStopsWhenItsOwnerGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(mkdir(dir.file("cust").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("cust").c_str(), pw->pw_uid, pw->pw_gid), 0);
    UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    EventLoop loop;
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};

    std::unique_ptr<RestoreStaging> staging =
        enterWorkDir(dir.file("cust"), 0, true, StagingPath::MayBeRenamed);
    ASSERT_TRUE(staging);
    for (const std::string& name : names) std::ofstream(staging->toolPath() + "/" + name) << name;
    std::optional<bool> placed;
    std::thread::id reportedOn;
    std::unique_ptr<RestorePlacing> placing =
        placeRestoredOffLoop(loop, staging, [&](bool ok, const std::string& error) {
            EXPECT_EQ(error, "");
            placed = ok;
            reportedOn = std::this_thread::get_id();
        });
    EXPECT_FALSE(staging);
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return placed.has_value(); }, qvtest::kReadyWait));
    EXPECT_TRUE(*placed);
    EXPECT_EQ(reportedOn, std::this_thread::get_id());
    for (const std::string& name : names) EXPECT_EQ(qvtest::readFile(dir.file("cust/" + name)), name);

    ASSERT_EQ(mkdir(dir.file("cust/second").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("cust/second").c_str(), pw->pw_uid, pw->pw_gid), 0);
    staging = enterWorkDir(dir.file("cust/second"), 0, true, StagingPath::MayBeRenamed);
    ASSERT_TRUE(staging);
    const std::string stagingPath = staging->path();
    for (const std::string& name : names) std::ofstream(staging->toolPath() + "/" + name) << name;
    stepsTaken = 0;
    stepOpen = false;
    RestoreStaging::moveStep = [](const std::string&) {
        if (stepsTaken++ != 0) return;
        for (int i = 0; i < 6000 && !stepOpen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    bool heard = false;
    placing = placeRestoredOffLoop(loop, staging, [&](bool, const std::string&) { heard = true; });
    for (int i = 0; i < 6000 && stepsTaken == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stepsTaken, 1);
    placing.reset();
    stepOpen = true;
    for (int i = 0; i < 6000 && std::filesystem::exists(stagingPath); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(stagingPath));
    // At most the entry the hook held was moved.
    EXPECT_LE(std::distance(std::filesystem::directory_iterator(dir.file("cust/second")), {}), 1);
    EXPECT_EQ(stepsTaken, 1);
    RestoreStaging::moveStep = nullptr;
    EXPECT_FALSE(qvtest::runUntil(
        loop, [&] { return heard; }, 0.2));
    ASSERT_EQ(fchdir(cwd.get()), 0);
}

}  // namespace
