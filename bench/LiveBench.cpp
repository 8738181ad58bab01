#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Socket/ConnectionManager.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/DateTimeZone.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Util.h"
#include "client/commands/Live.h"
#include "client/link/ServerLink.h"
#include "client/reports/ProcessList.h"
#include "common/systemd/Journald.h"

// The live streams' costs: the process table read beside ps with the same
// columns, with the host's process count raised to about 2,000; one
// "STATS.live" tick; the reader thread's work for one tick of 16
// "proclist.live" streams (two ticks a second); other customers' commands
// beside a customer's four streams; and a journal read of 100,000 lines,
// which blocks the loop thread for its duration.
//
// Recorded (RelWithDebInfo, shared 8-core host at load 12-15, 2,000
// processes, all but a few of them root's):
//   ProcessList::getAll 61 ms against 100 ms for ps (ratio 0.6);
//   one STATS.live tick 106 us;
//   (when each stream walked the table itself) 20 proclist.live streams of
//   root took 1.45 s per round and 20 of a customer 540 ms, both past the
//   0.5 s period; the streams now share one walk per tick;
//   100,000 journal lines 176 ms of blocked loop.
// Recorded 16 December 2026 (RelWithDebInfo, as root, shared 8-core host at
// load 31-35, 1,201 processes of nobody beside about 2,000 others), one
// direct command a millisecond, answer times without streams / with four
// streams / with four streams read on the loop thread:
//   mean 0.063 / 0.090 / 1.15 ms, median 0.045 / 0.049 / 0.056 ms,
//   99th percentile 0.27 / 0.54 / 1.14 ms, longest 10 / 67 / 389 ms;
//   16 streams' read 489 ms wall, 262 ms CPU on the reader thread.
// Figures on this host move by a factor of two between runs.
// BM_OtherStreamsBesideACrowdUnderLoad, 16 December 2026 (RelWithDebInfo,
// as root, shared 8-core host, 3,000 sleeping processes of nobody, 48 busy
// processes, 110-120 tasks runnable at the end): other users' streams got
// 4.6 % of their rate while every read ran at nice 10 and each user's read
// opened every process's status file, 83 % once a light read keeps the
// worker's priority and passes over other users' processes with one status
// call; with 40 busy processes 94 %. The crowd's own streams got 0 % and
// 7-10 %.

namespace {

// Sleeping children until the host has about `total` processes; ended with
// the program. With a uid, exactly `total` children running as that uid.
class liveBenchCrowd {
public:
    explicit liveBenchCrowd(size_t total, int uid = -1) {
        size_t now = 0;
        if (uid < 0)
            for (auto& entry : std::filesystem::directory_iterator("/proc"))
                now += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) != 0;
        for (size_t i = now; i < total; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                if (uid >= 0 && uid_t(uid) != getuid() &&
                    (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                    _exit(1);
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

// The agent's server link over a socket pair with a direct command "ping",
// and the panel's end on a thread of its own that reads everything the
// agent sends.
class liveBenchLink {
public:
    liveBenchLink()
        : router(nullptr, nullptr),
          link(
              "QVCP", loop,
              [this](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  connection->setRequestCompleteCb([this](QvcpRequest& request) { router.route(request); });
                  return connection;
              },
              nullptr) {
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
        QvcpConnection::init(loop);
        router.addCmd("ping", false,
                      [](QvcpRequest& r, nlohmann::json& d) { r.answer(QvcpPacket(r, d, ".status")); });
        link.setDisconnectCb([](ProtocolClient&) { return false; });
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        panel = fds[1];
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        link.setAuthenticated(true);
        ServerLink::setClient(&link);
    }
    ~liveBenchLink() {
        ServerLink::setClient(nullptr);
        close(panel);
    }

    // Sends count commands, one each interval seconds after the previous
    // answer, while the loop runs on this thread; the sorted answer times.
    std::vector<double> commands(int count, double interval) {
        std::atomic<bool> done{false};
        std::vector<double> took;
        std::thread peer([&] {
            const std::string ping = liveBenchWire("ping", "{}");
            for (int i = 0; i < count; ++i) {
                const auto sent = std::chrono::steady_clock::now();
                if (write(panel, ping.data(), ping.size()) != ssize_t(ping.size())) break;
                if (!readUntil("ping.status")) break;
                took.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
                std::this_thread::sleep_for(std::chrono::duration<double>(interval));
            }
            done = true;
            loop.wakeup();
        });
        std::unique_ptr<EventWatcherTimer> tick(loop.watchTimer(
            0.05, [](int) {}, true));
        while (!done) loop.run();
        peer.join();
        std::sort(took.begin(), took.end());
        return took;
    }

    EventLoop loop;
    QvcpRouter router;
    ProtocolClient link;
    int panel = -1;
    size_t lists = 0;
    // Process lists by the "stream" member of their payload.
    std::map<uint32_t, size_t> listsByTask;

private:
    static std::string liveBenchWire(const std::string& cmd, const std::string& data) {
        std::string h(16, '\0');
        h[0] = char(4 | 1 << 3);  // final, version 1
        h[2] = char(cmd.size() & 0xff);
        h[3] = char(cmd.size() >> 8);
        for (int i = 0; i < 4; ++i) h[size_t(4 + i)] = char((data.size() >> (8 * i)) & 0xff);
        h[8] = 1;              // task 1
        h[12] = char(1 << 1);  // JSON
        return h + cmd + data;
    }
    // Reads packets until one named cmd; counts the process lists on the way.
    bool readUntil(const std::string& cmd) {
        for (;;) {
            char header[16];
            if (!readAll(header, sizeof header)) return false;
            auto u8 = [&](int i) { return size_t(uint8_t(header[i])); };
            const size_t cl = u8(2) | u8(3) << 8;
            const size_t dl = u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24;
            std::string body(cl + dl, '\0');
            if (!readAll(body.data(), body.size())) return false;
            const std::string name = body.substr(0, cl);
            if (name == "proclist.live") {
                ++lists;
                // The stream's payload comes back with its list.
                const size_t at = body.find("\"stream\":", cl);
                if (at != std::string::npos)
                    ++listsByTask[uint32_t(std::strtoul(body.c_str() + at + 9, nullptr, 10))];
            }
            if (name == cmd) return true;
        }
    }
    bool readAll(char* to, size_t n) {
        while (n > 0) {
            const ssize_t got = read(panel, to, n);
            if (got <= 0) return false;
            to += got;
            n -= size_t(got);
        }
        return true;
    }
};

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

// The reader thread's work for one tick of sixteen streams, four each of
// root, a customer (nobody) and two other users: one reading of the table
// serves them all, and each stream's packet is built.
static void BM_SixteenProcessStreamsOneRead(benchmark::State& state) {
    liveBenchProcesses();
    std::vector<Live::ProcessJob> jobs;
    const uint32_t uids[] = {0, 65534, 1, 2};
    for (uint32_t task = 0; task < 16; ++task)
        jobs.push_back(Live::ProcessJob{
            task, uids[task % 4], std::make_shared<const nlohmann::json>(nlohmann::json{{"username", "x"}}),
            std::make_shared<std::atomic<unsigned>>(0)});
    for (auto _ : state) benchmark::DoNotOptimize(Live::readProcessLists(jobs));
}
BENCHMARK(BM_SixteenProcessStreamsOneRead)->Unit(benchmark::kMillisecond);

// The same tick as the reader does it, each user in a read of its own so
// that one user's large list holds back no other user's streams: four walks
// of the table instead of one. Goal: within four times the one read.
static void BM_SixteenProcessStreamsReadPerUser(benchmark::State& state) {
    liveBenchProcesses();
    const uint32_t uids[] = {0, 65534, 1, 2};
    std::vector<std::vector<Live::ProcessJob>> perUser(4);
    for (uint32_t task = 0; task < 16; ++task)
        perUser[task % 4].push_back(Live::ProcessJob{
            task, uids[task % 4], std::make_shared<const nlohmann::json>(nlohmann::json{{"username", "x"}}),
            std::make_shared<std::atomic<unsigned>>(0)});
    for (auto _ : state)
        for (const std::vector<Live::ProcessJob>& jobs : perUser)
            benchmark::DoNotOptimize(Live::readProcessLists(jobs));
}
BENCHMARK(BM_SixteenProcessStreamsReadPerUser)->Unit(benchmark::kMillisecond);

// Other customers' commands beside one customer's process streams: a panel
// thread sends a direct command every millisecond, 4,000 times, on the
// agent's link, whose loop also runs the streams of a customer with 1,201
// processes (nobody's when run as root), and times each answer. Goal: the
// mean, the median and the 99th percentile with four streams within twice
// those without. onLoop:1 reads the table on the loop thread itself, as the
// streams did before they had their reader thread: the figure to compare.
static void BM_CommandsBesideProcessStreams(benchmark::State& state) {
    const int streams = int(state.range(0));
    const bool onLoop = state.range(1) != 0;
    const bool root = geteuid() == 0;
    static liveBenchCrowd customer(1201, root ? 65534 : int(getuid()));
    const std::string user = root ? "nobody" : Util::getpwuid(getuid());
    for (auto _ : state) {
        liveBenchLink rig;
        std::unique_ptr<EventWatcherTimer> oldTick;
        if (onLoop) {
            std::vector<Live::ProcessJob> jobs;
            for (int task = 0; task < streams; ++task)
                jobs.push_back(Live::ProcessJob{
                    uint32_t(100 + task), root ? 65534u : uint32_t(getuid()),
                    std::make_shared<const nlohmann::json>(nlohmann::json{{"username", user}}),
                    std::make_shared<std::atomic<unsigned>>(0)});
            oldTick.reset(rig.loop.watchTimer(
                0.5,
                [&rig, jobs](int) {
                    for (const Live::ProcessResult& result : Live::readProcessLists(jobs))
                        if (result.packet) rig.link.send(*result.packet, true);
                },
                true));
        } else {
            for (int task = 0; task < streams; ++task) {
                QvcpRequest request(nullptr);
                request.setTaskId(uint32_t(100 + task));
                nlohmann::json payload{{"username", user}};
                Live::proclistEnable(rig.loop, request, payload);
            }
        }
        const std::vector<double> took = rig.commands(4000, 0.001);
        oldTick.reset();
        Live::shutdown();
        if (took.empty()) {
            state.SkipWithError("no answers");
            return;
        }
        double sum = 0;
        for (double t : took) sum += t;
        state.counters["mean_ms"] = sum / double(took.size()) * 1e3;
        state.counters["p50_ms"] = took[took.size() / 2] * 1e3;
        state.counters["p99_ms"] = took[took.size() * 99 / 100] * 1e3;
        state.counters["max_ms"] = took.back() * 1e3;
        state.counters["lists"] = double(rig.lists);
    }
}
BENCHMARK(BM_CommandsBesideProcessStreams)
    ->ArgNames({"streams", "onLoop"})
    ->Args({0, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Busy processes that keep every core loaded (the host's load rises by
// their number) until the object goes.
class liveBenchLoad {
public:
    explicit liveBenchLoad(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0)
                for (volatile uint64_t n = 0;;) n = n + 1;
            if (pid < 0) break;
            _pids.push_back(pid);
        }
    }
    ~liveBenchLoad() {
        for (pid_t pid : _pids) kill(pid, SIGKILL);
        for (pid_t pid : _pids) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> _pids;
};

// Other users' process streams beside one customer's 3,000 processes on a
// host loaded far past its cores: four streams of the customer (nobody's
// when run as root) and two each of two other users (daemon and bin, with
// few processes) run for 15 s while busy processes raise the load by
// QV_BENCH_LOAD (48 by default; 0 for an ordinary load). rate_other is the
// lowest share of its 2 lists a second that any other user's stream got,
// rate_customer the same for the customer's. Goal: rate_other at 0.8 or more.
static void BM_OtherStreamsBesideACrowdUnderLoad(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("runs the crowd as another user: root only");
        return;
    }
    static liveBenchCrowd customer(3000, 65534);
    const char* load = std::getenv("QV_BENCH_LOAD");
    const size_t busy = load ? size_t(std::strtoul(load, nullptr, 10)) : 48;
    for (auto _ : state) {
        liveBenchLink rig;
        const std::vector<std::pair<uint32_t, std::string>> streams = {
            {100, "nobody"}, {101, "nobody"}, {102, "nobody"}, {103, "nobody"},
            {200, "daemon"}, {201, "daemon"}, {300, "bin"},    {301, "bin"}};
        for (const auto& [task, user] : streams) {
            QvcpRequest request(nullptr);
            request.setTaskId(task);
            nlohmann::json payload{{"username", user}, {"stream", task}};
            Live::proclistEnable(rig.loop, request, payload);
        }
        liveBenchLoad hog(busy);
        const auto start = std::chrono::steady_clock::now();
        // A command each 10 ms keeps the loop turning for about 15 s.
        rig.commands(1500, 0.01);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Live::shutdown();
        double other = 1e9, mine = 1e9;
        for (const auto& [task, user] : streams) {
            const double rate = double(rig.listsByTask[task]) / (seconds * 2);
            (user == "nobody" ? mine : other) = std::min(user == "nobody" ? mine : other, rate);
        }
        // Runnable tasks now, as the load counts them (its average lags).
        unsigned running = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%*s %*s %*s %u", &running) != 1) running = 0;
            std::fclose(f);
        }
        state.counters["rate_other"] = other;
        state.counters["rate_customer"] = mine;
        state.counters["seconds"] = seconds;
        state.counters["runnable"] = double(running);
    }
}
BENCHMARK(BM_OtherStreamsBesideACrowdUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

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
