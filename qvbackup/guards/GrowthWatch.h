#pragma once

#include "guards/ToolWatch.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// The walk before a root backup (SparseFiles) sees a tree as it was: a file
// of hers made sparse afterwards (grown to 16 TiB once the tool runs) would
// be read whole, for hours. While root's tool (restic, borg) runs, the watch
// looks ten times a second at the files it holds open: where another
// account's (not root's, not the tools' account's) files it has held hold
// more holes than holeBudget, the tool's read of the file is ended, through
// a duplicate of its descriptor (pidfd_getfd; the open file, and so its
// offset, is shared): the offset is put beyond the largest size the file
// system allows, so the tool reads the end of the file there, now and
// however she grows it. The tool stores what it had read, and the file is
// named "<path> (sparse: grew while stored: stored in part)". A file read
// whole between two looks (at the tools' speed, about 50 MiB of holes) is
// not seen.
//
// Bounds per tick: maxFds of the tool's descriptors; per run maxFiles files
// remembered (beyond, a file counts for itself alone).
//
// Threads and ownership: as ToolWatch (the owner, the channel, uses it on
// the worker's loop thread and destroys it there at any time; the looking
// runs on a detached thread that shares only ToolWatch's State with it, which
// goes with the last of the two). Once stopped (or destroyed) the thread ends
// at its next look at the flag and touches the tool no more.
class GrowthWatch {
public:
    static constexpr size_t maxFds = 4096;
    static constexpr size_t maxFiles = 100000;
    // Tests only lower it (set it while no watch runs).
    static inline uint64_t holeBudget = uint64_t(1) << 30;
    // The files named in stop()'s lines, and what those take together (the
    // job's status is one packet); the rest counted in one more line.
    // Tests only lower maxNamed (set it while no watch runs).
    static inline size_t maxNamed = 1000;
    static constexpr size_t maxNamedBytes = 256 * 1024;

    // baseFd: the backup's base (names are given relative to it). toolsUid:
    // the tools' account, when it exists. lookedAt: when the walk before
    // the tool looked; a file unchanged since then did not grow, it lay
    // beyond what the walk could name ("<path> (sparse files beyond the
    // account's share: stored in part)"). Throws std::runtime_error when the
    // base cannot be kept. Any thread; as root.
    GrowthWatch(int baseFd, std::optional<uint32_t> toolsUid, unsigned long jobId,
                struct timespec lookedAt = {});
    ~GrowthWatch();
    GrowthWatch(const GrowthWatch&) = delete;
    GrowthWatch& operator=(const GrowthWatch&) = delete;

    // Watches the tool with this pid (not reaped yet). Once; a failure to
    // start is logged and leaves the tool unwatched. Owner's thread.
    void start(pid_t toolPid);
    // Stops watching; a line for each file whose read it ended, to the
    // bounds, then "... N more files (sparse: stored in part)". Owner's
    // thread.
    std::vector<std::string> stop();

    // Tests only: runs at the end of the constructor (the walk is done, the
    // tool has not started).
    static inline void (*_made)() = nullptr;

private:
    ToolWatch watch;
    std::optional<uint32_t> toolsUid;
    struct timespec lookedAt;
};
