// Children through Process beside Python's subprocess.run doing the same
// (the ratio is what to watch), and the memory of a callback process that
// streams a large output in small reads (it must stay flat).

#include "Util/EventLoop.h"
#include "common/process/Process.h"
#include "common/process/ProcessCallback.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// An exact multiple of the 1 MiB block written below: 50 writes give 52428800 bytes, so the file
// never overshoots and the benchmark can compare sizes for equality.
constexpr size_t kCatBytes = 50u << 20;

// A 50 MiB file for cat, removed at exit.
const std::string& processBenchCatFile() {
    // The lambda runs on the first call only; later calls return the same path. The cat benchmark
    // makes that call before its timed loop, so writing the file is not measured there.
    static const std::string path = [] {
        char name[] = "/tmp/qvbench-process-XXXXXX";
        int fd = mkstemp(name);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
        // A failed or short write ends the filling early. The collecting benchmark then reads
        // fewer than kCatBytes and reports an error instead of a rate.
        for (size_t done = 0; fd >= 0 && done < kCatBytes; done += block.size())
            if (write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
        if (fd >= 0) close(fd);
        // The exit handler captures nothing, so it can only reach a static. This copy is complete
        // before the handler is registered and is therefore destroyed after it has run.
        static std::string keep = name;
        std::atexit([] { unlink(keep.c_str()); });
        return std::string(name);
    }();
    return path;
}

// Runs a Python snippet that prints one number (its own rate, timed inside
// Python so that its start-up is left out); -1 when it cannot run.
double processBenchPython(const std::string& code) {
    if (access("/usr/bin/python3", X_OK) != 0) return -1;
    char name[] = "/tmp/qvbench-process-py-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    // Only a script written in full is run; a truncated one could still print a wrong number.
    bool written = write(fd, code.data(), code.size()) == ssize_t(code.size());
    close(fd);
    double rate = -1;
    if (written) {
        // The script sees the cat file as sys.argv[1]. Scripts that don't need it ignore it.
        std::string cmd = std::string("/usr/bin/python3 ") + name + " " + processBenchCatFile();
        if (FILE* p = popen(cmd.c_str(), "r")) {
            // A script that fails leaves no number on its standard output, and the rate stays -1
            // for the caller to report.
            if (std::fscanf(p, "%lf", &rate) != 1) rate = -1;
            pclose(p);
        }
    }
    // pclose has waited for Python to end, so the script is no longer needed by the time its name
    // goes.
    unlink(name);
    return rate;
}

// The first two fields of statm are total and resident size in pages. With 4096-byte pages, 2560
// resident pages give 2560 * 4 = 10240 KiB.
long processBenchRssKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

static void BM_ProcessCollectsCat50MiB(benchmark::State& state) {
    EventLoop loop;
    const std::string& file = processBenchCatFile();
    for (auto _ : state) {
        // Each iteration pays for a new Process, its child and the collecting of its output; only
        // the loop is shared.
        Process p(loop);
        p.exec("cat", {file}, 600);
        p.startWatchers();
        while (p.isRunning()) loop.run();
        // A child that fails or output cut short would look like a very fast run, so the collected
        // size must match exactly.
        if (p.stdoutData().size() != kCatBytes) state.SkipWithError("short output");
    }
    // The counter holds the total MiB and the library divides it by the elapsed time: 10
    // iterations are 500 MiB, and over half a second that is 1000 MiB/s.
    state.counters["MiB/s"] =
        benchmark::Counter(double(state.iterations()) * double(kCatBytes >> 20), benchmark::Counter::kIsRate);
}
// Wall time, because much of the work is in the child and this process's CPU time would not
// include it.
BENCHMARK(BM_ProcessCollectsCat50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ProcessCollectsCat50MiBPythonAnchor(benchmark::State& state) {
    double rate = -1;
    for (auto _ : state)
        rate = processBenchPython(
            "import subprocess, sys, time\n"
            "n = 0\nstart = time.perf_counter()\n"
            "while time.perf_counter() - start < 2.0:\n"
            " r = subprocess.run(['cat', sys.argv[1]], capture_output=True)\n"
            " n += len(r.stdout)\n"
            "print(n / 1048576 / (time.perf_counter() - start))\n");
    // This is checked after the loop, as the single iteration has already run. A negative rate
    // covers a missing interpreter and also a script that could not be written or printed no
    // number.
    if (rate < 0) return state.SkipWithError("no /usr/bin/python3");
    state.counters["MiB/s"] = rate;
}
// One iteration is enough since the script repeats for two seconds by itself. The reported time
// includes Python's start-up, so compare the counter, not the time.
BENCHMARK(BM_ProcessCollectsCat50MiBPythonAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_ProcessTrueChildren(benchmark::State& state) {
    EventLoop loop;
    for (auto _ : state) {
        Process p(loop);
        // The child does nothing and prints nothing, which leaves the cost of starting it,
        // watching it and noticing its end.
        p.exec("true", {}, 60);
        p.startWatchers();
        while (p.isRunning()) loop.run();
    }
    state.counters["children/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessTrueChildren)->UseRealTime();

static void BM_ProcessTrueChildrenPythonAnchor(benchmark::State& state) {
    double rate = -1;
    for (auto _ : state)
        rate = processBenchPython(
            "import subprocess, time\n"
            "n = 0\nstart = time.perf_counter()\n"
            "while time.perf_counter() - start < 2.0:\n"
            " subprocess.run(['true'], capture_output=True)\n"
            " n += 1\n"
            "print(n / (time.perf_counter() - start))\n");
    if (rate < 0) return state.SkipWithError("no /usr/bin/python3");
    state.counters["children/s"] = rate;
}
BENCHMARK(BM_ProcessTrueChildrenPythonAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1 GiB streamed through the callback in 4096-byte reads: the resident size
// must not grow with the output (the counter is the peak growth in KiB).
static void BM_CallbackProcessStreams1GiBFlat(benchmark::State& state) {
    EventLoop loop;
    long grown = 0;
    for (auto _ : state) {
        long start = processBenchRssKiB();
        long peak = start;
        size_t total = 0, reads = 0;
        // Declared after the counters its callback refers to, so it is destroyed before them.
        qvbackup::Process p(loop);
        p.setStdoutCallback([&](qvbackup::Process& self) {
            char buf[4096];
            ssize_t n;
            // Reads until nothing more is returned, so one callback may take many buffers.
            while ((n = self.readStdout(buf, sizeof buf)) > 0) {
                total += size_t(n);
                // Sampling on each read would cost more than the read. 4096 reads of at most 4096
                // bytes put no more than 16 MiB between samples, so 1 GiB gives at least 64 of
                // them; short reads only add more.
                if (++reads % 4096 == 0) peak = std::max(peak, processBenchRssKiB());
            }
        });
        p.exec("head", {"-c", "1073741824", "/dev/zero"}, 600);
        p.startWatchers();
        while (p.isRunning()) loop.run();
        if (total != (size_t(1) << 30)) state.SkipWithError("short output");
        // Keeps the worst iteration, so one that grows is not hidden by a flat one.
        grown = std::max(grown, peak - start);
    }
    // Each iteration moves exactly 1 GiB, so the iteration count is already the number of GiB.
    state.counters["GiB/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_growth_KiB"] = double(grown);
}
BENCHMARK(BM_CallbackProcessStreams1GiBFlat)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
