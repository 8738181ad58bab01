#pragma once

#include "Util/MountOwners.h"
#include "Util/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

// The walk of a path for root, component by component: each component is
// opened from its parent's descriptor without following a link (O_PATH), a
// symbolic link is followed (from its own directory, at most 40 in one walk,
// as the kernel allows) only where nobody but the trusted accounts can change
// it, that is the link and its directory are theirs and the directory is not
// writable by its group or others; anything but a link or a directory on the
// way fails with ENOTDIR. No step enters a file system an account other
// than root mounted, nor asks it a thing: each entry is placed by its mount
// id (MountOwners) before anything looks at it, and one on such a mount
// fails the walk with EACCES ("'<path>' is covered by a file system mounted
// by uid N"). What else a step must satisfy, and what a missing
// component means, is the Rule's: TrustedDir (reaching a directory, making
// missing ones) and RootStorage (a store nobody else can change) differ only
// there.
//
// Any thread; one walk per object, with the caller's ids.
class TrustedWalk {
public:
    // Why a walk stops: the reason names the component; error is the errno of
    // the failing step, ELOOP for a link others can change.
    struct Refused {
        std::string reason;
        int error = 0;
    };

    // Shown paths: the caller's path up to the component, "/" for the root.
    class Rule {
    public:
        virtual ~Rule() = default;
        // Whether owner is one of the trusted accounts.
        virtual bool ours(uid_t owner) const = 0;
        // Whether nobody but the trusted accounts can change the entries of
        // a directory of theirs through its mode: by default written by
        // neither its group nor others.
        virtual bool closed(const struct stat& dir) const { return (dir.st_mode & 022) == 0; }
        // The root directory, at the start of an absolute path (top: the
        // caller's own path, not a link's target).
        virtual void root(const UniqueFd& root, bool top) = 0;
        // A component that is not there (errno ENOENT): a descriptor to go on
        // with (an invalid one fails the walk with errno), or none to end the
        // walk with an invalid descriptor. May throw Refused.
        virtual std::optional<UniqueFd> missing(int parent, const struct stat& parentStat,
                                                const std::string& part, const std::string& here,
                                                const std::string& parentShown) = 0;
        // A directory entered from its parent (".." too); may throw Refused.
        virtual void directory(const struct stat& parentStat, int dir, const struct stat& dirStat,
                               const std::string& part, const std::string& here,
                               const std::string& parentShown) = 0;
        // Each directory reached, the root included (shown "" for it on the
        // caller's own path).
        virtual void reached(const UniqueFd& dir, bool top, const std::string& shown) = 0;
        // Whether a link's absolute target is shown from "/" (else below the
        // link's own shown path).
        virtual bool showTargetsFromRoot() const = 0;
    };

    explicit TrustedWalk(Rule& rule) : rule(rule) {}

    // Walks path from at (absolute paths from "/"); shownStart: at's shown
    // path. The directory reached, or an invalid descriptor where the rule
    // ended the walk at a missing component. Throws Refused.
    UniqueFd walk(UniqueFd at, const std::string& path, bool top, const std::string& shownStart);

    // "<strerror(errno)> at '<where>'" with errno.
    static Refused failure(const std::string& where);

private:
    // Whose the mount with this id is, from the table read once per walk
    // (again once for a mount it does not know yet).
    std::optional<uid_t> madeBy(uint64_t id, dev_t dev);

    Rule& rule;
    int links = 0;
    std::optional<MountOwners> table;
    bool reread = false;
};
