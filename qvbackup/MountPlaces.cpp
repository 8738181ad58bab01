/*
 * Answers which account made the mount a step or path lies on, from one table of mounts read at
 * the start and read again when a lookup by id and device misses. The flag loaded decides every
 * lookup: once a read fails it stays false, no later lookup tries again, and madeBy() answers uid
 * -1.
 */
#include "MountPlaces.h"

#include "Util/Log.h"

#include <exception>

UserMounts::UserMounts() {
    reload();
}

void UserMounts::reload() {
    try {
        table = MountOwners::read();
        loaded = true;
    } catch (const std::exception& e) {
        loaded = false;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%s: unknown mounts are taken for users'",
                     e.what());
    }
}

std::optional<uid_t> UserMounts::madeBy(uint64_t id, dev_t dev) {
    const MountOwners::Mount* mount = loaded ? table.find(id) : nullptr;
    // Not known, or on another device (its id reused since): read again. A
    // device that still differs is a btrfs subvolume's own.
    if ((!mount || mount->dev != dev) && loaded && reloads < maxReloads) {
        // Counted before the read, so a failed one counts too. Where the device differs on every
        // lookup, each lookup costs one reload until 64 are spent; after that the mount found by
        // its id is used as it is.
        ++reloads;
        reload();
        mount = loaded ? table.find(id) : nullptr;
    }
    if (!mount) return uid_t(-1);
    return mount->madeBy;
}

std::optional<uid_t> UserMounts::entryMadeBy(int dirFd, const std::string& name) {
    uint64_t id = 0;
    dev_t dev = 0;
    if (!MountOwners::entryMount(dirFd, name, id, dev)) return std::nullopt;
    return madeBy(id, dev);
}

std::optional<uid_t> UserMounts::holding(const std::string& path) {
    if (!loaded) return std::nullopt;
    const MountOwners::Mount* mount = table.madeByUserHolding(path);
    if (!mount) return std::nullopt;
    return mount->madeBy;
}

std::string UserMounts::pointOf(uint64_t id) const {
    const MountOwners::Mount* mount = loaded ? table.find(id) : nullptr;
    return mount ? mount->point : std::string();
}

MountOwners::Placed PlacedSteps::open(int dirFd, const char* name, int extraFlags) {
    return MountOwners::openPlaced(dirFd, name, extraFlags, [this](uint64_t id, dev_t dev) {
        // Made at the first call back and kept, so later steps of this object share one table and
        // one reload count.
        if (!mounts) mounts.emplace();
        return mounts->madeBy(id, dev);
    });
}
