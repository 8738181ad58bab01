#pragma once

#include "guards/PreStart.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

// The exact entries a root backup's tool reads once an account's files
// that no walk named have held it: a file she makes in a directory she can
// write to (a root-owned 1777 one, another account's group-shared one)
// after the tool's look is otherwise met by the tool on each run, one run
// per file. So no directory that an account other than its owner can write
// to is given to the tool to recurse: where one lies below a backup path,
// the path is taken apart down to it and its entries, as they stand now,
// are given one by one. A directory is given whole only where nothing below
// it can gain an entry from another account than its owner, and nothing
// below it is of an account left out (found.owned's out): write bits for
// group or others mark a shared directory, an ACL entry that grants write
// to anyone else among them (its mask is the group bits). Entries of the
// accounts left out are not given, and named with the account's reason
// where no line names them yet (one line for a directory holding only
// hers). Where she swapped a listed entry of another's for hers after the
// look all the same (found.swapped), the outermost directory without the
// sticky bit that others can write to on its way goes whole (a backup path
// through one, the path), as every such one does once found.unstickyOut.
//
// One walk (TreeWalk) by descriptors below the base, as SparseFiles walks:
// it follows no link, opens no file, and enters no file system an account
// other than root mounted (those are left out already). Its subtrees cut at
// the walk's bounds, and those whose names would take more than
// maxListBytes, are left out and named.
//
// Any thread; as root.
struct EntryList {
    // The names the list may hold at once.
    static constexpr size_t maxListBytes = 64 * 1024 * 1024;
    // Each account other than root's and the tool's lists at most this
    // part of them.
    static constexpr size_t ownerShares = 8;

    // Fills found.listing for the backup paths (relative to base, "." for
    // all), adding to found.leftOut what it leaves out. Throws nothing for
    // what it finds; an unreachable base sets found.refusal (the job fails
    // with it rather than store nothing).
    static void fill(const std::string& base, const std::list<std::string>& paths,
                     std::optional<uint32_t> toolsUid, PreStartResult& found, size_t maxBytes = maxListBytes);

    // A check that fills a copy of found before the tool's next run.
    static PreStartCheck check(std::string base, std::list<std::string> paths,
                               std::optional<uint32_t> toolsUid, PreStartResult found);
};
