#include "guards/OffLoopRun.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"

#include <mutex>
#include <thread>

struct OffLoopRun::Shared {
    std::function<void()> work;
    std::function<void()> last;
    std::mutex mutex;
    bool done = false;
    // The loop's wake-up; touched by the thread under the mutex while the
    // owner is alive, cleared by the owner's destructor.
    EventWatcherAsync* wake = nullptr;
};

OffLoopRun::OffLoopRun(EventLoop& loop, std::function<void()> work, std::function<void()> done,
                       std::function<void()> last)
    : shared(std::make_shared<Shared>()), done(std::move(done)) {
    shared->work = std::move(work);
    shared->last = std::move(last);
    wake.reset(loop.watchAsync([this] {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->done) return;
        }
        // Last: it may destroy this OffLoopRun.
        std::function<void()> next = std::move(this->done);
        this->done = nullptr;
        if (next) next();
    }));
    shared->wake = wake.get();
    // Detached: it holds the shared state, so the owner need not wait for
    // work under way.
    std::thread([s = shared] {
        s->work();
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->done = true;
            if (s->wake) s->wake->trigger();
        }
        if (s->last) s->last();
    }).detach();
}

OffLoopRun::~OffLoopRun() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->wake = nullptr;
    }
    // The thread no longer touches it.
    wake.reset();
}
