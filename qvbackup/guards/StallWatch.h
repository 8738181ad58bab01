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
// descriptor's) and its owner, and ends the tool (SIGKILL), so that the
// channel tries again without that owner's entries (SparseFiles names them:
// her trees, her directories holding only hers, her files in others'),
// wherever they lie: a root-owned 1777 directory, another customer's shared
// one. A job so tries at most once per owner, whatever she creates.
//
// A file that answers, but slowly (her FUSE file giving a byte at a time, a
// FIFO fed a trickle), is progress and no stall; each part therefore has a
// share of the run's time for such reads: a tick in which a thread sits in
// the same call on the same file of hers as the tick before, having read
// less than slowRate a second meanwhile, is counted against the file's
// owner (root's own files, and the tools', against root's tree). An owner
// past her share is ended as a stall is, with its own reason. Reads at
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
    // Tests only: a mount table of the test's own in place of the kernel's
    // (set it while no watch runs).
    static inline std::string mountTable;

    struct Stall {
        // The file, relative to the base where it lies below it (escaped).
        std::string file;
        // The part that holds it; empty where none does (root's own tree).
        // Where the owner is unknown, what the retry leaves out.
        std::string part;
        // Why it is left out, as the job's result names it; empty: a stall
        // (leftOutWhy).
        std::string why;
        // The file's owner, where the watch could tell it (on a file
        // system an account other than root mounted, that account); root's or the
        // tools' account's files are root's own tree.
        std::optional<uint32_t> owner;
        // Where the file lies on a file system an account other than root
        // mounted: its mount point, relative to the base (as it is, not
        // escaped: it is what the tool is told to leave out); what goes in
        // place of the file, her daemon being able to give names without
        // end.
        std::string mount{};
    };

    // baseFd: the backup's base directory (names are given relative to it);
    // parts: the accounts' trees, relative to it; share: each part's time
    // of slow reads (shareOf). Throws std::runtime_error when the base cannot
    // be kept. toolsUid: the tools' account, whose files are root's. Any
    // thread; as root.
    StallWatch(int baseFd, unsigned long jobId, std::vector<std::string> parts,
               std::chrono::milliseconds share = maxShare, std::optional<uint32_t> toolsUid = std::nullopt);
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
    // An owner's share of a run that may take runTimeout seconds: the run's
    // time split between the owners (PreStartResult::owned) and root's own
    // tree, at most maxShare.
    static std::chrono::milliseconds shareOf(double runTimeout, size_t parts);
    // Stalls on files in root's own tree a job gets past, each file left
    // out; one more fails it.
    static constexpr size_t maxStalledFiles = 8;
    // Files left out alone so far: root's own, and others' met after their
    // owner's entries went.
    struct Counts {
        size_t roots = 0;
        size_t others = 0;
    };

    // What a root backup's run that the watch ended leaves out on its next
    // run, in found: the owner's entries (found.owned: what the checks found
    // in them goes with them) and the file, or the file alone where it is
    // root's own. The first time an owner is charged her entries go; a
    // file of hers met later (made after the walk, or beyond what it could
    // name) goes alone. Files alone are counted in stalls, root's and
    // others' apart (each up to maxStalledFiles); false, with error set,
    // where one more of root's own fails the job, or one more of others'
    // would make the runs unbounded. tool: its name for the error
    // ("Restic"). canList: the tool can read a list of entries (found.listed
    // is then set once such a file of hers stalls it, and her later ones
    // made after a run's look are never met; one met still, a listed entry
    // of another's she swapped in a directory she can write, counts among
    // the few). The channel's thread, which then runs the tool again with
    // found (listed: after EntryList's look).
    static bool leaveOut(const Stall& stall, PreStartResult& found, Counts& stalls, const char* tool,
                         unsigned long jobId, std::string& error, bool canList = false);
    // Root's own tree: root and the tools' account.
    static bool roots(uint32_t uid, std::optional<uint32_t> toolsUid) {
        return uid == 0 || (toolsUid && uid == *toolsUid);
    }

private:
    ToolWatch watch;
    std::vector<std::string> parts;
    std::chrono::milliseconds share;
    std::optional<uint32_t> toolsUid;
    std::optional<std::chrono::steady_clock::time_point> endedAt;
};
