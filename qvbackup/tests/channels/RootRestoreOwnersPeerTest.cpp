// Who owns what a root restore brings into a directory others write, and
// how much room it takes there, with the real tools.
#include "RootRestorePeerSuite.h"
#include "guards/RestoreStaging.h"

#include <atomic>

namespace {

// A shared directory of root's that every account writes (sticky, as /tmp),
// backed up by root into root's own store and restored by root into another
// such directory: her file, her link, her set-uid file and her directory
// (dated far ahead) stay hers (the file without its bit), so she can still remove them and her link passes
// no kernel check for root; root's own file stays root's. So also when only
// her link is restored; and another account's file of the same name is not
// replaced by hers.
TEST_F(RootRestorePeer, InARootStickyLandingHerEntriesStayHers) {
    const std::string shared = file("src/shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::ofstream(shared + "/hers") << "her file\n";
    std::ofstream(shared + "/her-suid") << "#!/bin/sh\n";
    std::ofstream(shared + "/roots") << "root's file\n";
    ASSERT_EQ(symlink(file("outside/secretdir").c_str(), (shared + "/her-link").c_str()), 0);
    for (const char* name : {"hers", "her-suid", "her-link"})
        ASSERT_EQ(lchown((shared + "/" + name).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chmod((shared + "/her-suid").c_str(), 04755), 0);
    // Her directory dated far ahead, holding her link: a directory newer
    // than the staging is not thereby one the restore made on its way.
    const std::string herDir = shared + "/her-dir";
    ASSERT_EQ(mkdir(herDir.c_str(), 0750), 0);
    ASSERT_EQ(symlink(file("outside/secretdir").c_str(), (herDir + "/link").c_str()), 0);
    ASSERT_EQ(lchown((herDir + "/link").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chown(herDir.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    const struct timespec future[2] = {{4102444800, 0}, {4102444800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, herDir.c_str(), future, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_NE(getpwnam("daemon"), nullptr);
    const uid_t daemonUid = getpwnam("daemon")->pw_uid;
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"shared"});
        if (HasFatalFailure()) return;
        const std::string landing = file("landing");
        freshDir(landing, 0);
        ASSERT_EQ(chmod(landing.c_str(), 01777), 0);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), landing)) << channel->getError();
        const std::string back = landing + "/shared";
        EXPECT_EQ(ownerOf(back), 0u);
        EXPECT_EQ(modeOf(back) & 07777, 01777u);
        for (const char* name : {"hers", "her-suid", "her-link"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ownerOf(back + "/" + name), nobody.pw_uid);
        }
        EXPECT_TRUE(S_ISLNK(modeOf(back + "/her-link")));
        EXPECT_EQ(modeOf(back + "/her-suid") & 07777, 0755u);
        EXPECT_EQ(qvtest::readFile(back + "/hers"), "her file\n");
        EXPECT_EQ(ownerOf(back + "/roots"), 0u);
        EXPECT_EQ(ownerOf(back + "/her-dir"), nobody.pw_uid);
        EXPECT_EQ(modeOf(back + "/her-dir") & 07777, 0750u);
        EXPECT_EQ(ownerOf(back + "/her-dir/link"), nobody.pw_uid);
        // Her link alone: the directory made on its way stands for the
        // sticky one it was made in.
        freshDir(landing, 0);
        ASSERT_EQ(chmod(landing.c_str(), 01777), 0);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), landing, {"shared/her-link"}))
            << channel->getError();
        EXPECT_TRUE(S_ISLNK(modeOf(back + "/her-link")));
        EXPECT_EQ(ownerOf(back + "/her-link"), nobody.pw_uid);
        // Another account's file of the same name stays: she could not have
        // replaced it there.
        freshDir(landing, 0);
        ASSERT_EQ(chmod(landing.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
        ASSERT_EQ(chmod(back.c_str(), 01777), 0);
        std::ofstream(back + "/hers") << "another's\n";
        ASSERT_EQ(chown((back + "/hers").c_str(), daemonUid, daemonUid), 0);
        EXPECT_FALSE(operate(maker(tool), "restore", restoreOf(tool), landing));
        EXPECT_NE(channel->getError().find("'shared/hers': it would replace another account's entry"),
                  std::string::npos)
            << channel->getError();
        EXPECT_EQ(qvtest::readFile(back + "/hers"), "another's\n");
        EXPECT_EQ(ownerOf(back + "/her-link"), nobody.pw_uid);
        outsideUnchanged();
    });
}

// Her sparse file, far larger than the room left on the file system but
// holding only a block of data, comes back whole: the restore is bounded by
// the blocks it takes, not by the file's apparent size. (restic writes holes
// out in full.)
TEST_F(RootRestorePeer, ASparseFileLargerThanTheRoomLeftIsRestored) {
    {
        std::ofstream sparse(file("src/sparse-big"), std::ios::binary);
        sparse << std::string(4096, 'd');
    }
    std::filesystem::resize_file(file("src/sparse-big"), 200ull << 20);
    BackToTheMountNamespace back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(back.fd, 0) << strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string small = file("small");
    std::filesystem::create_directory(small);
    ASSERT_EQ(mount("qvtest", small.c_str(), "tmpfs", 0, "size=40m,mode=0755"), 0) << strerror(errno);
    forEachTool([&](const Tool& tool) {
        if (std::string(tool.name) == "restic") return;
        backUpAfresh(tool, {"sparse-big"});
        if (HasFatalFailure()) return;
        const std::string dst = small + "/dst";
        freshDir(dst, nobody.pw_uid);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), dst)) << channel->getError();
        struct stat st {};
        ASSERT_EQ(stat((dst + "/sparse-big").c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), 200ull << 20);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, 16ull << 20);
        channel.reset();
        std::filesystem::remove_all(dst);
    });
}

// A root restore's move into place runs off the worker's loop: while the
// move stands at its first entry (a step hook holds it until the loop has
// turned, at most 30 s), the loop answers its timer, and the restore ends
// whole.
std::atomic<bool> moveBegun{false};
std::atomic<bool> loopTurned{false};
std::atomic<bool> turnSeen{false};

// The hook's wait, on the job's thread.
void holdUntilTheLoopTurns() {
    for (int i = 0; i < 3000 && !loopTurned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    turnSeen = loopTurned.load();
}

// The loop's timer marks a turn once the held step has begun.
EventWatcherTimer* watchTurns(EventLoop& loop, const std::atomic<bool>& begun) {
    return loop.watchTimer(
        0.01,
        [&begun](int) {
            if (begun) loopTurned = true;
        },
        true);
}

TEST_F(RootRestorePeer, TheMoveIntoPlaceLeavesTheLoopFree) {
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"index.php", "sub"});
        if (HasFatalFailure()) return;
        const std::string dst = file("cust/dst");
        freshDir(dst, nobody.pw_uid);
        moveBegun = loopTurned = turnSeen = false;
        RestoreStaging::moveStep = [](const std::string&) {
            if (moveBegun.exchange(true)) return;
            holdUntilTheLoopTurns();
        };
        WatcherPtr<EventWatcherTimer> tick(watchTurns(*workerLoop, moveBegun));
        const bool ok = operate(maker(tool), "restore", restoreOf(tool), dst);
        RestoreStaging::moveStep = nullptr;
        ASSERT_TRUE(ok) << channel->getError();
        EXPECT_TRUE(moveBegun);
        EXPECT_TRUE(turnSeen) << "the loop stood still while the restore moved into place";
        EXPECT_EQ(qvtest::readFile(dst + "/index.php"), "new\n");
        EXPECT_EQ(qvtest::readFile(dst + "/sub/file"), "subfile\n");
    });
}

// A failed root restore empties its staged tree off the worker's loop as
// well (a tree of millions of entries would stall every other request): the
// removal's first pass is held until the loop has turned, at most 30 s, and
// the job still fails with the tool's reason, nothing of it left behind.
std::atomic<bool> removalBegun{false};
std::string removedStaging;

TEST_F(RootRestorePeer, AFailedRestoreEmptiesItsStagingOffTheLoop) {
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"index.php", "sub"});
        if (HasFatalFailure()) return;
        const std::string dst = file("cust/dst");
        freshDir(dst, nobody.pw_uid);
        removalBegun = loopTurned = turnSeen = false;
        removedStaging.clear();
        RestoreStaging::cleanupStep = [](int dirFd, const std::string&) {
            if (removalBegun.exchange(true)) return;
            removedStaging = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dirFd));
            holdUntilTheLoopTurns();
        };
        WatcherPtr<EventWatcherTimer> tick(watchTurns(*workerLoop, removalBegun));
        // The tool stages what the archive holds, then fails on the rest.
        const bool ok =
            operate(maker(tool), "restore", restoreOf(tool), dst, {"index.php", "sub", "nothere"});
        RestoreStaging::cleanupStep = nullptr;
        EXPECT_FALSE(ok);
        EXPECT_TRUE(backuptest::saysNotInArchive(channel->getError(), "nothere")) << channel->getError();
        EXPECT_TRUE(removalBegun);
        EXPECT_TRUE(turnSeen) << "the loop stood still while the failed restore's staging was emptied";
        EXPECT_TRUE(std::filesystem::is_empty(dst));
        EXPECT_FALSE(removedStaging.empty());
        EXPECT_FALSE(std::filesystem::exists(removedStaging)) << removedStaging;
    });
}

}  // namespace
