#include "guards/RestorePlacing.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/Log.h"
#include "guards/RestoreStaging.h"

#include <exception>
#include <mutex>
#include <thread>

struct RestorePlacing::Shared {
    std::mutex mutex;
    std::unique_ptr<RestoreStaging> staging;
    bool ok = false;
    std::string error;
    bool done = false;
    // The loop's wake-up; touched by the thread under the mutex while the
    // owner is alive, cleared by the owner's destructor.
    EventWatcherAsync* wake = nullptr;
};

void RestorePlacing::run(Shared& s) {
    // Nobody else touches the staging until done is set.
    RestoreStaging& staging = *s.staging;
    bool ok = true;
    std::string error;
    try {
        staging.moveIntoPlace();
    } catch (const std::exception& e) {
        error = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        ok = false;
    }
    // A clean-up that cannot finish fails the job; the record keeps the
    // directory for the next worker.
    std::string cleanup;
    if (!staging.removeTree(cleanup)) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, cleanup);
        if (ok) error = cleanup;
        ok = false;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ok = ok;
    s.error = std::move(error);
    s.done = true;
    if (s.wake) s.wake->trigger();
}

RestorePlacing::RestorePlacing(EventLoop& loop, std::unique_ptr<RestoreStaging>&& staging, Then then)
    : shared(std::make_shared<Shared>()), then(std::move(then)) {
    staging->leaveWorkDir();
    shared->staging = std::move(staging);
    wake.reset(loop.watchAsync([this] {
        std::unique_ptr<RestoreStaging> placed;
        bool ok = false;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->done) return;
            placed = std::move(shared->staging);
            ok = shared->ok;
            error = std::move(shared->error);
        }
        if (placed) placed->recordRemoved();
        placed.reset();
        // Last: it may destroy this RestorePlacing.
        Then next = std::move(this->then);
        this->then = nullptr;
        if (next) next(ok, error);
    }));
    shared->wake = wake.get();
    // Detached: it holds the shared state, so the owner need not wait for a
    // move under way.
    std::thread([state = shared] { run(*state); }).detach();
}

RestorePlacing::~RestorePlacing() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->wake = nullptr;
        if (shared->staging) shared->staging->stopMove();
    }
    // The thread no longer touches it.
    wake.reset();
}

std::unique_ptr<RestorePlacing> placeRestoredOffLoop(EventLoop& loop,
                                                     std::unique_ptr<RestoreStaging>& staging,
                                                     RestorePlacing::Then then) {
    if (!staging) {
        then(true, std::string());
        return nullptr;
    }
    return std::make_unique<RestorePlacing>(loop, std::move(staging), std::move(then));
}
