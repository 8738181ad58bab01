#include "Util/Log.h"

#include <benchmark/benchmark.h>

// Dispatch cost with no channel taking the message.
static void BM_LogDroppedMessage(benchmark::State& state) {
    for (auto _ : state) Log::log(Log::DEBUG, 0, nullptr, 0, "nobody listens");
}
BENCHMARK(BM_LogDroppedMessage);
