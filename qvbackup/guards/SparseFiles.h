#pragma once

#include "guards/PreStart.h"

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
// Holes spread over more files than can be named one by one are bounded by
// directory: each of her files counts for her "top directory", the highest
// of the unbroken chain of her own directories above it (below the base,
// from the backup path down; none where the file's directory is not hers).
// Where what remains of hers after her largest files is still beyond the
// budget, her top directories holding most of the rest are left out whole.
// Only a directory she owns, reached without a link, is ever left out: never
// root's or another account's, so their own trees stay. Everything below a
// left-out directory of hers goes with it, another account's entries too:
// such an entry is there only at her leave (she may remove or rename any
// entry of her directory). The base itself is never left out; a backup path
// of hers may be. Per owner at most maxTopDirsPerOwner top directories are
// summed (the walk keeps no record per file beyond her largest ones): a new
// one beyond it puts the smallest sum so far into an unknown share, which
// cannot be left out, so holes spread over more of her top directories than
// that (her directories in a shared /tmp) may still be read.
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
    // The names of directories still to walk (a wide tree of long names
    // holds many); beyond it the walk stops as at maxEntries.
    static constexpr size_t maxPendingBytes = 256u << 20;
    // The largest-holed files remembered per owner: at most this many of
    // hers are left out.
    static constexpr size_t maxPerOwner = 1000;
    // The room the left-out paths take on the tool's command line, shared
    // equally by the owners whose files are left out.
    static constexpr size_t maxPathBytes = 512 * 1024;
    // Her top directories left out at most.
    static constexpr size_t maxDirsPerOwner = 100;
    // Her top directories whose holes are summed.
    static constexpr size_t maxTopDirsPerOwner = 1000;

    // Tests only pass other values.
    struct Limits {
        uint64_t holeBudget = SparseFiles::holeBudget;
        size_t maxEntries = SparseFiles::maxEntries;
        size_t maxPendingBytes = SparseFiles::maxPendingBytes;
        size_t maxPerOwner = SparseFiles::maxPerOwner;
        size_t maxPathBytes = SparseFiles::maxPathBytes;
        size_t maxDirsPerOwner = SparseFiles::maxDirsPerOwner;
        size_t maxTopDirsPerOwner = SparseFiles::maxTopDirsPerOwner;
    };

    // What to leave out, as paths relative to base, each list sorted; no
    // file lies below a left-out directory.
    struct Found {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        bool empty() const { return files.empty() && dirs.empty(); }
    };

    // What to leave out below base's paths (relative to base, or "." for
    // all). base is absolute. toolsUid: the tools' account, when it exists.
    // Never throws for what it finds: what it cannot reach is not left out
    // (the tool reports it).
    static Found below(const std::string& base, const std::list<std::string>& paths,
                       std::optional<uint32_t> toolsUid);
    static Found below(const std::string& base, const std::list<std::string>& paths,
                       std::optional<uint32_t> toolsUid, const Limits& limits);

    // A check before a backup's start: each such file is left out,
    // "sparse: not stored", each directory "sparse files beyond the
    // account's share: not stored".
    static PreStartCheck preStartCheck(std::string base, std::list<std::string> paths,
                                       std::optional<uint32_t> toolsUid);
};
