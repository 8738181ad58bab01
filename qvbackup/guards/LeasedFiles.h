#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <utility>

// Files that another process holds under a lease (F_SETLEASE): a tool that
// opens one without O_NONBLOCK (restic) waits the kernel's lease-break time,
// 45 s by default, for each, and a customer can lease as many of her own
// files as she likes. The kernel's lock table names each leased file by
// device and inode; which process holds it now does not matter (the taker
// may have passed its descriptor on to a child and gone, and the table
// still shows the taker's pid): the walk of a backup's tree (SparseFiles)
// leaves out every file with such an id. A lease taken after the look is
// not seen (LeaseBreakWatch ends those).
//
// Any thread; as root.
struct LeasedFiles {
    // At most this many leases are looked at.
    static constexpr size_t maxLeases = 1000;

    // The device and inode of each leased file (at most maxLeases).
    static std::set<std::pair<dev_t, ino_t>> held();
};
