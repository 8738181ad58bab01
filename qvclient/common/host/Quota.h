#pragma once

#include <sys/types.h>

#include <cstdint>

// Disk quotas of a user or a group on the file system that holds a
// directory. Plain functions: 0 or -1 (or no device) with a static error text
// in *error when error is given; nothing raises. Reentrant: any thread may
// call them at once.

enum { QUOTA_KIND_USER = 0, QUOTA_KIND_GROUP = 1 };

// Fields the kernel did not report stay 0. Sizes in KB, counts in files.
struct quota_info {
    uint64_t kb_hard;
    uint64_t kb_soft;
    uint64_t kb_used;
    uint64_t n_hard;
    uint64_t n_soft;
    uint64_t n_used;
};

// "Unknown user" or the lookup's error text.
int quota_uid_by_name(const char* name, uid_t* uid, const char** error);
// "Empty/invalid group name", "Unknown group" or the lookup's error text.
int quota_gid_by_name(const char* name, gid_t* gid, const char** error);

// The block device of the file system that holds dir, for quotas of `kind`
// (dir walked with TrustedDir, so a link another account than root can
// change is refused, "Too many levels of symbolic links");
// the last matching mount-table entry wins and a device given as a symbolic
// link is resolved. The caller frees the text with free(). entry is a
// 1024-byte buffer for the mount-table entries; *xfs tells whether the XFS
// quota interface applies.
char* quota_find_device(const char* dir, int kind, char* entry, const char** error, int* xfs);

// Sets the block hard limit (KB) of the named user or group; the block soft
// limit is cleared on file systems with the generic interface.
int quota_set(int kind, const char* name, const char* path, uint64_t kb, const char** error);
int quota_get(int kind, const char* name, const char* path, quota_info* info, const char** error);

// Where the kernel calls go: quotactl(2) unless replaced (tests put their
// own in place). The mount tables read: /proc/mounts, then /etc/mtab, unless
// replaced; the texts must outlive their use. nullptr restores the default.
// Replace these only while no other thread uses the functions above.
using quota_ctl_fn = int (*)(int cmd, const char* special, int id, char* addr);
void quota_set_ctl(quota_ctl_fn fn);
void quota_set_mount_tables(const char* first, const char* second);
