#pragma once

#include "guards/PreStart.h"
#include "guards/ToolWatch.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A root backup's tool (restic, borg) can be held on a customer's file by
// whatever she puts there: a lease whose descriptor sits in a socket's queue
// (no process to end it through), a regular file swapped for a FIFO after the
// tool's lstat (restic opens without O_NONBLOCK), a FUSE file system that
// never answers, a lock. The watch does not ask what holds the tool; it sees
// that the tool makes no progress: four times a second it reads each of the
// tool's threads' system call (/proc/<pid>/task/<tid>/syscall) and what the
// thread has read (io); a thread that sits in the same call on a file (an
// open, a look-up, a read) without reading for stallTime has stalled. The
// watch
// names the file the call is on (its path from the tool's memory, or its
// descriptor's), finds the part of the job (an account's tree, see
// SparseFiles) that holds it, and ends the tool (SIGKILL), so that the
// channel tries again without that part. A job so tries at most once per
// part, whatever she creates.
//
// A file that answers, but slowly (her FUSE file giving a byte at a time, a
// FIFO fed a trickle), is progress and no stall; each part therefore has a
// share of the run's time for such reads: a tick in which a thread sits in
// the same call on the same file of hers as the tick before, having read
// less than slowRate a second meanwhile, is counted against her part. A
// part past its share is ended as a stall is, with its own reason. Reads at
// a disk's speed count nothing, so a large home of honest files is never
// cut however long it takes; what she can make costs her part at most its
// share, and the job at most one more run per part.
//
// Bounds per tick: maxTasks of the tool's threads, a path of 4,096 bytes.
//
// Threads and ownership: as ToolWatch (the owner, the channel, uses it on the
// worker's loop thread and destroys it there at any time; the looking runs on
// a detached thread that shares only ToolWatch's State with it, which goes
// with the last of the two). Once stopped (or destroyed) the thread ends at
// its next look at the flag and kills nothing.
class StallWatch {
public:
    static constexpr size_t maxTasks = 1024;
    // Tests only shorten it (set it while no watch runs).
    static inline std::chrono::milliseconds stallTime{10000};

    // Reading less than this (bytes a second) in one call is slow.
    static constexpr uint64_t slowRate = 256 * 1024;
    // Tests only shorten it (set it while no watch runs).
    static inline std::chrono::milliseconds maxShare{std::chrono::hours(24)};

    struct Stall {
        // The file, relative to the base where it lies below it (escaped).
        std::string file;
        // The part that holds it; empty where none does (root's own tree).
        std::string part;
        // Why it is left out, as the job's result names it; empty: a stall
        // (leftOutWhy).
        std::string why;
    };

    // baseFd: the backup's base directory (names are given relative to it);
    // parts: the accounts' trees, relative to it; share: each part's time
    // of slow reads (shareOf). Throws std::runtime_error when the base cannot
    // be kept. Any thread; as root.
    StallWatch(int baseFd, unsigned long jobId, std::vector<std::string> parts,
               std::chrono::milliseconds share = maxShare);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Watches the tool with this pid (not reaped yet). Once; a failure to
    // start is logged and leaves the tool unwatched. Owner's thread.
    void start(pid_t toolPid);
    // Stops watching; the stall for which it ended the tool, if it did.
    // Owner's thread.
    std::optional<Stall> stop();
    // The watch ended the tool endGrace ago and it has not gone: a tool
    // held in a read of her FUSE file system dies only once that answers,
    // so its owner goes on without its exit (and drops the exit when it
    // comes). Owner's thread, from a timer that looks four times a second.
    bool endedLongAgo();
    static constexpr std::chrono::seconds endGrace{2};

    // The part of parts that holds rel (the longest that does); "" for none.
    static std::string partOf(const std::vector<std::string>& parts, const std::string& rel);
    // Why a stall leaves out its part (or, where none holds it, the file):
    // "the tool made no progress on <file> for N s: not stored".
    static std::string leftOutWhy(const std::string& file, const std::string& part);
    // Why a part past its share is left out: "the tool read <file> too
    // slowly: the tree's share of the job's time (N s) is spent: not stored".
    static std::string pastShareWhy(const std::string& file, std::chrono::milliseconds share);
    // A part's share of a run that may take runTimeout seconds: the run's
    // time split between its parts and root's own tree, at most maxShare.
    static std::chrono::milliseconds shareOf(double runTimeout, size_t parts);
    // Stalls on files in root's own tree a job gets past, each file left
    // out; one more fails it.
    static constexpr size_t maxStalledFiles = 8;

    // What a root backup's run that the watch ended leaves out on its next
    // run, in found: her part whole (what the checks found in it goes with
    // it), or the file alone where root's own tree holds it. Counts the
    // latter in stalls; false, with error set, where one more such file
    // fails the job. tool: its name for the error ("Restic"). The channel's
    // thread, which then runs the tool again with found.
    static bool leaveOut(const Stall& stall, PreStartResult& found, size_t& stalls, const char* tool,
                         unsigned long jobId, std::string& error);

private:
    ToolWatch watch;
    std::vector<std::string> parts;
    std::chrono::milliseconds share;
    std::optional<std::chrono::steady_clock::time_point> endedAt;
};
