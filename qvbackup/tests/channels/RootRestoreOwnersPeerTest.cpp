// Who owns what a root restore brings into a directory others write, and
// how much room it takes there, with the real tools.
#include "RootRestorePeerSuite.h"

namespace {

// A shared directory of root's that every account writes (sticky, as /tmp),
// backed up by root into root's own store and restored by root into another
// such directory: her file, her link and her set-uid file stay hers (the
// file without its bit), so she can still remove them and her link passes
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

}  // namespace
