#pragma once

#include "Util/MountOwners.h"
#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Process;

// A root tool that takes paths (restic makes every path absolute from its
// working directory and opens it by that name) must not be handed a path
// that runs through a directory a customer can rename: swapped for a link,
// it would lead root's tool to root's files. The pin gives the tool a
// private mount namespace in which its working directory's path leads only
// through what root alone controls:
// - backup: the base directory, walked beforehand by descriptors, is mounted
//   at its own path; where a customer could rename a directory on the way,
//   that directory is covered by a small private file system that holds only
//   the rest of the way. The path stays the same, so snapshots record what
//   they always did. A base of "/" becomes the tool's root. Inside the base,
//   every directory whose entries another account than root can change (and
//   all below it) follows no link, whoever put it there; the rest is root's
//   alone and stays as it is, writable and following root's own links, as
//   the tool's repository, cache, programs and their loader may lie there.
//   The tool sees the base's mounts as they stood when the pin was made: a
//   file system mounted there later (a customer's, while the tool runs)
//   never appears to it.
// - restore: the tool is contained. Every mount of its namespace is made
//   read-only (the repository's too); only the tool's directory in the
//   staging directory (without devices) and its own places are mounted
//   writable again, each a mount of its own: no link, ".." or hard link in
//   what it restores leads it to write anywhere else (a link across mounts
//   fails, as a write to a read-only one does). A read-only mount does not
//   stop a write to a device node or a FIFO, so Landlock holds the tool and
//   all it starts to writing beneath those places only (besides /dev/null
//   and the pseudo-terminals of a devpts of its own, for ssh's password
//   mode); a kernel without Landlock gets no restore. The tool's own places
//   (its cache) are fresh small file systems, gone with its namespace:
//   nothing another job uses is writable to it. The tool's directory is
//   mounted on a fresh root-only directory when its path runs where a
//   customer can rename it, and on itself otherwise.
// The tool is refused (exit 71 with the reason) when its directory is not
// what the path leads to.
//
// Loop thread of the channel that runs the tool; the object must live until
// the tool has ended (a restore's mount point is removed by the destructor).
class MountPin {
public:
    ~MountPin();

    // baseFd: the base directory's descriptor (TrustedDir). needed: paths the
    // tool still uses (its run and cache directories, a local repository,
    // its temporary directory), which the cover must not hide. A sticky
    // directory (as /tmp) fixes the names of root's entries only: below a
    // customer's directory in it, the sticky directory itself is covered, so
    // such a base is refused when the tool needs /tmp. paths: what the tool
    // reads, relative to the base; the way to each must not leave the base
    // but through a link only root can change on a way from "/" only root
    // can change (its target's tree is then pinned as the base's is), and
    // the directories below them that others than root can change are found
    // now (at most maxOpenDirs).
    // Throws "Failed to pin the backup directory (<path>): <reason>".
    static std::unique_ptr<MountPin> forBackup(int baseFd, const std::vector<std::string>& needed,
                                               const std::list<std::string>& paths);
    static constexpr size_t maxOpenDirs = 10000;

    // stagingFd: the tool's directory in the staging directory; it appears at
    // mountPoint (made here, root's, 0700, in a directory of root's), or,
    // with an empty mountPoint, on itself, reached as the working directory
    // the tool is started in. writable: absolute paths of directories or
    // files, on ways only root can change, that stay writable as they are;
    // ownDirs: absolute paths of directories on such ways where the tool
    // finds an empty file system of its own instead (ownDirBytes; the
    // tool's cache); a missing one is left out. Throws "Failed to pin the
    // restore directory (<mountPoint>): <reason>", the reason "the kernel
    // has no Landlock to contain the tool" where it has none.
    static std::unique_ptr<MountPin> forRestore(int stagingFd, const std::string& mountPoint,
                                                const std::vector<std::string>& writable = {},
                                                const std::vector<std::string>& ownDirs = {});
    static constexpr uint64_t ownDirBytes = 64 << 20;
    static constexpr size_t maxOwnDirs = 4;

    // The process's child sets the pin up before it runs the program. One
    // run per pin: the prepared tree is mounted by that run.
    void applyTo(Process& process) const;

    // The working directory's path as the tool sees it.
    const std::string& path() const { return fullPath; }
    // A backup's: the mounts the tool will see at and below the base, named
    // by their paths there (its copy's own table, not the host's).
    const MountOwners& view() const { return viewMounts; }

    // Tests only: runs in forBackup before the way from "/" to the base is
    // walked again.
    static inline void (*_walking)() = nullptr;
    // Tests only: runs in forBackup just before the base's mounts are
    // copied for the tool.
    static inline void (*_copying)() = nullptr;
    // Tests only: runs in forBackup once the copy is made, before the job
    // looks at what it holds.
    static inline void (*_copied)() = nullptr;
    // Tests only: runs in forBackup once the job knows what the copy holds.
    static inline void (*_viewListed)() = nullptr;
    // Tests only: runs in the tool's child once its mounts are set up,
    // before the program (the parent's thread waits; only system calls).
    static inline void (*_toolReady)() = nullptr;

private:
    MountPin() = default;
    static const char* childSetup(const void* data, int& err) noexcept;
    const char* setUp(int& err) const noexcept;
    const char* pinOpenDirs(int& err) const noexcept;
    const char* confine(int& err) const noexcept;
    const char* restrictWrites(int ownFds[], size_t ownCount, int pts, int& err) const noexcept;

    bool restore = false;
    // Mount the base on itself (its path is fixed as it is) rather than on
    // a covered way to it.
    bool selfMount = true;
    // Index in parts of the deepest directory that only root can change and
    // whose next entry is covered.
    size_t fixedDepth = 0;
    std::string fullPath;
    // fullPath's components, each ended by a zero byte, and pointers to them.
    std::string partsBuffer;
    std::vector<const char*> parts;
    // Each directory of that way, as the walk before found it.
    std::vector<std::pair<dev_t, ino_t>> wayIds;
    // The base is "/": the tool's root becomes the pinned tree itself.
    bool enterRoot = false;
    // Below the base, relative and free of links: the directories whose
    // entries others than root can change, and their device and inode.
    std::string openBuffer;
    std::vector<const char*> openDirs;
    std::vector<std::pair<dev_t, ino_t>> openIds;
    // A tree outside the base that a path reaches through root's own link,
    // on a way from "/" only root can change: its path's components free of
    // links, and the directories in it that others than root can change, as
    // for the base.
    struct Outside {
        std::string partsBuffer;
        std::vector<const char*> parts;
        std::string openBuffer;
        std::vector<const char*> openDirs;
        std::vector<std::pair<dev_t, ino_t>> openIds;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::vector<Outside> outside;
    // The directory to mount, as a detached tree made in this namespace.
    UniqueFd tree;
    MountOwners viewMounts;
    // A restore's tool directory is mounted on its working directory.
    bool onWorkDir = false;
    // A restore's writable places: detached trees and their paths.
    std::vector<UniqueFd> writableTrees;
    std::string writableBuffer;
    std::vector<const char*> writablePaths;
    // A restore's own places, by path; their file systems are made in the
    // child.
    std::string ownBuffer;
    std::vector<const char*> ownPaths;
    std::string ownSize;
    // The write rights Landlock handles for a restore, as the kernel knows
    // them.
    uint64_t handledWrites = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};
