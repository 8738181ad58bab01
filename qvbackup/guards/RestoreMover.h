#pragma once

#include "guards/UserMounts.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class RestoreStaging;

// How the entries of one directory in place are judged.
struct Judged {
    // An account other than root can write the directory where they land
    // (as it was before the restore) or one on the way to it.
    bool exposed = false;
    // ... or can move a directory on the way to their own entries.
    bool childWay = false;
    // The landing directory.
    struct stat landing {};
    // Where exposed: the owner everything that lands belongs to, the
    // landing directory's as it was before the restore (as the restore
    // made it, for one it made in a place of root's).
    uid_t owner = 0;
    // The archive comes from storage others could shape: whatever the
    // landing, judged as where others write, and the owners it names count
    // for nothing.
    bool othersShaped = false;
    // For such an archive, the one account its entries may land as: the
    // target's owner. Nothing lands as root's, nor in a directory another
    // account had.
    uid_t account = 0;
};

// Regular files with more than one name in the staged tree: how many of
// their names lie in it. A file with a name elsewhere is none of the tool's
// making.
using LinkCounts = std::map<std::pair<dev_t, ino_t>, nlink_t>;

void countLinks(int dirFd, LinkCounts& counts, int depth);

// The move of a staged tree into place (RestoreStaging::moveIntoPlace): the
// entries of one staged directory into one directory in place, by
// descriptors, each judged by where it lands.
class RestoreMover {
public:
    RestoreMover(const RestoreStaging& staging, const struct stat& stagingSt, const struct stat& toolSt)
        : staging(staging), stagingSt(stagingSt), toolSt(toolSt) {}

    void merge(int from, int to, const std::string& shown, const Judged& judged);

    std::string firstFailure;
    LinkCounts links;

private:
    // A file that lands where others write, still in the private directory
    // where nobody else reaches it: the landing owner's, no capabilities
    // nor other privileged attributes, no ACL entry beyond the group's, no
    // set-id bit.
    bool clearFile(int from, const std::string& name, const struct stat& st, uid_t owner);

    // The landing directory's default ACL onto a staged entry that is not a
    // directory or link.
    bool inherit(int from, const std::string& name, const std::string& defaultAcl);

    // The mode an entry keeps where others write to the directory where it
    // lands: none of its set-id bits.
    static mode_t allowedMode(const struct stat& st) { return st.st_mode & 01777; }

    // The group an entry that lands where others write gets: its own where
    // the owner is in it, else the owner's primary group.
    gid_t groupFor(uid_t uid, gid_t gid);
    // The account's primary group first (-1 where there is no such
    // account), then the groups it is in.
    const std::vector<gid_t>& groupsOf(uid_t uid);
    // Whether the account could make an entry in the directory dir.
    bool couldWrite(uid_t uid, const struct stat& dir);
    // Where others write, the owner an entry with status st lands as: the
    // landing owner's, but in a sticky directory the owner root's own
    // archive names where that account could have made it there. False
    // when nobody but root could own it there.
    bool ownerFor(const Judged& judged, const struct stat& st, uid_t& owner);
    // Whether the entry (status st, landing as owner's) may take the place
    // of what is there: in a sticky directory others write, only its owner
    // or the directory's replaces an entry.
    // there: what is in place now, nullptr for nothing.
    bool mayReplace(const struct stat* there, const struct stat& st, const Judged& judged, uid_t owner);

    // judged: how entries of the directory "to" are judged. there: name in
    // place as placeIn() found it (an O_PATH descriptor, or none), with
    // its status.
    void moveDirectory(int from, int to, const std::string& name, const struct stat& st,
                       const std::string& here, const Judged& judged, uid_t owner,
                       const std::string& defaultAcl, UniqueFd there, const struct stat* thereSt);
    // name in the directory to, placed before anything looks at it
    // (MountOwners::openPlaced): where it is a file system an account other
    // than root mounted, maker names that account. Nothing lands there:
    // root would write into what her daemon answers as it likes.
    MountOwners::Placed placeIn(int to, const std::string& name);

    void fail(const std::string& here) { failWith(here, strerror(errno)); }
    void failWith(const std::string& here, const std::string& why) {
        if (firstFailure.empty()) firstFailure = "'" + here + "': " + why;
    }

    const RestoreStaging& staging;
    struct stat stagingSt;
    struct stat toolSt;
    std::map<uid_t, std::vector<gid_t>> groups;
    UserMounts mounts;
};
