#include "Util/RegEx.h"

#include <benchmark/benchmark.h>

#include <string>

// Making a handle for a pattern already compiled: one lookup under the cache
// lock. At 8 threads this shows the lock's contention.
static void BM_RegExCacheHit(benchmark::State& state) {
    RegEx keep("^/api/v[0-9]+/(users|hosts)/([^/]+)$", RegEx::CASELESS);
    for (auto _ : state) {
        RegEx r("^/api/v[0-9]+/(users|hosts)/([^/]+)$", RegEx::CASELESS);
        benchmark::DoNotOptimize(&r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegExCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// Plain matches on per-thread match data: no lock, so throughput should grow
// with the thread count.
static void BM_RegExMatch(benchmark::State& state) {
    RegEx r("^/api/v[0-9]+/(users|hosts)/([^/]+)$", RegEx::CASELESS);
    const std::string subject = "/API/v2/hosts/web-17.example.test";
    for (auto _ : state) benchmark::DoNotOptimize(r.match(subject, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegExMatch)->Threads(1)->Threads(8)->UseRealTime();
