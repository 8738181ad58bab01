#pragma once

#include "MountPlaces.h"
#include "Util/MountOwners.h"
#include "guards/PreStart.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The mount table as it stands, for paths named before anything is looked
// at: whether an absolute path lies on a file system an account other than
// root mounted. A table that cannot be read holds nothing (the checks
// before the start judge each entry again). Any thread.
class UserMountPaths {
public:
    UserMountPaths();
    bool holds(const std::string& path) const { return holder(path).has_value(); }
    // The account that mounted the file system path lies on.
    std::optional<uid_t> holder(const std::string& path) const;

private:
    MountOwners table;
};

// Mounts an account other than root made at or below basePath (absolute)
// that found does not leave out yet (made since the checks looked), added
// to its left-out entries and named: the tool starting now is held off
// them. A mount at the base itself is left to the checks of the next job.
// table: the kernel's as it stands (read, never asked of a file system).
// Returns how many entries it added, at the end of found.leftOut. Any
// thread.
size_t leaveOutMountsSince(const std::string& basePath, const MountOwners& table, PreStartResult& found);
// The same with the table read now; a table that cannot be read adds
// nothing (the watch still charges what the tool meets there).
size_t leaveOutMountsSince(const std::string& basePath, PreStartResult& found);
