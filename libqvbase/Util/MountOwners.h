#pragma once

#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The mounts the kernel lists for the calling thread (its mount namespace:
// /proc/thread-self/mountinfo), and
// which of them an account other than root made. Root must not read, list
// or even stat inside such a file system: her FUSE daemon answers root's
// request when it likes, or never, and a request it has taken holds the
// caller past SIGKILL. An account makes a mount through a set-uid helper:
// fusermount (the kernel keeps her uid as FUSE's "user_id" in the super
// options) or mount(8) for an fstab entry with "user" or "users" (its
// "user=<name>" is kept in libmount's /run/mount/utab).
//
// To know whether an entry lies on such a mount without asking its file
// system, look at it with entryMount(): statx with AT_STATX_DONT_SYNC, whose
// mount id the kernel gives from its own tables and whose attributes FUSE
// takes from its cache.
//
// A value type; any thread.
class MountOwners {
public:
    struct Mount {
        uint64_t id = 0;
        uint64_t parent = 0;
        dev_t dev = 0;
        // Unescaped, as the kernel shows them to this process.
        std::string root;
        std::string point;
        std::string type;
        std::string source;
        std::string superOptions;
        // The account that made it, where that is not root.
        std::optional<uid_t> madeBy;
    };

    // Bounds of what is read: a table beyond them is refused.
    static constexpr size_t maxBytes = 16 << 20;
    static constexpr size_t maxMounts = 100'000;

    // Throws std::runtime_error when the table cannot be read whole.
    static MountOwners read(const std::string& mountinfo = "/proc/thread-self/mountinfo",
                            const std::string& utab = "/run/mount/utab");
    // The same from texts; utab lines name the account by its login, which
    // is looked up here. Throws std::runtime_error for a malformed line.
    static MountOwners parse(std::string_view mountinfo, std::string_view utab = {});

    const std::vector<Mount>& mounts() const { return list; }
    // The mount with this id; nullptr where the table has none (made since
    // it was read). An id may be reused once its mount is gone: compare the
    // device too (a btrfs subvolume's entries show a device of their own).
    const Mount* find(uint64_t id) const;
    // Mounts some account other than root made whose mount point is path
    // (absolute, without "." or ".." or repeated slashes) or lies below it.
    std::vector<const Mount*> madeByUsersWithin(const std::string& path) const;
    // The mount top and every mount below it, their mount points moved from
    // where this table shows top to at (absolute): a copy of mounts listed
    // where it was mounted only for the look. Throws std::runtime_error when
    // top is not in the table.
    MountOwners subtree(uint64_t top, const std::string& at) const;
    // Mounts without an owner take the one of other's mount at the same
    // point on the same device (a copy's mounts have ids of their own, and
    // utab knows the originals').
    void takeOwnersFrom(const MountOwners& other);
    // Such a mount whose mount point is path or above it; nullptr for none.
    const Mount* madeByUserHolding(const std::string& path) const;

    // Where an entry lies: the mount id and device of name in dirFd (name
    // empty: dirFd itself), without following a link and without asking a
    // FUSE daemon. False with errno set when it cannot be looked at.
    static bool entryMount(int dirFd, const std::string& name, uint64_t& id, dev_t& dev);

    // A step of root's walk that enters nothing a user mounted: name in
    // dirFd is opened O_PATH | O_NOFOLLOW (| extraFlags), which asks no file
    // system mounted on it, and placed with entryMount(); only where its
    // mount differs from dirFd's does madeBy(id, dev) say whose it is. A
    // user's mount: maker set, fd closed. fd invalid with errno where the
    // entry cannot be opened or placed. Whatever the entry is then opened
    // for goes through fd (openThrough), never by its name again: a mount
    // made over the name since is not what fd names.
    struct Placed {
        UniqueFd fd;
        std::optional<uid_t> maker;
    };
    using MadeBy = std::function<std::optional<uid_t>(uint64_t id, dev_t dev)>;
    static Placed openPlaced(int dirFd, const char* name, int extraFlags, const MadeBy& madeBy);
    // The directory an O_PATH descriptor names, opened with flags through
    // it (".", O_DIRECTORY).
    static UniqueFd openThrough(int pathFd, int flags);

    // The mount point of the file system fd lies on, where an account other
    // than root made it; nothing for root's. fd is placed with entryMount()
    // and the table read as it stands (once more where fd's mount is not in
    // it yet). Throws std::runtime_error when fd or the table cannot be
    // looked at, or fd's mount is in no table read, so that a caller refuses
    // rather than guesses.
    static std::optional<std::string> userMountOf(int fd);

    // The reason an entry of such a mount gives: "a file system mounted by
    // uid N".
    static std::string mountedByText(uid_t uid);

    // Unescapes the octal escapes (\040, \011, \012, \134) of the kernel's
    // table.
    static std::string unescape(std::string_view field);

private:
    std::vector<Mount> list;
};
