#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "common/process/TrustedDir.h"

#include <sys/types.h>

struct dqblk;

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

// Where a tool that runs as root restores: a fresh private directory (root's,
// 0700) in the deepest directory on the way to the target that root alone
// controls, on the target's file system, so that neither the tool's paths nor
// its working directory run through anything a customer can change. The tool
// works in a directory one level below it (toolFd()): an archive's entry for
// "." changes that one only, so the staging directory stays root's 0700 for
// the whole job, and nothing moves when it is not. Where the
// target's file system has no such directory (the target is, or lies in, a
// mount point of a customer's), the directory is made in the target itself:
// its owner can then rename it, but not reach into it, so only a tool that
// works from its working directory alone may use it. Once the tool has
// succeeded, moveIntoPlace() moves every entry into the target by
// descriptors, following no link (a link or file in the way is replaced, a
// directory merged), and keeps what came from storage outside input. A
// staged file with a name outside the staged tree (a hard link the tool
// should never have been able to make) is neither moved nor changed. Each
// entry is judged by the directory where it lands, as that directory was
// before the restore (a directory the restore makes, as the place it was
// made in): where an account other than root can write (or could, or owned)
// that directory or one on the way to it, or wherever it lands when the
// archive comes from storage others could shape (anything but root's own
// local store), what lands there is what could have been made there: the
// landing directory's owner's, except that in a sticky directory an entry
// that root's own archive names as made by an account that could write
// there stays that account's, and that nothing else lands as root's in a
// sticky directory others write, nor takes the place there of another
// account's entry its owner could not have replaced (such an entry is not
// moved); with its group only where the owner is in it (else the owner's primary group), and never with
// a set-uid or set-gid bit, a device node, a trusted or security attribute
// (file capabilities), or an ACL entry granting another account more than
// the group has. (RestoreMover judges; StagingCleanup.cpp removes.) An existing directory another account
// owned or could write keeps its owner. An existing directory keeps its owner, mode and attributes unless the
// restore holds that directory itself: it lies at or below a requested path, and is not one of the
// directories on the way to a requested path, which the job makes in the tool's directory before the tool
// runs and knows by their inodes (never by times an archive can name); a held directory gets the staged
// one's mode, ACLs and extended attributes (and owner, where the rule above does not decide). A directory
// the job made on the way that is not in place yet is made as the tool would have made it there: 0755,
// owned by the owner of the directory where it lands. From storage others could shape, an entry lands as
// the target's owner or not at all: never as root's, and never in a directory another account had. An
// entry that brings no ACL of its own gets the landing directory's default ACL as the kernel gives it on
// create.
//
// While it exists, the job's record names it (jobRecords), so that a worker
// killed meanwhile leaves it to the next one to remove.
//
// Loop thread of the channel that made it; the destructor removes what is
// left of the directory, by descriptors (remove()).
// Who could have shaped the archive a restore brings.
enum class ArchiveSource {
    // Root's own local store, which nobody else can change.
    RootsOwn,
    // Any other: a remote store reached with a customer's credentials.
    OthersShape,
};

class RestoreStaging {
public:
    ~RestoreStaging();

    // Tests only: runs before each pass of the clean-up over a directory
    // (its descriptor and its path below the staging directory).
    static std::function<void(int dirFd, const std::string& shown)> cleanupStep;

    // With privateOnly, null when the target's file system has no directory
    // that root alone controls; without it the directory is then made in
    // the target, reached by targetPath (pathIsPrivate() false). Throws when
    // the directory cannot be made.
    // jobId (not 0) names the job's record; paths are the restore's
    // requested paths (none: the whole archive).
    // source: where the archive comes from.
    static std::unique_ptr<RestoreStaging> make(TrustedDir& target, const std::string& targetPath,
                                                bool privateOnly, uint64_t jobId = 0,
                                                const std::list<std::string>& paths = {},
                                                ArchiveSource source = ArchiveSource::OthersShape);

    // An earlier worker's staging directory dir/name, as its job's record
    // names it: emptied and removed by descriptors when the name still leads
    // to that very directory (dev, ino), root's. True when it was removed or
    // is no longer there; false (logged) when it could not be removed.
    static bool removeLeftover(const std::string& dir, const std::string& name, uint64_t dev, uint64_t ino);

    // The staging directory (root's, 0700).
    int fd() const { return stagingFd.get(); }
    const std::string& path() const { return stagingPath; }
    // The tool's directory in it, which the tool restores into.
    int toolFd() const { return toolDirFd.get(); }
    std::string toolPath() const { return stagingPath + "/tree"; }
    // False when the directory lies where its owner's account can rename it
    // (no root-only directory on the target's file system): then only fd()
    // reaches it safely, and a tool that takes paths needs it pinned.
    bool pathIsPrivate() const { return privatePath; }

    // Throws std::runtime_error "Failed to move the restored files into
    // place: ..." naming the first entry that could not be moved; the others
    // are moved all the same.
    // The staging directory is no longer root's alone (its owner, its mode
    // 0700, no ACL, the tool's directory in it): nothing is moved.
    void moveIntoPlace();

    // Empties and removes the staging directory, walking down by the
    // descriptors it holds only: false, with error, when it cannot finish
    // (a directory in it was moved away meanwhile, say); the job's record
    // keeps naming it then. Once only; the destructor does it otherwise.
    // (leaveWorkDir(), removeTree(), recordRemoved().)
    bool remove(std::string& error);

    // The parts of the move and the removal, for a move on a thread of its
    // own (RestorePlacing). Loop thread: stops the space watch and leaves
    // the staging directory as the process's working directory.
    void leaveWorkDir();
    // Any one thread at a time, after leaveWorkDir(): the removal, which
    // touches nothing but this object's own descriptors; no job record.
    // Afterwards the destructor has nothing left to do.
    bool removeTree(std::string& error);
    // Loop thread: the job's record no longer names what removeTree()
    // removed.
    void recordRemoved();
    // Any thread: the move stops at its next entry (what is not moved then
    // goes with the staging directory).
    void stopMove() { moveStopped = true; }
    // Tests only: runs on the moving thread before each entry is moved (its
    // path in the staged tree). A plain pointer: set it while no move runs.
    static inline void (*moveStep)(const std::string& shown) = nullptr;
    // Tests only: as moveStep, once what is in place at the entry's name
    // has been placed among the mounts, before anything looks at it.
    static inline void (*movePlaced)(const std::string& shown) = nullptr;
    bool moveStopRequested() const { return moveStopped; }

    // Where others write the target, or the archive comes from storage
    // others could shape, the restore may take no more room than the
    // target's owner could have: what her quota leaves her, and the space
    // above the file system's root reserve (root's tool writes into both
    // unchecked). 0: no such bound (root's alone from root's own store, or
    // no room asked).
    uint64_t spaceBound() const { return bounded ? budget : 0; }
    // Where the quota is read: quotactl_fd(2) unless replaced (tests put
    // their own in place while no restore is being made). nullptr restores
    // the default.
    using QuotaCall = int (*)(int fd, unsigned cmd, uid_t id, struct dqblk* quota);
    static void setQuotaCall(QuotaCall call);
    // While the tool runs: checks the file system every 0.1 s and calls
    // exceeded, once, with the reason when the restore has taken its bound
    // or the space above the reserve is gone. Nothing where unbounded.
    void watchSpace(EventLoop& loop, std::function<void(const std::string& why)> exceeded);
    // The reason, empty while within the bound.
    std::string spaceExceeded() const;
    // The reason given when the bound stopped the tool.
    std::string spaceText() const;

    // Whether the restore holds the staged directory rel (relative to the
    // staging directory) whose status is st.
    bool holds(const std::string& rel, const struct stat& st) const;
    // Whether the staged directory with status st is one the job made on
    // the way to a requested path (the archive's own is not).
    bool madeOnTheWay(const struct stat& st) const;

private:
    RestoreStaging() = default;
    std::string parentPath() const;
    void makeTheWay();
    void boundSpace(const struct stat& targetSt);

    UniqueFd targetFd;
    UniqueFd stagingFd;
    UniqueFd toolDirFd;
    // The directory that holds it, and its name there, for the removal.
    UniqueFd parentFd;
    std::string name;
    std::string stagingPath;
    bool privatePath = true;
    uint64_t jobId = 0;
    // Requested paths, without "./", leading or trailing slashes.
    std::list<std::string> paths;
    bool wholeArchive = true;
    bool othersShaped = true;
    // The directories on the way to the requested paths, made in the
    // tool's directory before the tool ran (device, inode): the job's own
    // record of what it made, which no time an archive names can pass.
    std::set<std::pair<dev_t, ino_t>> madeDirs;
    bool bounded = false;
    uint64_t budget = 0;
    uint64_t freeAtStart = 0;
    WatcherPtr<EventWatcherTimer> spaceTimer;
    // removeTree() removed it; the record is still to be told.
    bool recordDue = false;
    std::atomic<bool> moveStopped{false};
};

// What a tool needs of its staging directory's path.
enum class StagingPath {
    // The tool is handed the path: only a directory no customer can rename.
    Private,
    // The tool works from its working directory alone (or pins the path
    // itself): a directory in the target will do where no private one can
    // be made.
    MayBeRenamed,
};

// Makes workDir the working directory of the tool that runs as uid (the
// caller holds that user's switch): reached as TrustedDir::enter does. A
// restore by root goes into a new staging directory, which is returned and
// entered instead. Throws with the texts of TrustedDir::enter, or when no
// staging directory can be made (with StagingPath::Private, also when none
// can be made where no customer can rename it).
// jobId, paths and source as for RestoreStaging::make.
std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore,
                                             StagingPath need = StagingPath::Private, uint64_t jobId = 0,
                                             const std::list<std::string>& paths = {},
                                             ArchiveSource source = ArchiveSource::OthersShape);

// The first of paths (requested paths of a restore, relative to dirFd) that
// is not there, reached below dirFd without following a link on the way;
// empty when all are. With patterns, a path with a wildcard ("*?[") counts
// as there (the tool matched it as a pattern).
// Each step is placed by its mount before it is looked at (root runs
// these): a step on a file system an account other than root mounted is
// never looked into, and throws std::runtime_error "Refused the restore:
// '<step>': it would land in a file system mounted by uid N" (the fixed
// steps of a pattern too).
// With before (from markPaths before the tool ran), a path that was there
// and is still the same entry with the same change time counts as missing:
// a restore that writes straight into its target and names no path it did
// not find (restic) changes every entry it restores.
struct PathMark {
    dev_t dev;
    ino_t ino;
    struct timespec ctime;
};
using PathMarks = std::map<std::string, PathMark>;
std::string firstMissingPath(int dirFd, const std::list<std::string>& paths, bool patterns,
                             const PathMarks& before = {});
// The requested paths (as firstMissingPath takes them) that are there now;
// throws as firstMissingPath does.
PathMarks markPaths(int dirFd, const std::list<std::string>& paths);
// "The archive does not hold '<path>'".
std::string notInArchiveText(const std::string& path);

// After the tool's success: moves a staged restore into place and removes
// the staging directory. False, with error set and logged, when an entry
// could not be moved or the staging directory could not be removed whole.
// Without staging: true.
bool placeRestored(std::unique_ptr<RestoreStaging>& staging, std::string& error);
