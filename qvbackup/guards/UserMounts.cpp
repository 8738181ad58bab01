/*
 * Compares paths, as text, with the kernel's mount table to find file systems that accounts other
 * than root mounted. UserMountPaths keeps the table read at its construction for lookups, while
 * leaveOutMountsSince() adds such mounts below a base to a job's left-out entries.
 */
#include "guards/UserMounts.h"

#include "Util/Log.h"

#include <exception>
#include <filesystem>

UserMountPaths::UserMountPaths() {
    try {
        table = MountOwners::read();
    } catch (const std::exception&) {
    }
}

std::optional<uid_t> UserMountPaths::holder(const std::string& path) const {
    // Works on the text alone: /srv/./a/../b/ becomes /srv/b, and no link is resolved.
    std::string plain = std::filesystem::path(path).lexically_normal().string();
    while (plain.size() > 1 && plain.ends_with('/')) plain.pop_back();
    const MountOwners::Mount* mount = table.madeByUserHolding(plain);
    if (!mount) return std::nullopt;
    return mount->madeBy;
}

size_t leaveOutMountsSince(const std::string& basePath, const MountOwners& table, PreStartResult& found) {
    const size_t before = found.leftOut.size();
    std::string base = std::filesystem::path(basePath).lexically_normal().string();
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    const std::string prefix = base == "/" ? base : base + "/";
    for (const MountOwners::Mount* mount : table.madeByUsersWithin(base)) {
        // The prefix ends in a slash, so with base /srv a mount at /srv/a/m is entered as a/m,
        // while /srv itself and /srv2 are passed over.
        if (!mount->madeBy || !mount->point.starts_with(prefix)) continue;
        std::string rel = mount->point.substr(prefix.size());
        if (rel.empty() || found.leavesOut(rel)) continue;
        found.leftOut.push_back(
            {std::move(rel), MountOwners::mountedByText(*mount->madeBy) + ": not stored", true});
    }
    return found.leftOut.size() - before;
}

size_t leaveOutMountsSince(const std::string& basePath, PreStartResult& found) {
    try {
        return leaveOutMountsSince(basePath, MountOwners::read(), found);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%s: mounts made since the checks not known",
                     e.what());
        return 0;
    }
}
