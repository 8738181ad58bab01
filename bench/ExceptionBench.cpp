/*
 * Compares the cost of one throw and catch without tracing, with ExceptionTracer enabled, and with
 * it enabled but told to ignore the thrown type's namespace. One shared loop does the throwing for
 * all three.
 */
#include "Util/ExceptionTracer.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace benchIgnored {
// Sits in a named namespace so that its qualified name starts with the prefix given to ignore().
struct Routine : std::runtime_error {
    Routine() : std::runtime_error("routine") {}
};
}  // namespace benchIgnored

namespace {

template <typename E>
__attribute__((noinline)) void throwOne() {
    throw E();
}

template <typename E>
void throwAndCatch(benchmark::State& state) {
    for (auto _ : state) {
        try {
            throwOne<E>();
        } catch (const std::exception& e) {
            benchmark::DoNotOptimize(&e);
        }
    }
}

struct Plain : std::runtime_error {
    Plain() : std::runtime_error("plain") {}
};

// Tracing cannot be switched off again: these run in the order written, the
// untraced one first.
void BM_ThrowUntraced(benchmark::State& state) {
    throwAndCatch<Plain>(state);
}
BENCHMARK(BM_ThrowUntraced);

void BM_ThrowTraced(benchmark::State& state) {
    ExceptionTracer::enable();
    throwAndCatch<Plain>(state);
}
BENCHMARK(BM_ThrowTraced);

void BM_ThrowTracedIgnoredPrefix(benchmark::State& state) {
    // Enabled here too, so the result holds when a filter runs this benchmark alone.
    ExceptionTracer::enable();
    ExceptionTracer::ignore("benchIgnored::");
    throwAndCatch<benchIgnored::Routine>(state);
}
BENCHMARK(BM_ThrowTracedIgnoredPrefix);

}  // namespace
