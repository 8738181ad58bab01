// The watch on a file inside a file system a customer mounted: her daemon
// says who owns its files (his uid, to have his tree left out) and may never
// answer a look at all. The watch charges the account that mounted it, as
// the kernel records her, and asks her file system nothing: a look-up that
// never answers would hold the watch, and with it the tool, for the job's
// whole time-out.
#include "BackupTestSupport.h"
#include "guards/StallWatch.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string textOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StallWatchMountPeer, AFileOnHerMountIsChargedToHerWhateverHerDaemonSays) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    // This thread's own mount namespace: the watch's thread, the tool and
    // the daemon started from it share it, and nothing is left mounted.
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enter());
    if (IsSkipped()) return;

    qvtest::TempDir dir;
    const uid_t her = 65534, his = 33;
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = 300ms;
    struct Row {
        const char* name;
        const char* mode;  // the daemon's
        const char* file;  // what the tool reads, below the mount
        StallWatch::Stall stall;
    } rows[] = {
        {"her file answering a byte every 20 ms, claiming his uid", "--slow", "slow",
         StallWatch::Stall{"shared/mnt/slow", "", StallWatch::pastShareWhy("shared/mnt/slow", 1s), her,
                           "shared/mnt"}},
        {"her file system answering no look at all", "--deaf", "stuck",
         StallWatch::Stall{"shared/mnt/stuck", "", "", her, "shared/mnt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string base = dir.file(row.mode + 2);
        for (const std::string d : {"", "/shared", "/shared/mnt", "/his"})
            std::filesystem::create_directory(base + d);
        chmod((base + "/shared").c_str(), 01777);
        ASSERT_EQ(chown((base + "/shared/mnt").c_str(), her, her), 0);
        ASSERT_EQ(chown((base + "/his").c_str(), his, his), 0);
        const std::string at = base + "/shared/mnt";
        const std::string claim = "uid=" + std::to_string(his);
        const pid_t daemon = fork();
        ASSERT_GE(daemon, 0);
        if (daemon == 0) {
            execl(QVTEST_STUCKFS, QVTEST_STUCKFS, row.mode, "-f", "-o", claim.c_str(), at.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        struct Daemon {
            pid_t pid;
            std::string at;
            ~Daemon() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                umount2(at.c_str(), MNT_DETACH);
            }
        } owned{daemon, at};
        // Up once the kernel lists it; its files are never looked at here.
        std::string table;
        const auto ready =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
        size_t line = std::string::npos;
        while (std::chrono::steady_clock::now() < ready) {
            table = textOf("/proc/thread-self/mountinfo");
            line = table.find(" " + at + " ");
            if (line != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(line, std::string::npos) << "the test's file system did not come up at " << at;
        // Mounted here by root; the table says what the kernel says of a
        // mount she made through fusermount3: her uid as its user_id.
        const size_t user = table.find("user_id=0", line);
        ASSERT_NE(user, std::string::npos) << table;
        table.replace(user, 9, "user_id=" + std::to_string(her));
        std::ofstream(dir.file("mountinfo")) << table;
        StallWatch::mountTable = dir.file("mountinfo");

        const std::string path = at + "/" + row.file;
        const pid_t tool = fork();
        ASSERT_GE(tool, 0);
        if (tool == 0) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[1];
            while (fd >= 0 && read(fd, buffer, 1) > 0) {
            }
            _exit(0);
        }
        const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(baseFd, 0);
        StallWatch watch(baseFd, 1, {"his"}, 1s);
        close(baseFd);
        watch.start(tool);
        siginfo_t info{};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            info = {};
            ASSERT_EQ(waitid(P_PID, id_t(tool), &info, WEXITED | WNOHANG | WNOWAIT), 0);
            if (info.si_pid != 0) break;
            std::this_thread::sleep_for(20ms);
        }
        const std::optional<StallWatch::Stall> stall = watch.stop();
        StallWatch::mountTable.clear();
        kill(tool, SIGKILL);
        // A tool held in a look her daemon never answers goes only once
        // the daemon has.
        kill(daemon, SIGKILL);
        ASSERT_EQ(waitpid(tool, nullptr, 0), tool);
        ASSERT_TRUE(stall.has_value()) << "the watch never ended the tool";
        EXPECT_EQ(stall->file, row.stall.file);
        EXPECT_EQ(stall->part, row.stall.part);
        EXPECT_EQ(stall->why, row.stall.why);
        EXPECT_EQ(stall->owner, row.stall.owner);
        EXPECT_EQ(stall->mount, row.stall.mount);
        // The next run leaves out her mount point, named; nothing of his.
        PreStartResult found;
        found.owned[his].entries = {{"his", "", true}};
        StallWatch::Counts counts;
        std::string error;
        ASSERT_TRUE(StallWatch::leaveOut(*stall, found, counts, "Restic", 1, error)) << error;
        std::vector<std::string> lines;
        for (const PreStartResult::LeftOut& entry : found.leftOut)
            lines.push_back(entry.line() + (entry.directory ? " /" : ""));
        EXPECT_EQ(lines,
                  std::vector<std::string>{"shared/mnt (a file system mounted by uid 65534: not stored) /"});
        EXPECT_FALSE(found.owned[his].out);
    }
    StallWatch::stallTime = stallTime;
#endif
}

}  // namespace
