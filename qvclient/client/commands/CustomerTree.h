#pragma once

#include "Util/UniqueFd.h"

#include <sys/types.h>

struct stat;

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A customer's base directory held open, and the file manager's work below
// it through descriptors: a path is resolved by the kernel beneath the
// base's descriptor in one step (FileUtil::openBeneath), and an entry is then
// reached with *at calls relative to its parent's descriptor, so a directory
// swapped for a link between a check and its use never leads outside.
//
// Everything runs with the calling thread's identity: the caller holds the
// customer's UserSwitchLock around the whole use, so the file system's
// permission checks are the customer's, and a path into a directory the
// customer may not search fails like a missing one. One object serves one
// request on one thread; nothing is shared.
class CustomerTree {
public:
    // Deepest directory level a recursive copy descends to; below it the
    // copy fails with ELOOP (each level holds two descriptors). Removal has
    // no such bound.
    static constexpr int maxDepth = 100;

    // Opens base (its own path resolved as usual). valid() tells; error()
    // holds the errno of a failure.
    explicit CustomerTree(const std::string& base);

    bool valid() const { return _base.valid(); }
    int error() const { return _error; }
    int fd() const { return _base.get(); }

    // rel with empty and "." components dropped and "x/.." folded; "" names
    // the base itself. Nothing when it climbs above the base.
    static std::optional<std::string> normal(const std::string& rel);

    // Opens a normal() path below the base, links followed as long as they
    // stay beneath it, without waiting (see reopen). An absolute link counts
    // as beneath when its target starts with the base's path (as given, or
    // resolved) and stays below it from there; it is followed from the
    // base. -1 with errno (EXDEV: it leads outside).
    int open(const std::string& rel, int flags, mode_t mode = 0) const;

    // Opens a normal() path below the base as an O_PATH descriptor, one name
    // at a time from the descriptor of the directory before it, links
    // followed as open() follows them (the last one only when followLast).
    // seen is called with each descriptor reached, the base first, before
    // anything is looked up beneath it: a place it throws for is never
    // entered, whatever is mounted or swapped in by name meanwhile. -1 with
    // errno on failure.
    int openStepwise(const std::string& rel, bool followLast, const std::function<void(int)>& seen) const;

    // A normal() path as its parent directory (an O_PATH descriptor) and its
    // last name, the parent resolved as open() does; the base's own entry is
    // named in the directory above the base. 0 or the errno of the failure.
    struct Entry {
        UniqueFd parent;
        std::string name;
    };
    int entry(const std::string& rel, Entry& out) const;

    // Copies the entry from (in fromDir) to the new name to (in toDir): a
    // symbolic link as a link, a regular file through CustomerFile (so a FIFO
    // swapped in fails at once with EINVAL instead of blocking) with its
    // holes kept, a directory only when recursive, with its contents;
    // anything else fails with EINVAL, its file type (S_IFMT bits) into
    // *kind when given. Permission bits are copied without set-id or sticky
    // bits. 0 or the first failure's errno; what was copied before stays.
    // The caller refuses a target inside the source (within).
    static int copy(int fromDir, const std::string& from, int toDir, const std::string& to, bool recursive,
                    mode_t* kind = nullptr);
    // Removes the entry (a link itself, never its target); a directory with
    // its contents when recursive, however deep, holding one directory open
    // at a time. 0 or the first failure's errno (ESTALE when a directory was
    // moved while it was being emptied); what was removed before stays.
    static int remove(int dir, const std::string& name, bool recursive);

    // Whether the directory dirFd is dir (its status) or lies below it:
    // device and inode compared up dirFd's parents, as far as the base.
    bool within(int dirFd, const struct stat& dir) const;

    // What an O_PATH descriptor names, opened again with flags, or its
    // permission bits changed; -1 with errno on failure. Like open(), the
    // open never waits: a FIFO or a file lease another process holds fails
    // it at once (EWOULDBLOCK for a lease); O_NONBLOCK is cleared again
    // unless flags hold it.
    static int reopen(int pathFd, int flags);
    static int chmod(int pathFd, mode_t mode);

private:
    int openResolved(const std::string& rel, int flags, mode_t mode) const;
    // rel with every link on the way replaced by its target, by hand: what
    // is left is a path of plain names beneath the base ("" the base). The
    // last name stays as it is unless followLast. 0 or the errno (EXDEV:
    // it leads outside, ELOOP: too many links).
    int walk(const std::string& rel, bool followLast, std::string& out) const;
    // One walk; EAGAIN when the tree changed under it.
    int walkOnce(const std::string& rel, bool followLast, std::string& out) const;
    // The components of an absolute link target below the base, if it
    // names a place there.
    std::optional<std::vector<std::string>> beneath(const std::string& target) const;

    std::string _path;
    std::vector<std::vector<std::string>> _prefixes;
    UniqueFd _base;
    int _error = 0;
};
