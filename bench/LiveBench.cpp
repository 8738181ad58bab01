#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Util/DateTimeZone.h"
#include "client/commands/Live.h"
#include "client/reports/ProcessList.h"
#include "common/systemd/Journald.h"

// The live streams' costs: the process table read beside ps with the same
// columns, with the host's process count raised to about 2,000; one
// "STATS.live" tick; one tick of 16 "proclist.live" streams (two ticks a
// second); and a journal read of 100,000 lines, which blocks the loop thread
// for its duration.
//
// Recorded (RelWithDebInfo, shared 8-core host at load 12-15, 2,000
// processes, all but a few of them root's):
//   ProcessList::getAll 61 ms against 100 ms for ps (ratio 0.6);
//   one STATS.live tick 106 us;
//   (when each stream walked the table itself) 20 proclist.live streams of
//   root took 1.45 s per round and 20 of a customer 540 ms, both past the
//   0.5 s period; the streams now share one walk per tick;
//   100,000 journal lines 176 ms of blocked loop.

namespace {

// Sleeping children until the host has about `total` processes; ended with
// the program.
class liveBenchCrowd {
public:
    explicit liveBenchCrowd(size_t total) {
        size_t now = 0;
        for (auto& entry : std::filesystem::directory_iterator("/proc"))
            now += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) != 0;
        for (size_t i = now; i < total; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;) pause();
            }
            if (pid < 0) break;
            _pids.push_back(pid);
        }
    }
    ~liveBenchCrowd() {
        for (pid_t pid : _pids) kill(pid, SIGKILL);
        for (pid_t pid : _pids) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> _pids;
};

liveBenchCrowd& liveBenchProcesses() {
    static liveBenchCrowd crowd(2000);
    return crowd;
}

int liveBenchRun(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

}  // namespace

static void BM_ProcessListGetAll(benchmark::State& state) {
    liveBenchProcesses();
    size_t n = 0;
    for (auto _ : state) n = ProcessList::getAll().size();
    state.counters["processes"] = double(n);
}
BENCHMARK(BM_ProcessListGetAll)->Unit(benchmark::kMillisecond);

static void BM_PsSameColumns(benchmark::State& state) {
    liveBenchProcesses();
    for (auto _ : state)
        liveBenchRun({"ps", "-e", "-o", "pid,comm,args,vsz,rss,euser,egroup,ruser,rgroup,time"});
}
BENCHMARK(BM_PsSameColumns)->Unit(benchmark::kMillisecond);

static void BM_StatsLiveTick(benchmark::State& state) {
    const nlohmann::json payload = nlohmann::json::object();
    for (auto _ : state) Live::sendStats(payload);
}
BENCHMARK(BM_StatsLiveTick)->Unit(benchmark::kMicrosecond);

// One tick of sixteen streams, four each of root, a customer (nobody) and
// two other users: one reading of the table serves them all.
static void BM_SixteenProcessStreamsOneTick(benchmark::State& state) {
    liveBenchProcesses();
    Live::proclistStreams.clear();
    const uint32_t uids[] = {0, 65534, 1, 2};
    for (uint32_t task = 0; task < 16; ++task)
        Live::proclistStreams[task] = Live::ProcessStream{nlohmann::json{{"username", "x"}}, uids[task % 4]};
    for (auto _ : state) Live::sendProcessLists();
    Live::proclistStreams.clear();
}
BENCHMARK(BM_SixteenProcessStreamsOneTick)->Unit(benchmark::kMillisecond);

static void BM_JournalHundredThousandLines(benchmark::State& state) {
    const char* remote = "/lib/systemd/systemd-journal-remote";
    const std::string dir =
        std::filesystem::temp_directory_path() / ("qvbench-journal-" + std::to_string(getpid()));
    if (access(remote, X_OK) != 0 || !loadJournalLibrary()) {
        state.SkipWithError("systemd-journal-remote or libsystemd missing");
        return;
    }
    std::filesystem::create_directories(dir);
    const std::string input = dir + "/input.export";
    if (FILE* f = std::fopen(input.c_str(), "w")) {
        for (uint64_t i = 0; i < 100000; ++i)
            std::fprintf(
                f,
                "__REALTIME_TIMESTAMP=%llu\n_SYSTEMD_UNIT=bench.service\nMESSAGE=line %llu of the bench\n\n",
                static_cast<unsigned long long>(1700000000000000ULL + i * 1000),
                static_cast<unsigned long long>(i));
        std::fclose(f);
    }
    liveBenchRun({remote, "--split-mode=none", "--output=" + dir + "/bench.journal", input});
    size_t lines = 0;
    for (auto _ : state) lines = readUnitJournal("bench.service", 100000, DateTimeZone::utcTz, dir).size();
    state.counters["lines"] = double(lines);
    unloadJournalLibrary();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalHundredThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3);
