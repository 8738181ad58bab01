#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::vector<EventWatcherTimer*> addTimers(EventLoop& loop, int n) {
    std::vector<EventWatcherTimer*> timers;
    timers.reserve(n);
    for (int i = 0; i < n; ++i) timers.push_back(loop.watchTimer(3600 + i, [](int) {}));
    return timers;
}

// A loop thread that runs until told to stop; the loop is built on it.
class LoopThread {
public:
    template <class Setup>
    explicit LoopThread(Setup setup) {
        std::atomic<bool> ready{false};
        _thread = std::thread([&] {
            EventLoop loop;
            _loop = &loop;
            setup(loop);
            ready = true;
            while (!_stop) loop.run();
            // The stopping thread may still be calling wakeup().
            while (!_released) std::this_thread::yield();
        });
        while (!ready) std::this_thread::yield();
    }
    ~LoopThread() {
        _stop = true;
        _loop->wakeup();
        _released = true;
        _thread.join();
    }
    EventLoop& loop() { return *_loop; }

private:
    std::atomic<bool> _stop{false};
    std::atomic<bool> _released{false};
    EventLoop* _loop = nullptr;
    std::thread _thread;
};

}  // namespace

// Adding and deleting one started timer while N others exist (the watcher
// list is searched linearly on removal).
static void BM_EventLoopAddRemoveOneAmongN(benchmark::State& state) {
    EventLoop loop;
    addTimers(loop, static_cast<int>(state.range(0)));
    for (auto _ : state) delete loop.watchTimer(1, [](int) {});
}
BENCHMARK(BM_EventLoopAddRemoveOneAmongN)->Arg(1000)->Arg(10000);

// Adding N started timers, then deleting them oldest first.
static void BM_EventLoopAddRemoveN(benchmark::State& state) {
    EventLoop loop;
    for (auto _ : state) {
        for (EventWatcherTimer* t : addTimers(loop, static_cast<int>(state.range(0)))) delete t;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EventLoopAddRemoveN)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A timer armed from another thread, then wakeup(): time until its callback
// has run on the sleeping loop thread.
static void BM_EventLoopCrossThreadTimerWakeup(benchmark::State& state) {
    std::atomic<bool> fired{false};
    EventWatcherTimer* timer = nullptr;
    LoopThread thread([&](EventLoop& loop) {
        timer = loop.watchTimer(
            3600, [&](int) { fired.store(true, std::memory_order_release); }, false, false);
    });
    for (auto _ : state) {
        fired = false;
        timer->set(0);
        thread.loop().wakeup();
        while (!fired.load(std::memory_order_acquire)) {
        }
    }
}
BENCHMARK(BM_EventLoopCrossThreadTimerWakeup)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An async watcher triggered from another thread: time until its callback ran.
static void BM_EventLoopCrossThreadAsync(benchmark::State& state) {
    std::atomic<bool> fired{false};
    EventWatcherAsync* async = nullptr;
    LoopThread thread([&](EventLoop& loop) {
        async = loop.watchAsync([&] { fired.store(true, std::memory_order_release); });
    });
    for (auto _ : state) {
        fired = false;
        async->trigger();
        while (!fired.load(std::memory_order_acquire)) {
        }
    }
}
BENCHMARK(BM_EventLoopCrossThreadAsync)->UseRealTime()->Unit(benchmark::kMicrosecond);
