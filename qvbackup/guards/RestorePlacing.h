#pragma once

#include <functional>
#include <memory>
#include <string>

class EventLoop;
class OffLoopRun;
class RestoreStaging;

// The end of a staged root restore off the loop thread: the move into place
// and the removal of the staging directory (placeRestored), or after a
// failure the removal alone, run on an OffLoopRun, as an archive may hold
// millions of entries and the worker must answer other jobs meanwhile.
// then(ok, error) follows on the loop thread, once, unless the
// RestorePlacing is destroyed first; then may destroy the RestorePlacing.
//
// Threads: construction and destruction on the loop thread. The moving
// thread touches nothing but the shared state (the staging, the outcome);
// the job's record is told of the removal on the loop thread. Ownership:
// the RestorePlacing belongs to its channel on the loop thread, which
// destroys it there at any time (an aborted job, a worker shutting down);
// that stops the move at its next entry, and the detached thread removes
// the staging directory and reports nothing. The staging goes with the
// shared state's last holder: on the loop thread once then has been called,
// else on the moving thread, where nothing of it is left to remove (the
// next worker finds its record and nothing at its place). The loop outlives
// the RestorePlacing.
class RestorePlacing {
public:
    using Then = std::function<void(bool ok, const std::string& error)>;
    enum class Step {
        // The move into place, then the removal.
        Place,
        // A failed restore: its staged tree is removed, nothing is moved.
        Remove,
    };

    // Throws std::system_error when no thread can be started (the staging
    // is then removed on the loop thread).
    RestorePlacing(EventLoop& loop, std::unique_ptr<RestoreStaging>&& staging, Then then,
                   Step step = Step::Place);
    ~RestorePlacing();
    RestorePlacing(const RestorePlacing&) = delete;
    RestorePlacing& operator=(const RestorePlacing&) = delete;

private:
    struct Shared;

    std::shared_ptr<Shared> shared;
    std::unique_ptr<OffLoopRun> run;
};

// After the tool's success: a RestorePlacing for the staging, which it
// takes; without staging, then(true, "") at once and nullptr.
std::unique_ptr<RestorePlacing> placeRestoredOffLoop(EventLoop& loop,
                                                     std::unique_ptr<RestoreStaging>& staging,
                                                     RestorePlacing::Then then);
