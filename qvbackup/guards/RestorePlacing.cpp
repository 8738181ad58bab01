#include "guards/RestorePlacing.h"

#include "Util/Log.h"
#include "guards/OffLoopRun.h"
#include "guards/RestoreStaging.h"

#include <exception>

struct RestorePlacing::Shared {
    // The moving thread uses it until the hand-over; the loop thread takes
    // it then.
    std::unique_ptr<RestoreStaging> staging;
    bool ok = false;
    std::string error;
};

namespace {

void place(RestoreStaging& staging, RestorePlacing::Step step, bool& ok, std::string& error) {
    ok = true;
    if (step == RestorePlacing::Step::Place) {
        try {
            staging.moveIntoPlace();
        } catch (const std::exception& e) {
            error = e.what();
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
            ok = false;
        }
    }
    // A clean-up that cannot finish fails the job; the record keeps the
    // directory for the next worker.
    std::string cleanup;
    if (!staging.removeTree(cleanup)) {
        // After a failure the job's own error stands.
        QV_LOG_NOPOS(step == RestorePlacing::Step::Place ? Log::ERR : Log::WARNING, Log::Category::Default,
                     cleanup);
        if (ok) error = cleanup;
        ok = false;
    }
}

}  // namespace

RestorePlacing::RestorePlacing(EventLoop& loop, std::unique_ptr<RestoreStaging>&& staging, Then then,
                               Step step)
    : shared(std::make_shared<Shared>()) {
    staging->leaveWorkDir();
    shared->staging = std::move(staging);
    auto work = [s = shared, step] { place(*s->staging, step, s->ok, s->error); };
    // then may destroy this RestorePlacing, and the run with it: it holds
    // what it needs itself.
    auto done = [s = shared, then = std::move(then)] {
        std::unique_ptr<RestoreStaging> placed = std::move(s->staging);
        placed->recordRemoved();
        placed.reset();
        then(s->ok, s->error);
    };
    run = std::make_unique<OffLoopRun>(loop, std::move(work), std::move(done));
}

RestorePlacing::~RestorePlacing() {
    // Only the loop thread takes the staging away; the flag is atomic.
    if (shared->staging) shared->staging->stopMove();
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
