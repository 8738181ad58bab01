#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "client/reports/Reports.h"
#include "client/reports/ResourceSample.h"

// The resource sample is taken every 0.5 s while the live stream runs: its
// cost beside a bare read of the same kernel files (the library also asks the
// kernel for each interface's flags and driver). The disk report over 50
// bind mounts, and one whole "qvclient --diag" run, in a private mount
// namespace of this process.
//
// Recorded (RelWithDebInfo, shared 8-core host at load 7-15):
//   sample 62 us against 19 us for the bare reads (ratio about 3.3, so a
//   live stream costs about 0.01 % of a core);
//   disk report with 50 bind mounts (51 entries) 180 us;
//   --diag with the repository's scripts 31 ms wall time.

namespace {

void sysinfoBenchReadAll(const char* path) {
    char buf[16384];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
}

// The first call moves this process into its own mount namespace, so that
// the mounts below never reach the host.
bool sysinfoBenchPrivateMounts() {
    static const bool ok =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

std::string sysinfoBenchBinDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace

static void BM_SampleResources(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sampleResources());
}
BENCHMARK(BM_SampleResources);

static void BM_SampleBareKernelReads(benchmark::State& state) {
    for (auto _ : state) {
        sysinfoBenchReadAll("/proc/stat");
        sysinfoBenchReadAll("/proc/meminfo");
        sysinfoBenchReadAll("/proc/loadavg");
        sysinfoBenchReadAll("/proc/net/dev");
    }
}
BENCHMARK(BM_SampleBareKernelReads);

static void BM_DiskReport50BindMounts(benchmark::State& state) {
    if (geteuid() != 0 || !sysinfoBenchPrivateMounts()) {
        state.SkipWithError("needs root and a private mount namespace");
        return;
    }
    char tmpl[] = "/tmp/qvdiskbench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    for (int i = 0; i < 50; ++i) {
        const std::string point = dir + "/m" + std::to_string(i);
        mkdir(point.c_str(), 0755);
        mount(dir.c_str(), point.c_str(), nullptr, MS_BIND, nullptr);
    }
    size_t entries = 0;
    for (auto _ : state) {
        nlohmann::json disks = Reports::diskReportData();
        entries = disks.size();
        benchmark::DoNotOptimize(disks);
    }
    state.counters["entries"] = double(entries);
    for (int i = 0; i < 50; ++i) umount2((dir + "/m" + std::to_string(i)).c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskReport50BindMounts)->Unit(benchmark::kMicrosecond);

static void BM_DiagnosticsRun(benchmark::State& state) {
    if (geteuid() != 0 || !sysinfoBenchPrivateMounts()) {
        state.SkipWithError("needs root and a private mount namespace");
        return;
    }
    // The repository's scripts at the fixed path, over /usr/lib in this
    // namespace only.
    char tmpl[] = "/tmp/qvdiagbench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    bool overlay = false;
#ifdef QV_SOURCE_DIR
    std::filesystem::create_directories(dir + "/quelvane");
    std::filesystem::create_directory_symlink(std::string(QV_SOURCE_DIR) + "/lua", dir + "/quelvane/lua");
    const std::string options = "lowerdir=" + dir + ":/usr/lib";
    overlay = mount("overlay", "/usr/lib", "overlay", MS_RDONLY, options.c_str()) == 0;
#endif
    const std::string qvclient = sysinfoBenchBinDir() + "/qvclient";
    int status = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(qvclient.c_str()), const_cast<char*>("--diag"), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, qvclient.c_str(), &actions, nullptr, argv, environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    state.counters["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    state.counters["scripts"] = overlay ? 1 : 0;
    if (overlay) umount2("/usr/lib", MNT_DETACH);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiagnosticsRun)->Unit(benchmark::kMillisecond);
