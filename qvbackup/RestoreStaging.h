#pragma once

#include "TrustedDir.h"
#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

// Where a tool that runs as root restores: a fresh private directory (root's,
// 0700) in the deepest directory on the way to the target that root alone
// controls, on the target's file system, so that neither the tool's paths nor
// its working directory run through anything a customer can change. Where the
// target's file system has no such directory (the target is, or lies in, a
// mount point of a customer's), the directory is made in the target itself:
// its owner can then rename it, but not reach into it, so only a tool that
// works from its working directory alone may use it. Once the tool has
// succeeded, moveIntoPlace() moves every entry into the target by
// descriptors, following no link (a link or file in the way is replaced, a
// directory merged), and keeps what came from storage outside input: no
// device node in a tree another account owns, no set-uid or set-gid file
// that belongs to anyone but the tree's owner.
//
// Loop thread of the channel that made it; the destructor removes what is
// left of the directory, by descriptors.
class RestoreStaging {
public:
    ~RestoreStaging();

    // With privateOnly, null when the target's file system has no directory
    // that root alone controls; without it the directory is then made in
    // the target, reached by targetPath (pathIsPrivate() false). Throws when
    // the directory cannot be made.
    static std::unique_ptr<RestoreStaging> make(TrustedDir& target, const std::string& targetPath,
                                                bool privateOnly);

    int fd() const { return stagingFd.get(); }
    const std::string& path() const { return stagingPath; }
    uid_t treeOwner() const { return owner; }
    // False when the directory lies where its owner's account can rename it
    // (no root-only directory on the target's file system): then only fd()
    // reaches it safely, and a tool that takes paths needs it pinned.
    bool pathIsPrivate() const { return privatePath; }

    // Throws std::runtime_error "Failed to move the restored files into
    // place: ..." naming the first entry that could not be moved; the others
    // are moved all the same.
    void moveIntoPlace();

private:
    RestoreStaging() = default;

    UniqueFd targetFd;
    UniqueFd stagingFd;
    // The directory that holds it, and its name there, for the removal.
    UniqueFd parentFd;
    std::string name;
    std::string stagingPath;
    uid_t owner = 0;
    bool privatePath = true;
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
std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore,
                                             StagingPath need = StagingPath::Private);

// After the tool's success: moves a staged restore into place and removes
// the staging directory. False, with error set and logged, when an entry
// could not be moved. Without staging: true.
bool placeRestored(std::unique_ptr<RestoreStaging>& staging, std::string& error);
