#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class OffLoopRun;

// What the checks before a tool's start found.
struct PreStartResult {
    // Why the tool must not start (the job's error); empty when it may.
    std::string refusal;
    // Files a backup leaves out, relative to its base, with why (as the
    // job's result names them).
    struct LeftOut {
        std::string path;
        std::string why;
        // A directory, left out with all below it.
        bool directory = false;
        // As the job's result names it: "<path> (<why>)".
        std::string line() const { return path + " (" + why + ")"; }
    };
    std::vector<LeftOut> leftOut;
    // Each account's tree that is a part of its own (relative to the base):
    // what a tool stalled in there leaves out.
    std::vector<std::string> parts;
    // Each account's entries (but root's and the tools' account's) by her
    // uid: her parts, her directories holding only hers and her files in
    // others' directories, wherever they lie: what a stall or slow read on
    // a file of hers leaves out. complete: all of hers below the paths is
    // named (her own files in a directory of hers that also holds others'
    // entries, and more than the bounds take, are not).
    struct Owned {
        std::vector<LeftOut> entries;
        bool complete = true;
        // Left out already (by a stall of hers).
        bool out = false;
    };
    std::map<uint32_t, Owned> owned;
    // When the walk looked (the coarse real-time clock, as files' times);
    // zero: no walk.
    struct timespec lookedAt {};
};

// One check before a tool starts: adds what it finds, or throws a
// std::exception whose text refuses the start. It runs on a thread of its
// own, so it holds copies of all it needs and touches nothing of the job.
using PreStartCheck = std::function<void(PreStartResult&)>;

// Runs a job's checks before its tool starts off the loop thread: they walk
// whole stores and read other processes' descriptors, and the worker must
// answer other jobs meanwhile. One thread per start, started before anything
// switches the loop thread's user (a thread starts with its creator's ids),
// so the checks run as root. then(result) follows on the loop thread, once,
// unless the PreStart is destroyed first; then it may destroy the PreStart.
//
// Threads: construction and destruction on the loop thread; the checks run
// on an OffLoopRun and touch nothing but their own copies and the result.
// Ownership: the PreStart belongs to its channel on the loop thread, which
// destroys it there at any time (a cancelled job, a worker shutting down);
// the checks and the result are held by the PreStart and the check thread
// together and go with the last of them, so destroying the PreStart never
// waits for a check: the detached thread ends after its check, drops the
// result and starts nothing.
class PreStart {
public:
    using Then = std::function<void(PreStartResult)>;

    // Throws std::system_error when no thread can be started.
    PreStart(EventLoop& loop, std::vector<PreStartCheck> checks, Then then);
    ~PreStart();
    PreStart(const PreStart&) = delete;
    PreStart& operator=(const PreStart&) = delete;

    // Tests only: run on each check thread before its checks and as its
    // last step (set them while no check thread runs). Plain pointers: a
    // thread still checking at the process's exit reads no destroyed object.
    static inline void (*testBefore)() = nullptr;
    static inline void (*testAfter)() = nullptr;

private:
    struct Shared;

    std::shared_ptr<Shared> shared;
    std::unique_ptr<OffLoopRun> run;
};
