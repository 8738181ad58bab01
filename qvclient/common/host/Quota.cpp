/*
 * Reads and sets the disk quotas of a user or group on the file system that holds a path.
 * quota_set and quota_get both go through target, which resolves the name to an id and has
 * quota_find_device pick the device from the mount table; that search also decides whether the XFS
 * or the generic quotactl commands and units apply. Failures come back as -1 or nullptr, with a
 * text stored if the caller passed an error pointer. The quotactl function and the mount table
 * paths are process-wide atomics that can be replaced.
 */
#include "common/host/Quota.h"

#include "common/host/AccountLookup.h"
#include "common/process/TrustedDir.h"

#include <linux/dqblk_xfs.h>
#include <mntent.h>
#include <sys/quota.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<size_t> lookupSize{AccountLookup::initialSize()};

int systemQuotactl(int cmd, const char* special, int id, char* addr) {
    return quotactl(cmd, special, id, addr);
}
std::atomic<quota_ctl_fn> ctlFn{systemQuotactl};
// Null selects the default path. Only the pointer is kept, so a string given to
// quota_set_mount_tables must live as long as searches may use it.
std::atomic<const char*> firstTable{nullptr};
std::atomic<const char*> secondTable{nullptr};

int fail(const char** error, const char* text) {
    if (error) *error = text;
    return -1;
}

int quotaType(int kind) {
    return kind == QUOTA_KIND_GROUP ? GRPQUOTA : USRQUOTA;
}

// The device an XFS-style entry is queried with: the loop option's value
// when there is one, else the mount source.
void xfsDevice(const struct mntent& ent, char* out, size_t outSize) {
    const char* loop = hasmntopt(&ent, "loop");
    if (loop && (loop = strchr(loop, '=')) != nullptr) {
        ++loop;
        // hasmntopt points into the whole option string, so the value is cut at the next comma:
        // loop=/dev/loop0,rw gives /dev/loop0.
        size_t n = strcspn(loop, ",");
        if (n >= outSize) n = outSize - 1;
        memcpy(out, loop, n);
        out[n] = 0;
        return;
    }
    snprintf(out, outSize, "%s", ent.mnt_fsname);
}

bool xfsAccounting(const struct mntent& ent, int kind) {
    char dev[PATH_MAX];
    xfsDevice(ent, dev, sizeof dev);
    fs_quota_stat st;
    memset(&st, 0, sizeof st);
    // A failed query counts as no accounting, and the mount is passed over. The flag tested below
    // is accounting, not enforcement, so a file system that only counts usage still qualifies.
    if (ctlFn.load()(QCMD(Q_XGETQSTAT, quotaType(kind)), dev, 0, reinterpret_cast<char*>(&st)) != 0)
        return false;
    unsigned flag = kind == QUOTA_KIND_GROUP ? FS_QUOTA_GDQ_ACCT : FS_QUOTA_UDQ_ACCT;
    return (st.qs_flags & flag) != 0;
}

// Resolves the name by kind and finds the device; -1 with the error set.
int target(int kind, const char* name, const char* path, int* id, char** device, int* xfs,
           const char** error) {
    if (kind == QUOTA_KIND_GROUP) {
        gid_t gid;
        if (quota_gid_by_name(name, &gid, error) != 0) return -1;
        *id = static_cast<int>(gid);
    } else {
        uid_t uid;
        if (quota_uid_by_name(name, &uid, error) != 0) return -1;
        *id = static_cast<int>(uid);
    }
    // Scratch space for the strings of a mount entry; it must hold the 1024 bytes given to
    // getmntent_r. The device is a separate heap copy and outlives it.
    char entry[1024];
    *device = quota_find_device(path, kind, entry, error, xfs);
    return *device ? 0 : -1;
}

}  // namespace

int quota_uid_by_name(const char* name, uid_t* uid, const char** error) {
    bool found;
    int after;
    int r = AccountLookup::user(lookupSize, name ? name : "", &found, uid, nullptr, &after);
    // r is itself the error number, so errno is not consulted; found is looked at only when r is
    // 0.
    if (r != 0) return fail(error, strerror(r));
    if (!found) return fail(error, "Unknown user");
    return 0;
}

int quota_gid_by_name(const char* name, gid_t* gid, const char** error) {
    if (!name || !*name) return fail(error, "Empty/invalid group name");
    bool found;
    int after;
    int r = AccountLookup::group(lookupSize, name, &found, gid, &after);
    if (r != 0) return fail(error, strerror(r));
    if (!found) return fail(error, "Unknown group");
    return 0;
}

char* quota_find_device(const char* dir, int kind, char* entry, const char** error, int* xfs) {
    // The path may run through a customer's tree: a link she planted would
    // choose the file system. Walked as quota.request walks it.
    struct stat st;
    try {
        const TrustedDir walked = TrustedDir::open(dir ? dir : "", "Could not stat");
        // Asks the open descriptor instead of the path again, so the device number belongs to the
        // directory that was walked.
        if (fstat(walked.fd.get(), &st) != 0) {
            fail(error, strerror(errno));
            return nullptr;
        }
    } catch (const TrustedDir::Error& e) {
        fail(error, e.error == ENOTDIR ? "Supplied path is not a directory" : strerror(e.error));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(error, "Supplied path is not a directory");
        return nullptr;
    }
    const char* first = firstTable.load();
    const char* second = secondTable.load();
    FILE* table = setmntent(first ? first : "/proc/mounts", "r");
    // The second table is tried only when the first can't be opened, not when the first holds no
    // match.
    if (!table) table = setmntent(second ? second : "/etc/mtab", "r");
    if (!table) {
        fail(error, "Can't open mount table at /proc/mounts or /etc/mtab");
        return nullptr;
    }
    char* device = nullptr;
    int deviceXfs = 0;
    struct mntent ent;
    while (getmntent_r(table, &ent, entry, 1024)) {
        if (hasmntopt(&ent, "noquota")) continue;
        struct stat mp;
        // Mounts are matched by device number, not by path prefix, so several entries can match,
        // as with bind mounts.
        if (stat(ent.mnt_dir, &mp) != 0 || mp.st_dev != st.st_dev) continue;
        bool isXfs = strcmp(ent.mnt_type, "xfs") == 0 || strcmp(ent.mnt_type, "gfs2") == 0;
        if (isXfs && !xfsAccounting(ent, kind)) continue;
        if (!S_ISDIR(mp.st_mode) && !S_ISBLK(mp.st_mode) && !S_ISCHR(mp.st_mode)) continue;
        char* copy = strdup(ent.mnt_fsname);
        if (!copy) {
            int err = errno;
            free(device);
            endmntent(table);
            fail(error, strerror(err));
            return nullptr;
        }
        // The last matching entry wins, so an earlier copy is released. Copying is needed because
        // the next getmntent_r call overwrites entry.
        free(device);
        device = copy;
        deviceXfs = isXfs;
    }
    endmntent(table);
    if (!device) {
        fail(error, kind == QUOTA_KIND_GROUP ? "group quota not enabled" : "user quota not enabled");
        return nullptr;
    }
    struct stat ds;
    // A mount source that names no existing file ends here with the lstat error.
    if (lstat(device, &ds) != 0) {
        int err = errno;
        free(device);
        fail(error, strerror(err));
        return nullptr;
    }
    if (S_ISLNK(ds.st_mode)) {
        // realpath allocates its result, so the caller frees the device in the same way whether or
        // not it was a link.
        char* real = realpath(device, nullptr);
        int err = errno;
        free(device);
        if (!real) {
            fail(error, strerror(err));
            return nullptr;
        }
        device = real;
    }
    if (xfs) *xfs = deviceXfs;
    return device;
}

int quota_set(int kind, const char* name, const char* path, uint64_t kb, const char** error) {
    int id, xfs = 0;
    char* device = nullptr;
    if (target(kind, name, path, &id, &device, &xfs, error) != 0) return -1;
    int r;
    if (xfs) {
        fs_disk_quota d;
        memset(&d, 0, sizeof d);
        // The mask confines the change to the hard block limit and leaves the other limits alone.
        // A kb of 1024 becomes 2048 blocks.
        d.d_fieldmask = FS_DQ_BHARD;
        d.d_blk_hardlimit = kb * 2;  // 512-byte basic blocks
        r = ctlFn.load()(QCMD(Q_XSETQLIM, quotaType(kind)), device, id, reinterpret_cast<char*>(&d));
    } else {
        struct dqblk q;
        memset(&q, 0, sizeof q);
        q.dqb_bhardlimit = kb;
        // QIF_BLIMITS covers the hard and soft block limits together, so the zeroed soft limit is
        // written too. Limits here count 1024-byte blocks, so kb goes in unchanged.
        q.dqb_valid = QIF_BLIMITS;
        r = ctlFn.load()(QCMD(Q_SETQUOTA, quotaType(kind)), device, id, reinterpret_cast<char*>(&q));
    }
    // Saved before free, which may change errno.
    int err = errno;
    free(device);
    if (r != 0) return fail(error, strerror(err));
    return 0;
}

int quota_get(int kind, const char* name, const char* path, quota_info* info, const char** error) {
    int id, xfs = 0;
    char* device = nullptr;
    if (target(kind, name, path, &id, &device, &xfs, error) != 0) return -1;
    // Filled locally so that the caller's record changes only on full success.
    quota_info got;
    memset(&got, 0, sizeof got);
    int r;
    if (xfs) {
        fs_disk_quota d;
        memset(&d, 0, sizeof d);
        r = ctlFn.load()(QCMD(Q_XGETQUOTA, quotaType(kind)), device, id, reinterpret_cast<char*>(&d));
        // Two 512-byte blocks make one kB, and an odd count rounds down: 2049 gives 1024.
        got.kb_hard = d.d_blk_hardlimit / 2;
        got.kb_soft = d.d_blk_softlimit / 2;
        got.kb_used = d.d_bcount / 2;
        got.n_hard = d.d_ino_hardlimit;
        got.n_soft = d.d_ino_softlimit;
        got.n_used = d.d_icount;
    } else {
        struct dqblk q;
        memset(&q, 0, sizeof q);
        r = ctlFn.load()(QCMD(Q_GETQUOTA, quotaType(kind)), device, id, reinterpret_cast<char*>(&q));
        // Fields that the kernel did not mark valid stay 0 in the result.
        if (q.dqb_valid & QIF_BLIMITS) {
            got.kb_hard = q.dqb_bhardlimit;
            got.kb_soft = q.dqb_bsoftlimit;
        }
        // Usage comes in bytes, unlike the limits: 10240 gives 10, and 1535 gives 1.
        if (q.dqb_valid & QIF_SPACE) got.kb_used = q.dqb_curspace / 1024;
        if (q.dqb_valid & QIF_ILIMITS) {
            got.n_hard = q.dqb_ihardlimit;
            got.n_soft = q.dqb_isoftlimit;
        }
        if (q.dqb_valid & QIF_INODES) got.n_used = q.dqb_curinodes;
    }
    int err = errno;
    free(device);
    if (r != 0) return fail(error, strerror(err));
    // Tested last, so a failed lookup or query is reported ahead of the missing pointer.
    if (!info) return fail(error, "No pointer for response data");
    *info = got;
    return 0;
}

void quota_set_ctl(quota_ctl_fn fn) {
    // Null puts the system call back, so ctlFn is never null when it is called.
    ctlFn.store(fn ? fn : systemQuotactl);
}

void quota_set_mount_tables(const char* first, const char* second) {
    firstTable.store(first);
    secondTable.store(second);
}
