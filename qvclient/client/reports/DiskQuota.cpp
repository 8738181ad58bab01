/*
 * Reads and writes one user's or group's quota through quotactl. load() and save() take the same
 * path: the name becomes a numeric id, findDevice() turns the directory into a device and records
 * in _xfs which kernel interface it needs, and the request is built for that interface. They must
 * therefore call findDevice() before they branch on _xfs. save() writes whatever _kbHard holds, so
 * the limit has to come from setKbHard() or an earlier load(); on a new object it is 0, which
 * means no limit.
 */
#include "client/reports/DiskQuota.h"

#include "Util/Util.h"
#include "common/process/TrustedDir.h"

#include <linux/dqblk_xfs.h>
#include <mntent.h>
#include <sys/quota.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// Block limits beyond 54 bits are not meaningful in KiB and would overflow
// once counted in bytes.
constexpr uint64_t kLimitMask = (uint64_t(1) << 54) - 1;

int hostQuotactl(int cmd, const char* special, int id, caddr_t addr) {
    return quotactl(cmd, special, id, addr);
}

// Pairs endmntent with setmntent. unique_ptr skips it for null, so a failed open can simply be
// followed by a second attempt through reset().
struct MountTableCloser {
    void operator()(FILE* f) const { endmntent(f); }
};
using MountTable = std::unique_ptr<FILE, MountTableCloser>;

// Decides which family of quotactl commands the file system gets, the XFS ones or the generic
// ones, and whether findDevice() asks about accounting first.
bool isXfsType(const char* type) {
    return strcmp(type, "xfs") == 0 || strcmp(type, "gfs2") == 0;
}

// The device an xfs or gfs2 entry is asked about: the value of its "loop="
// option when it has one (the file system sits on a loop device), else its
// file-system name.
std::string xfsStateDevice(const struct mntent& entry) {
    const char* loop = hasmntopt(&entry, "loop");
    if (loop) {
        const char* value = strchr(loop, '=');
        // hasmntopt points into the whole option string, so the '=' found may belong to a later
        // option and counts only before the next comma. "loop=/dev/loop0,rw" gives "/dev/loop0";
        // "loop,uid=5" has its '=' after the comma and falls back to the file-system name.
        const char* comma = strchr(loop, ',');
        if (value && (!comma || value < comma)) {
            ++value;
            return std::string(value, strcspn(value, ","));
        }
    }
    return entry.mnt_fsname ? entry.mnt_fsname : "";
}

}  // namespace

const DiskQuota::System& DiskQuota::System::host() {
    // Created on the first call, which C++ makes thread-safe, and alive until the program ends, so
    // it outlasts the objects that use it as their default.
    static const System system{hostQuotactl};
    return system;
}

// Keeps a reference to the System, so a temporary must not be passed. Neither name nor path is
// checked here; errors in them show up in load(), save() or findDevice().
DiskQuota::DiskQuota(Kind kind, std::string name, std::string path, const System& system)
    : _kind(kind), _name(std::move(name)), _path(std::move(path)), _system(system) {}

// A device that cannot be named and a quotactl call that fails both count as accounting off, so
// findDevice() skips the entry instead of throwing.
bool DiskQuota::xfsAccounting(const struct mntent& entry) const {
    const std::string device = xfsStateDevice(entry);
    if (device.empty()) return false;
    fs_quota_stat state;
    memset(&state, 0, sizeof state);
    int type = _kind == Group ? GRPQUOTA : USRQUOTA;
    if (_system.quotactl(QCMD(Q_XGETQSTAT, type), device.c_str(), 0, reinterpret_cast<caddr_t>(&state)) != 0)
        return false;
    // Only accounting is asked for, not enforcement: usage can be read even where limits are not
    // enforced.
    unsigned flag = _kind == Group ? FS_QUOTA_GDQ_ACCT : FS_QUOTA_UDQ_ACCT;
    return (state.qs_flags & flag) != 0;
}

std::string DiskQuota::findDevice() {
    // The path runs through a customer's tree: a link she planted would
    // choose the file system (and so whose usage is reported).
    struct stat st;
    try {
        const TrustedDir dir = TrustedDir::open(_path, "Could not stat");
        // Taken from the open descriptor and not from the path, so the device number belongs to
        // the directory that was opened even if the path changes meanwhile.
        if (fstat(dir.fd.get(), &st) != 0) throw std::runtime_error("Could not stat " + _path);
    } catch (const TrustedDir::Error& e) {
        struct stat named;
        // ENOTDIR may also come from an earlier component or from a link. The plain message is
        // used only when the path itself exists and is neither a directory nor a link; otherwise
        // the error's own text is passed on.
        if (e.error == ENOTDIR && lstat(_path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode) &&
            !S_ISLNK(named.st_mode))
            throw std::runtime_error("Not a directory: " + _path);
        if (e.error == ENOENT) throw std::runtime_error("Could not stat " + _path);
        throw std::runtime_error(e.what());
    }

    MountTable table(setmntent(_system.mountTable.c_str(), "r"));
    if (!table) table.reset(setmntent(_system.fallbackTable.c_str(), "r"));
    if (!table) throw std::runtime_error("Could not read /proc/mounts or /etc/mtab");

    std::string device;
    bool found = false;
    // A local until the loop is over, so that a search without a match leaves _xfs as it was.
    bool xfs = false;
    struct mntent entry;
    // getmntent_r puts the entry's strings in here and overwrites them on the next round, which is
    // why the device is kept as a std::string copy.
    char buffer[4096];
    while (getmntent_r(table.get(), &entry, buffer, sizeof buffer)) {
        if (hasmntopt(&entry, "noquota")) continue;
        struct stat mount;
        // Equal device numbers mean the same file system. A mount point that cannot be examined is
        // skipped and does not end the search.
        if (stat(entry.mnt_dir, &mount) != 0 || mount.st_dev != st.st_dev) continue;
        const bool entryXfs = isXfsType(entry.mnt_type);
        // Only the XFS types are asked here. On the others, quotas that are off show up later,
        // when load() or save() makes its quotactl call.
        if (entryXfs && !xfsAccounting(entry)) continue;
        if (!S_ISDIR(mount.st_mode) && !S_ISREG(mount.st_mode) && !S_ISCHR(mount.st_mode) &&
            !S_ISBLK(mount.st_mode))
            continue;
        // Bind mounts list one file system several times: the last entry
        // decides.
        device = entry.mnt_fsname;
        xfs = entryXfs;
        found = true;
    }
    table.reset();
    if (!found)
        throw std::runtime_error(_kind == Group ? "group quota not enabled" : "user quota not enabled");
    _xfs = xfs;

    struct stat ds;
    // lstat, because stat would follow a symbolic link and the test below could not see it. A
    // table name that is no existing path ends here as well.
    if (lstat(device.c_str(), &ds) != 0) throw std::runtime_error("Could not stat " + device);
    if (!S_ISLNK(ds.st_mode)) return device;
    // /dev/disk/by-uuid/... and the like: quotactl wants the device itself.
    std::unique_ptr<char, decltype(&free)> real(realpath(device.c_str(), nullptr), &free);
    if (!real) throw std::runtime_error("Could not resolve realpath: " + device);
    // The returned std::string copies the text before real frees it.
    return real.get();
}

int DiskQuota::id() const {
    if (_kind == Group) return static_cast<int>(Util::getgrnam(_name));
    return static_cast<int>(Util::getpwnam(_name).first);
}

void DiskQuota::load() {
    const int id = this->id();
    const std::string device = findDevice();
    const int type = _kind == Group ? GRPQUOTA : USRQUOTA;
    if (_xfs) {
        fs_disk_quota d;
        memset(&d, 0, sizeof d);
        if (_system.quotactl(QCMD(Q_XGETQUOTA, type), device.c_str(), id, reinterpret_cast<caddr_t>(&d)) ==
            -1)
            throw std::runtime_error("Could not get quota");
        // XFS counts in 512-byte basic blocks.
        _kbHard = static_cast<int64_t>(d.d_blk_hardlimit / 2);
        // 200 basic blocks are 100 KiB; an odd count loses its last half KiB, so 201 gives 100
        // too.
        _kbSoft = static_cast<int64_t>(d.d_blk_softlimit / 2);
        _kbUsed = static_cast<int64_t>(d.d_bcount / 2);
        _nHard = static_cast<int64_t>(d.d_ino_hardlimit);
        _nSoft = static_cast<int64_t>(d.d_ino_softlimit);
        _nUsed = static_cast<int64_t>(d.d_icount);
        return;
    }
    struct dqblk q;
    memset(&q, 0, sizeof q);
    if (_system.quotactl(QCMD(Q_GETQUOTA, type), device.c_str(), id, reinterpret_cast<caddr_t>(&q)) == -1)
        throw std::runtime_error("Could not get quota");
    // Only what the kernel marks valid is taken; the rest keeps its value.
    if (q.dqb_valid & QIF_BLIMITS) {
        // The generic interface gives block limits in KiB already, so they are masked but not
        // converted.
        _kbHard = static_cast<int64_t>(q.dqb_bhardlimit & kLimitMask);
        _kbSoft = static_cast<int64_t>(q.dqb_bsoftlimit & kLimitMask);
    }
    // Usage, unlike the limits, comes in bytes: 1048576 >> 10 is 1024 KiB, and a started KiB is
    // dropped.
    if (q.dqb_valid & QIF_SPACE) _kbUsed = static_cast<int64_t>(q.dqb_curspace >> 10);
    if (q.dqb_valid & QIF_ILIMITS) {
        _nHard = static_cast<int64_t>(q.dqb_ihardlimit);
        _nSoft = static_cast<int64_t>(q.dqb_isoftlimit);
    }
    if (q.dqb_valid & QIF_INODES) _nUsed = static_cast<int64_t>(q.dqb_curinodes);
}

void DiskQuota::save() {
    const int id = this->id();
    const std::string device = findDevice();
    const int type = _kind == Group ? GRPQUOTA : USRQUOTA;
    // The mask leaves room for the doubling below. It also means that a negative value is no way
    // to say "no limit": -1 becomes 2^54 - 1, the largest limit, and only 0 lifts it.
    const uint64_t limit = static_cast<uint64_t>(_kbHard) & kLimitMask;
    int result;
    if (_xfs) {
        fs_disk_quota d;
        memset(&d, 0, sizeof d);
        // Names the one field to change, so the zeros in the rest of the structure are not taken
        // as limits.
        d.d_fieldmask = FS_DQ_BHARD;
        // KiB to 512-byte blocks, the reverse of load(): 100 KiB become 200 blocks.
        d.d_blk_hardlimit = limit * 2;
        result = _system.quotactl(QCMD(Q_XSETQLIM, type), device.c_str(), id, reinterpret_cast<caddr_t>(&d));
    } else {
        struct dqblk q;
        memset(&q, 0, sizeof q);
        q.dqb_bhardlimit = limit;
        // Marks only the block limits as valid, which leaves the inode limits untouched.
        q.dqb_valid = QIF_BLIMITS;
        result = _system.quotactl(QCMD(Q_SETQUOTA, type), device.c_str(), id, reinterpret_cast<caddr_t>(&q));
    }
    if (result == -1) throw std::runtime_error("Could not set quota");
}
