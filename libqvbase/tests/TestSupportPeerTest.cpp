// The test support's own wrappers for tests that run inside namespaces.
#include "support/TestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(InnerTestsOutcome, OnlyARefusedWrapperSkips) {
    struct Case {
        int exitCode;
        std::string out, err;
        bool refused;
    } cases[] = {
        {1, "", "unshare: unshare failed: Operation not permitted\n", true},
        {1, "", "unshare: unshare failed: Invalid argument\n", true},
        {1, "", "unshare: mount /proc failed: Permission denied\n", true},
        {1, "", "unshare: cannot change root filesystem propagation: Operation not permitted\n", true},
        // The program itself could not be run: the test's own fault.
        {127, "", "sh: 1: exec: /tmp/x/build/bin/t: not found\n", false},
        {127, "", "t: error while loading shared libraries: libqvbase.so.0: cannot open shared object file\n",
         false},
        {126, "", "unshare: failed to execute /root/x/build/bin/t: Permission denied\n", false},
        {32, "", "mount: /tmp: permission denied.\n", false},
        // Inner tests that ran and failed fail the test as well.
        {1, "[ RUN      ] A.B\nunshare: unshare failed: Operation not permitted\n", "", false},
        {0, "[  PASSED  ] 1 test.\n", "", false},
    };
    for (const auto& c : cases) {
        qvtest::CommandResult r;
        r.exitCode = c.exitCode;
        r.out = c.out;
        r.err = c.err;
        EXPECT_EQ(qvtest::wrapperRefused(r), c.refused) << c.err << c.out;
    }
    // A wrapper that cannot find the program is no refusal.
    auto missing =
        qvtest::runSelfUnder({"sh", "-c", "exec /nonexistent/program \"$@\""}, "None.*", "QV_UNUSED");
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_FALSE(qvtest::wrapperRefused(missing)) << missing.err;
}

// A fresh tmpfs over a directory keeps what lies below it and the program
// needs (here $TMPDIR) at its own path, and hides the rest.
TEST(PrivateTmpfs, KeepsTheTreesThatTheProgramNeeds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    qvtest::TempDir dir;
    std::filesystem::create_directories(dir.file("kept/sub"));
    dir.write("kept/sub/marker", "here\n");
    dir.write("hidden", "gone inside\n");
    const char* oldTmp = getenv("TMPDIR");
    const std::string saved = oldTmp ? oldTmp : "";
    setenv("TMPDIR", dir.file("kept/sub").c_str(), 1);
    setenv("QV_TMPFS_HIDDEN", dir.file("hidden").c_str(), 1);
    auto wrapper = qvtest::privateTmpfsWrapper({dir.path()}, "0755");
    auto result = qvtest::runSelfUnder(wrapper, "PrivateTmpfsInside.*", "QV_TMPFS_INSIDE");
    if (oldTmp)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    unsetenv("QV_TMPFS_HIDDEN");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
    // The host's tree is as it was.
    EXPECT_EQ(qvtest::readFile(dir.file("hidden")), "gone inside\n");
}

TEST(PrivateTmpfsInside, SeesTheKeptTreeOnly) {
    if (!getenv("QV_TMPFS_INSIDE"))
        GTEST_SKIP() << "runs inside PrivateTmpfs.KeepsTheTreesThatTheProgramNeeds";
    EXPECT_EQ(qvtest::readFile(std::string(getenv("TMPDIR")) + "/marker"), "here\n");
    EXPECT_FALSE(std::filesystem::exists(getenv("QV_TMPFS_HIDDEN")));
}

}  // namespace
