// What a customer command pays for her groups when the group database is
// large: 100,000 groups, she a member of ten. Each switch to her asks for her
// groups (UserSwitchLock, Daemon::accountGroups). Arg 0: the file unchanged
// between commands (the membership is kept); arg 1: the file touched before
// each command (read again every time, as every command did before). Runs
// in a child with a private /etc in a mount namespace of its own; root only.

#include "Util/Daemon.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kGroups = 100000;
constexpr int kCalls = 2000;

// Mean microseconds per lookup, measured in a child; negative on failure.
double accountGroupsMicros(bool touchEach) {
    char dir[] = "/tmp/qvbench-groups-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    const std::string etc = dir;
    {
        std::ifstream in("/etc/passwd");
        std::ostringstream passwd;
        passwd << in.rdbuf() << "qvbenchuser:x:4711:4711::/:/bin/false\n";
        std::ofstream(etc + "/passwd") << passwd.str();
        std::ofstream group(etc + "/group");
        std::ifstream base("/etc/group");
        group << base.rdbuf();
        for (int i = 0; i < kGroups; ++i)
            group << "qvbg" << i << ":x:" << 100000 + i << ":" << (i % 10000 == 0 ? "qvbenchuser" : "")
                  << "\n";
        std::ofstream(etc + "/nsswitch.conf") << "passwd: files\ngroup: files\n";
    }
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double micros = -1;
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0) {
            // The files' times must lie a while back to be trusted.
            sleep(2);
            size_t found = Daemon::accountGroups(4711, 4711).size();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kCalls; ++i) {
                if (touchEach) utimensat(AT_FDCWD, "/etc/group", nullptr, 0);
                found += Daemon::accountGroups(4711, 4711).size();
            }
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            micros = found == size_t(kCalls + 1) * 11 ? took.count() / kCalls : -2;
        }
        if (write(fds[1], &micros, sizeof micros) != sizeof micros) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double micros = -1;
    if (pid < 0 || read(fds[0], &micros, sizeof micros) != sizeof micros) micros = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    for (const char* f : {"/passwd", "/group", "/nsswitch.conf"}) unlink((etc + f).c_str());
    rmdir(dir);
    return micros;
}

void BM_AccountGroups(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("needs root (a private /etc)");
        return;
    }
    double micros = 0;
    for (auto _ : state) micros = accountGroupsMicros(state.range(0) != 0);
    if (micros < 0) state.SkipWithError("the lookup could not be measured");
    state.counters["us_per_command"] = micros;
}
BENCHMARK(BM_AccountGroups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
