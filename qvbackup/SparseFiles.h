#pragma once

#include "PreStart.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

// Sparse files of other accounts in a root backup: their holes cost their
// owner nothing against her quota, but restic and borg read them as data
// (about 20-27 minutes per TiB), so a few TiB of holes would hold a root job,
// and every tree in it, until its time-out. Each owner (not root, not the
// tools' account) may have holes up to a budget read; beyond it her files
// with the largest holes are left out, largest first, until what remains of
// hers is within it. An ordinary sparse file (a small database, a partly
// written download) is still stored.
//
// The walk reaches everything by descriptors below the base, which is
// reached through the trusted walk: it follows no link and opens no file,
// FIFO or device (it only looks at them). A file made sparse after the walk
// is not seen.
//
// Any thread; as root.
struct SparseFiles {
    // Holes per owner that a backup reads.
    static constexpr uint64_t holeBudget = uint64_t(1) << 30;
    // Entries looked at in one walk; beyond it the walk stops (logged once)
    // and the backup goes on.
    static constexpr size_t maxEntries = 10'000'000;
    // The largest-holed files remembered per owner: at most this many of
    // hers are left out.
    static constexpr size_t maxPerOwner = 1000;
    // The room the left-out paths take on the tool's command line, shared
    // equally by the owners whose files are left out.
    static constexpr size_t maxPathBytes = 512 * 1024;

    // The files to leave out below base's paths (relative to base, or "."
    // for all), each as a path relative to base, sorted. base is absolute.
    // toolsUid: the tools' account, when it exists. Never throws for what it
    // finds: what it cannot reach is not left out (the tool reports it).
    static std::vector<std::string> below(const std::string& base, const std::list<std::string>& paths,
                                          std::optional<uint32_t> toolsUid);

    // A check before a backup's start: each such file is left out,
    // "sparse: not stored".
    static PreStartCheck preStartCheck(std::string base, std::list<std::string> paths,
                                       std::optional<uint32_t> toolsUid);
};
