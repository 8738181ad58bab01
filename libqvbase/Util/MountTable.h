#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The mounts this process sees (/proc/thread-self/mountinfo: the calling
// thread's own entries stay readable while it acts as a customer), to tell
// where a
// descriptor lies without looking at its file: a file system another account
// mounted (FUSE, whose daemon may never answer) is named before root enters
// it. Reading the table and a descriptor's mount never asks the file system
// itself. A value type: any thread, nothing shared.
class MountTable {
public:
    struct Mount {
        int id = -1;
        // As the table shows it, octal escapes decoded.
        std::string mountPoint;
        std::string fsType;
        std::string superOptions;
    };

    // The table of this process; throws std::runtime_error when it cannot
    // be read or passes its bound (16 MiB).
    static MountTable current();
    // A table from mountinfo text; lines that do not parse are left out.
    static MountTable parse(const std::string& text);

    // The mount id of what fd names, from /proc/thread-self/fdinfo (never
    // from the file itself); nothing when it cannot be read.
    static std::optional<int> mountIdOf(int fd);

    // The uid that mounted a FUSE file system (fuse, fuse.*, fuseblk: its
    // user_id option); nothing for any other mount.
    static std::optional<uid_t> fuseOwner(const Mount& mount);
    // A FUSE file system mounted by an account other than root.
    static bool userMounted(const Mount& mount);

    const Mount* find(int id) const;
    const std::vector<Mount>& mounts() const { return _mounts; }

    // The user-mounted file system fd lies on, if any: its mount point.
    // Throws std::runtime_error when fd's mount cannot be told, so that a
    // caller refuses rather than guesses.
    static std::optional<std::string> userMountOf(int fd);

private:
    std::vector<Mount> _mounts;
};
