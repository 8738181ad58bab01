#pragma once

#include "Util/WatcherPtr.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class EventLoop;
class EventWatcherTimer;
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
    // Whether a backup path (relative to the base) lies at or below what is
    // left out: the tool is not given it, as it would look at it first.
    bool leavesOut(const std::string& path) const;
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
        // Left out already (by a stall of hers), and why.
        bool out = false;
        std::string why;
    };
    std::map<uint32_t, Owned> owned;
    // Files of owners left out stalled the tool where the walk had not
    // named them (made after it, say): each run from then on gives the tool
    // no directory that another account than its owner can write to, but
    // its entries as they stood at that run's look (listing), so a file
    // made after the look is never opened.
    bool listed = false;
    // The paths (relative to the base) the tool reads where listed.
    std::vector<std::string> listing;
    // Listed files that held the tool all the same (another's, swapped for
    // hers after the look), with why: the directory without the sticky bit
    // that others can write to holding each goes whole; unstickyOut: all
    // such directories do.
    std::vector<LeftOut> swapped;
    bool unstickyOut = false;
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
// The checks run under a watch as the tool does: they count their progress
// (step(), each entry a walk looks at), and where none comes for stallTime
// while they are in an account's tree (at()), they run again from the
// start without that tree (skips(); once per tree, at most maxSkipped), so
// her tree costs only her part. Where none comes elsewhere, or they take
// longer than the time bound the tool would have, the job stops waiting:
// then() gets the refusal "The checks before the tool's start made no
// progress for N s" (or "... did not end within N s"). A
// check held in a file system that never answers (a request her FUSE daemon
// took holds the thread past any signal) is left behind on its thread,
// which ends whenever that answers and starts nothing.
//
// Ownership: the PreStart belongs to its channel on the loop thread, which
// destroys it there at any time (a cancelled job, a worker shutting down);
// the checks and the result are held by the PreStart and the check thread
// together and go with the last of them, so destroying the PreStart never
// waits for a check: the detached thread ends after its check, drops the
// result and starts nothing.
class PreStart {
public:
    using Then = std::function<void(PreStartResult)>;

    // timeLimit: seconds the checks may take in all (the tool's time-out).
    // what: the checks as the refusals and the log name them (checks after
    // a tool run the same way). account: the customer whose files the
    // checks look at (her own job), charged with their threads: while
    // maxPerAccount of hers still run (held by a file system of hers that
    // never answers, long after their jobs failed), hers start no more and
    // then() gets the refusal at the watch's first look. Throws
    // std::system_error when no thread can be started.
    PreStart(EventLoop& loop, std::vector<PreStartCheck> checks, Then then, double timeLimit = 14400.0,
             std::string what = "The checks before the tool's start",
             std::optional<uint32_t> account = std::nullopt);
    ~PreStart();
    PreStart(const PreStart&) = delete;
    PreStart& operator=(const PreStart&) = delete;

    // A check's progress: one more entry looked at. Any thread; counts only
    // on a check thread.
    static void step();
    // Where a check is now (an account's tree, relative to the base; empty:
    // elsewhere), and whose tree it is. A thread another account's job
    // (root's) leaves held there counts in that owner's share, as a thread
    // of her own would, until it ends. Any thread, as step.
    static void at(const std::string& where, std::optional<uint32_t> owner = std::nullopt);
    // Whether the check on this thread leaves out that account's tree (one
    // a run before made no progress in). Any thread.
    static bool skips(const std::string& tree);
    // Whether the check on this thread, run for another account than owner,
    // finds owner's share of check threads full (held in her files): it
    // leaves her trees out rather than be held there too. Any thread.
    static bool ownerShareFull(uint32_t owner);
    // Trees left out so at most; one more stall fails the job.
    static constexpr size_t maxSkipped = 64;
    // Tests only shorten it (set it while no check runs).
    static inline std::chrono::milliseconds stallTime{10000};
    // Check threads of one account's that may run at once, held ones too
    // (another account's held in her tree among them).
    // Tests only lower it (set it while no check runs).
    static inline size_t maxPerAccount = 8;
    // That account's check threads running now. Any thread.
    static size_t running(uint32_t account);

    // Tests only: run on each check thread before its checks and as its
    // last step (set them while no check thread runs). Plain pointers: a
    // thread still checking at the process's exit reads no destroyed object.
    static inline void (*testBefore)() = nullptr;
    static inline void (*testAfter)() = nullptr;

private:
    struct Shared;
    // Runs the checks on a thread of their own.
    void begin();
    void look();
    // The check thread, left behind held in an account's tree, counts in
    // that account's share until it ends (not where it counts there already).
    void charge();

    EventLoop& loop;
    std::vector<PreStartCheck> checks;
    std::vector<std::string> skipped;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<OffLoopRun> run;
    Then then;
    WatcherPtr<EventWatcherTimer> watch;
    std::chrono::steady_clock::time_point started, lastStep;
    uint64_t lastSteps = 0;
    double timeLimit;
    std::string what;
    std::optional<uint32_t> account;
    // Refused before any thread started: given at the first look.
    std::string refusedAtStart;
};
