#pragma once

#include "guards/PreStart.h"

#include <list>
#include <string>
#include <vector>

// Files that another process holds under a lease (F_SETLEASE): a tool that
// opens one without O_NONBLOCK (restic) waits the kernel's lease-break time,
// 45 s by default, for each, and a customer can lease as many of her own
// files as she likes. Found from the kernel's lock table and the holders'
// descriptors, without walking any tree; a lease taken after the look is not
// seen.
//
// Any thread; as root.
struct LeasedFiles {
    // At most this many leases are looked at.
    static constexpr size_t maxLeases = 1000;

    // The leased files below base's paths (relative to base, or "." for
    // all), each as a path relative to base. base is absolute.
    static std::vector<std::string> below(const std::string& base, const std::list<std::string>& paths);

    // A check before a backup's start: each leased file below base's paths
    // is left out, "held by another process: not stored".
    static PreStartCheck preStartCheck(std::string base, std::list<std::string> paths);
};
