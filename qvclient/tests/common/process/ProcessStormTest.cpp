// Many threads start children at once while others log without pause: a
// child forked while another thread holds the allocator's or the log's lock
// must still reach its exec, and every end must come back.

#include "common/process/Process.h"

#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "Util/LogChannel.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_PROCESS_STORM_TSAN 1
#endif
#endif

namespace {

class ProcessStormLogChannel : public LogChannel {
public:
    ProcessStormLogChannel() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t, const char*, unsigned, const std::string& msg) override { bytes += msg.size(); }
    size_t bytes = 0;
};

// The children's ends reach the loop thread only. ThreadSanitizer's runtime
// (clang 14) can deadlock a fork against a SIGCHLD handler that it runs in a
// waiting thread caught inside its own allocator.
void leaveChildEndsToTheLoop() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
}

TEST(ProcessStormTest, EightThreadsStartingChildrenWhileFourLogAllComplete) {
#if defined(QV_TEST_ASAN) || defined(QV_PROCESS_STORM_TSAN) || defined(__SANITIZE_THREAD__)
    int kPerThread = 60;
#else
    int kPerThread = 500;
#endif
    // Hosts where a fork costs tens of milliseconds may ask for fewer.
    if (const char* n = getenv("QV_PROCESS_STORM_PER_THREAD")) kPerThread = std::max(1, atoi(n));
    constexpr int kStarters = 8;
    constexpr int kLoggers = 4;
    constexpr size_t kInFlightPerThread = 8;

    ProcessStormLogChannel channel;
    EventLoop loop;
    std::mutex mtx;
    std::condition_variable cv;
    // Started processes; the loop thread destroys those that completed.
    std::vector<std::unique_ptr<Process>> live;
    std::vector<size_t> inFlight(kStarters, 0);
    std::vector<int> owner;
    std::atomic<int> startersDone{0};
    std::atomic<bool> stopLogging{false};
    std::atomic<int> failures{0};
    int completed = 0;
    int badOutcomes = 0;

    std::vector<std::thread> loggers;
    for (int i = 0; i < kLoggers; ++i)
        loggers.emplace_back([&, i] {
            leaveChildEndsToTheLoop();
            while (!stopLogging) QV_LOG(Log::INFO, Log::Category::Default, "logger %d keeps the log busy", i);
        });
    std::vector<std::thread> starters;
    for (int t = 0; t < kStarters; ++t)
        starters.emplace_back([&, t] {
            leaveChildEndsToTheLoop();
            for (int i = 0; i < kPerThread; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mtx);
                    cv.wait(lock, [&] { return inFlight[t] < kInFlightPerThread; });
                }
                auto p = std::make_unique<Process>(loop);
                try {
                    p->exec("true", {}, 60, {}, "", {}, i % 2 ? std::optional<int>(1) : std::nullopt);
                    p->startWatchers();
                } catch (const std::exception&) {
                    ++failures;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mtx);
                    live.push_back(std::move(p));
                    owner.push_back(t);
                    ++inFlight[t];
                }
                // It may have completed before it was listed.
                loop.wakeup();
            }
            ++startersDone;
            loop.wakeup();
        });

    const int total = kStarters * kPerThread;
    for (;;) {
        loop.run();
        std::vector<std::unique_ptr<Process>> finished;
        {
            std::lock_guard<std::mutex> lock(mtx);
            for (size_t i = 0; i < live.size();) {
                if (live[i]->isRunning()) {
                    ++i;
                    continue;
                }
                --inFlight[owner[i]];
                finished.push_back(std::move(live[i]));
                live[i] = std::move(live.back());
                live.pop_back();
                owner[i] = owner.back();
                owner.pop_back();
            }
        }
        cv.notify_all();
        for (auto& p : finished) {
            ++completed;
            if (p->exitCode() != 0 || !p->stderrData().empty()) ++badOutcomes;
        }
        finished.clear();
        std::lock_guard<std::mutex> lock(mtx);
        if (startersDone == kStarters && live.empty()) break;
    }
    for (auto& t : starters) t.join();
    stopLogging = true;
    for (auto& t : loggers) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(completed, total);
    EXPECT_EQ(badOutcomes, 0);
    EXPECT_GT(channel.bytes, 0u);
}

}  // namespace
