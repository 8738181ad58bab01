#pragma once

#include "Util/MountOwners.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Which mounts a root walk meets were made by an account other than root
// (MountOwners), judged by the mount id and device the kernel gives for an
// entry without asking its file system. A mount the table does not know
// (made or its id reused since the table was read) makes the table be read
// again, at most maxReloads times; beyond that, or where the table cannot
// be read, an unknown mount is taken for a user's (uid -1): the walk never
// enters a file system it cannot place.
//
// One walk's own; any thread.
class UserMounts {
public:
    static constexpr size_t maxReloads = 64;

    UserMounts();
    // Tests only: starts from this table.
    explicit UserMounts(MountOwners table) : table(std::move(table)), loaded(true) {}

    // The account that made the mount with this id and device, where that
    // is not root.
    std::optional<uid_t> madeBy(uint64_t id, dev_t dev);
    // The same for the entry name in dirFd (empty: dirFd itself); nullopt
    // too where it cannot be looked at.
    std::optional<uid_t> entryMadeBy(int dirFd, const std::string& name);
    // A mount made by such an account at or above the absolute path.
    std::optional<uid_t> holding(const std::string& path);
    // The mount point of the mount with this id, as the table read last
    // shows it; empty where it has none.
    std::string pointOf(uint64_t id) const;

private:
    void reload();

    MountOwners table;
    bool loaded = false;
    size_t reloads = 0;
};

// One walk's steps placed as MountOwners::openPlaced places them, the table
// read only once a step crosses into another mount (most walks never do).
// One walk's own; any thread.
class PlacedSteps {
public:
    MountOwners::Placed open(int dirFd, const char* name, int extraFlags);

private:
    std::optional<UserMounts> mounts;
};
