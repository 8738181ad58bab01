/*
 * Times the logger with no channel set up and then with one file channel shared by one or eight
 * threads, which thread 0 creates and removes for the whole group.
 */
#include "Util/Log.h"
#include "Util/LogChannelFile.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

// Dispatch cost with no channel taking the message.
static void BM_LogDroppedMessage(benchmark::State& state) {
    for (auto _ : state) QV_LOG(Log::DEBUG, Log::Category::Default, "nobody listens");
}
BENCHMARK(BM_LogDroppedMessage);

namespace {
std::string benchDir;
std::unique_ptr<LogChannelFile> fileChannel;
}  // namespace

// Lines per second into a file channel, from one and from several threads.
static void BM_LogFileLines(benchmark::State& state) {
    // The loop below starts and ends at a barrier for all threads, so no thread logs before this
    // setup is done.
    if (state.thread_index() == 0) {
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        benchDir = tmpl;
        fileChannel =
            std::make_unique<LogChannelFile>(benchDir + "/bench.log", Log::INFO, std::list<uint8_t>{});
    }
    for (auto _ : state)
        Log::log(Log::INFO, 0, "bench.cpp", 42, "a typical log line of moderate length, id=12345");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        fileChannel.reset();
        // rmdir removes only an empty directory, so the file has to go first.
        unlink((benchDir + "/bench.log").c_str());
        rmdir(benchDir.c_str());
    }
}
BENCHMARK(BM_LogFileLines)->Threads(1)->Threads(8);
