#include "guards/PreStart.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"

#include <exception>
#include <mutex>
#include <thread>

struct PreStart::Shared {
    std::mutex mutex;
    std::vector<PreStartCheck> checks;
    PreStartResult result;
    bool done = false;
    // The loop's wake-up; touched by the thread under the mutex while the
    // owner is alive, cleared by the owner's destructor.
    EventWatcherAsync* wake = nullptr;
};

void PreStart::run(Shared& s) {
    if (testBefore) testBefore();
    PreStartResult result;
    try {
        for (const PreStartCheck& check : s.checks) check(result);
    } catch (const std::exception& e) {
        result = PreStartResult{};
        result.refusal = e.what();
    } catch (...) {
        result = PreStartResult{};
        result.refusal = "Unknown error while checking before the start";
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.result = std::move(result);
        s.done = true;
        if (s.wake) s.wake->trigger();
    }
    if (testAfter) testAfter();
}

PreStart::PreStart(EventLoop& loop, std::vector<PreStartCheck> checks, Then then)
    : shared(std::make_shared<Shared>()), then(std::move(then)) {
    shared->checks = std::move(checks);
    wake.reset(loop.watchAsync([this] {
        PreStartResult result;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->done) return;
            result = std::move(shared->result);
        }
        // Last: it may destroy this PreStart.
        Then next = std::move(this->then);
        this->then = nullptr;
        if (next) next(std::move(result));
    }));
    shared->wake = wake.get();
    // Detached: it holds the shared state, so the owner need not wait for a
    // check under way.
    std::thread([state = shared] { run(*state); }).detach();
}

PreStart::~PreStart() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->wake = nullptr;
    }
    // The thread no longer touches it.
    wake.reset();
}
