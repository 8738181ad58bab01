#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

// One user's or group's disk quota on the file system that holds a
// directory, read and written through quotactl(2): the XFS interface on xfs
// and gfs2, the generic one elsewhere.
//
// Threads: an object belongs to the thread that made it; objects on
// different threads may work at once (nothing is shared but the System they
// were given, which they only read).
class DiskQuota {
public:
    enum Kind { User = 0, Group = 1 };

    // Where the kernel calls and the mount-table reads go. host() is the real
    // system; tests hand in a recording quotactl and a mount table of their
    // own. A System must outlive every DiskQuota made with it.
    struct System {
        using Quotactl = std::function<int(int cmd, const char* special, int id, caddr_t addr)>;
        Quotactl quotactl;
        std::string mountTable = "/proc/mounts";
        // Read when mountTable cannot be opened.
        std::string fallbackTable = "/etc/mtab";

        static const System& host();
    };

    DiskQuota(Kind kind, std::string name, std::string path, const System& system = System::host());

    int64_t kbHard() const { return _kbHard; }
    int64_t kbSoft() const { return _kbSoft; }
    int64_t kbUsed() const { return _kbUsed; }
    int64_t nHard() const { return _nHard; }
    int64_t nSoft() const { return _nSoft; }
    int64_t nUsed() const { return _nUsed; }
    bool xfs() const { return _xfs; }
    // The hard block limit (KiB, 0 for none) the next save() writes.
    void setKbHard(int64_t kb) { _kbHard = kb; }

    // The device to hand to quotactl for the path: the last mount-table entry
    // of the path's file system that has quotas of this kind, a symbolic link
    // resolved. Sets the xfs flag. Throws std::runtime_error: "Could not stat
    // <path>", "Not a directory: <path>", "Could not read /proc/mounts or
    // /etc/mtab", "user quota not enabled", "group quota not enabled", "Could
    // not stat <device>", "Could not resolve realpath: <device>".
    std::string findDevice();

    // Reads the name's quota; the name lookup's and findDevice()'s errors
    // propagate, a failed read throws "Could not get quota".
    void load();

    // Writes the hard block limit. On the generic interface the soft block
    // limit is cleared with it (the kernel sets both block limits together);
    // XFS keeps it. Errors as load(), "Could not set quota" for the write.
    void save();

private:
    int id() const;
    bool xfsAccounting(const struct mntent& entry) const;

    Kind _kind;
    std::string _name;
    std::string _path;
    const System& _system;
    int64_t _kbHard = 0;
    int64_t _kbSoft = 0;
    int64_t _kbUsed = 0;
    int64_t _nHard = 0;
    int64_t _nSoft = 0;
    int64_t _nUsed = 0;
    bool _xfs = false;
};
