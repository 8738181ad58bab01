// The job queue with a fixed pool of 3 and of 10 threads: bursts of pushed
// jobs run to the last one (throughput, with the mean time from push to
// execution), and one job at a time from push until the pusher hears it ran
// (the wake-up latency of an idle pool).
#include "Util/EventLoop.h"
#include "Util/JobQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the jobs it runs and the time each waited since its push; the
// pusher sleeps until the count reaches its target.
struct JobQueueBenchTally {
    std::atomic<uint64_t> done{0};
    std::atomic<int64_t> waitedNs{0};
    std::atomic<uint64_t> target{0};
    std::mutex mtx;
    std::condition_variable cv;

    void ran(int64_t pushedAt) {
        waitedNs.fetch_add(nowNs() - pushedAt, std::memory_order_relaxed);
        if (done.fetch_add(1) + 1 == target) {
            std::lock_guard<std::mutex> lock(mtx);
            cv.notify_all();
        }
    }
    void expect(uint64_t total) {
        std::lock_guard<std::mutex> lock(mtx);
        target = total;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [this] { return done.load() >= target; });
    }
};

class JobQueueBenchWorker : public JobQueueWorker<JobQueueBenchWorker> {
public:
    explicit JobQueueBenchWorker(JobQueueBenchTally& tally) : _tally(tally) {}
    void handleJob(const json& job) { _tally.ran(job.get<int64_t>()); }
    void handleJob(QvcpRequest*) {}
    void handleJob(Request*) {}
    void handleJob(WebsocketRequest*) {}
    void handleJob(const Payload::DbFunction&) {}
    void handleJob(const Payload::Function&) {}

private:
    JobQueueBenchTally& _tally;
};

struct JobQueueBenchRig {
    explicit JobQueueBenchRig(uint32_t threads) : queue(&loop, threads, threads, threads) {
        queue.run([this] { return std::make_unique<JobQueueBenchWorker>(tally); });
    }
    EventLoop loop;
    JobQueueBenchTally tally;
    JobQueue<JobQueueBenchWorker> queue;
};

void BM_JobQueueBurst(benchmark::State& state) {
    JobQueueBenchRig rig(uint32_t(state.range(0)));
    const int64_t burst = state.range(1);
    uint64_t total = 0;
    for (auto _ : state) {
        total += uint64_t(burst);
        rig.tally.expect(total);
        for (int64_t i = 0; i < burst; i++) rig.queue.push(json(nowNs()));
        rig.tally.wait();
    }
    state.SetItemsProcessed(int64_t(total));
    state.counters["push_to_run_us"] =
        benchmark::Counter(double(rig.tally.waitedNs.load()) / 1e3 / double(total ? total : 1));
}
BENCHMARK(BM_JobQueueBurst)->Args({3, 1000})->Args({10, 1000})->UseRealTime();

void BM_JobQueueOneAtATime(benchmark::State& state) {
    JobQueueBenchRig rig(uint32_t(state.range(0)));
    uint64_t total = 0;
    for (auto _ : state) {
        rig.tally.expect(++total);
        rig.queue.push(json(nowNs()));
        rig.tally.wait();
    }
    state.SetItemsProcessed(int64_t(total));
}
BENCHMARK(BM_JobQueueOneAtATime)->Arg(3)->Arg(10)->UseRealTime();

}  // namespace
