#pragma once

#include "guards/PreStart.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
// directory: after her largest files, the lowest of her directories that
// bring her within her share are left out (at most maxDirsPerOwner), each
// one whose whole subtree is hers: never one that holds root's or another
// account's entry (or is the base), so only her own files go. Per owner
// at most maxDirsSummedPerOwner directories are remembered (those with the
// most holes), so holes spread wider than that may still be read.
//
// The same walk finds the files other processes hold under a lease by
// device and inode (whoever holds them now: the taker may have passed its
// descriptor on and gone), which restic would wait for.
//
// One walk (TreeWalk) by descriptors below the base, which is reached
// through the trusted walk: it follows no link and opens no file, FIFO or
// device, walks paths of any length, and holds a few MiB whatever the tree.
// At its bounds the subtree it did not walk is left out and named. A file
// made sparse after the walk is not seen.
//
// A file system an account other than root mounted (her FUSE mount, in her
// home or on a file of hers in a shared directory) is never looked at, nor
// entered: its mount point is left out and named (UserMounts). A base that
// lies in one is refused.
//
// Each account's tree in root's directories (her home in /home: a
// directory of hers whose parent is root's or the tools') is a part of its
// own: walked alone with bounds of its own, so what she makes there can
// leave out only her tree. A part that reaches a bound of the walk is left
// out whole, named with the bound; where her holes are beyond what the
// named files and directories can bring within her share, her parts that
// hold them are left out whole.
//
// Any thread; as root.
struct SparseFiles {
    // Holes per owner that a backup reads.
    static constexpr uint64_t holeBudget = uint64_t(1) << 30;
    // Entries looked at in one walk; beyond it what is not walked is left
    // out.
    static constexpr size_t maxEntries = 10'000'000;
    // Directories deep; a deeper subtree is left out.
    static constexpr size_t maxDepth = 2048;
    // Subtrees left out at the walk's bounds; beyond it the walk stops as at
    // maxEntries.
    static constexpr size_t maxCuts = 100;
    // The largest-holed files remembered per owner: at most this many of
    // hers are left out.
    static constexpr size_t maxPerOwner = 1000;
    // The room the left-out paths take on the tool's command line, shared
    // equally by the owners whose files are left out.
    static constexpr size_t maxPathBytes = 512 * 1024;
    // Her directories left out at most.
    static constexpr size_t maxDirsPerOwner = 100;
    // Her directories whose holes are remembered.
    static constexpr size_t maxDirsSummedPerOwner = 1000;
    // The bytes of paths of her entries outside her parts named per owner
    // (what a stall of hers leaves out); holes beyond her share that lie
    // there take at most her share of maxPathBytes of them.
    static constexpr size_t maxOutsideBytes = 64 * 1024;

    // Tests only: called with her tree's path once the walk has looked at
    // it and before it opens it.
    static inline void (*partLooked)(const std::string& rel) = nullptr;

    // Tests only pass other values.
    struct Limits {
        uint64_t holeBudget = SparseFiles::holeBudget;
        size_t maxEntries = SparseFiles::maxEntries;
        size_t maxDepth = SparseFiles::maxDepth;
        size_t maxCuts = SparseFiles::maxCuts;
        size_t maxPerOwner = SparseFiles::maxPerOwner;
        size_t maxPathBytes = SparseFiles::maxPathBytes;
        size_t maxDirsPerOwner = SparseFiles::maxDirsPerOwner;
        size_t maxDirsSummedPerOwner = SparseFiles::maxDirsSummedPerOwner;
        size_t maxOutsideBytes = SparseFiles::maxOutsideBytes;
    };

    // Files by device and inode (leased ones).
    using FileIds = std::set<std::pair<dev_t, ino_t>>;

    // What to leave out, as paths relative to base, each list sorted; no
    // file lies below a left-out directory of dirs.
    struct Found {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        // Files of ids (leased).
        std::vector<std::string> leased;
        // Subtrees not walked, with why.
        std::vector<std::pair<std::string, std::string>> cut;
        // Each account's tree in root's directories (a part), walked alone.
        std::vector<std::string> parts;
        // Mount points of file systems an account other than root mounted,
        // with that account: neither looked at nor walked.
        std::vector<std::pair<std::string, uid_t>> mounted;
        // Each account's entries by uid (her parts, her directories holding
        // only hers and her files in others' directories, wherever they
        // lie), and whether they are all of hers.
        struct Owned {
            std::vector<std::pair<std::string, bool>> entries;  // path, directory
            bool complete = true;
        };
        std::map<uint32_t, Owned> owned;
        // Parts whose owner's holes are beyond what her bounds can name
        // (working list; they end up in dirs).
        std::vector<std::string> partsOut;
        // The most bytes the walk's structures held at once.
        size_t walkBytes = 0;
        bool empty() const {
            return files.empty() && dirs.empty() && leased.empty() && cut.empty() && mounted.empty();
        }
    };

    // What to leave out below base's paths (relative to base, or "." for
    // all). base is absolute. toolsUid: the tools' account, when it exists.
    // Never throws for what it finds: what it cannot reach is not left out
    // (the tool reports it).
    static Found below(const std::string& base, const std::list<std::string>& paths,
                       std::optional<uint32_t> toolsUid);
    static Found below(const std::string& base, const std::list<std::string>& paths,
                       std::optional<uint32_t> toolsUid, const Limits& limits, const FileIds& ids = {});

    // A check before a backup's start: each such file is left out,
    // "sparse: not stored", each directory "sparse files beyond the
    // account's share: not stored", each subtree not walked "not looked at
    // (<why>): not stored", each mount point of a file system an account
    // mounted "a file system mounted by uid N: not stored" (as a directory,
    // a mount on a file too); with leases, each file another process holds
    // under a lease (LeasedFiles), "held by another process: not stored".
    static PreStartCheck preStartCheck(std::string base, std::list<std::string> paths,
                                       std::optional<uint32_t> toolsUid, bool leases = false);
};
