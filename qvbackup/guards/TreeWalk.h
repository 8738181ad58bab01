#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Root's walk of a tree that other accounts can change, depth first and by
// descriptors only: each directory is opened from its parent's descriptor
// (O_NOFOLLOW, O_NONBLOCK), each entry looked at with fstatat from it, so a
// link is never followed, no file, FIFO or device is opened, and a path of
// any length is walked. The walk holds one descriptor and one name (relative
// to its parent) per level it is in, and the place to go on from in its
// listing: no list of names to walk, so what it keeps is bounded by its
// depth, whatever the width of the tree.
//
// At its bounds (maxDepth levels, no descriptor left) the subtree it did not
// walk is handed to the visitor's cut(): the directory it did not enter. At
// maxEntries entries or maxCuts such subtrees it stops, and cuts the highest
// directory whose listing was not finished (the start itself where that is
// the one). Each start has bounds of its own: one tree that reaches them
// costs no later start anything.
//
// A directory the visitor takes as a part of its own (part()) is not
// entered: the visitor walks it later, as a start with its own bounds.
//
// With mounts to judge (judgeMounts), an entry on a file system an account
// other than root mounted (her FUSE daemon may never answer) is handed to
// mounted() and neither looked at nor entered: each entry is looked at with
// statx(AT_STATX_DONT_SYNC), whose mount id comes from the kernel's tables
// and whose attributes such a file system gives from its cache.
//
// Each entry looked at counts as progress of the check it runs in
// (PreStart::step).
//
// Any thread; as root. One walk per object.
class UserMounts;

class TreeWalk {
public:
    struct Limits {
        size_t maxEntries = 10'000'000;
        // A path of 4,096 bytes has at most 2,048 components.
        size_t maxDepth = 2048;
        // Subtrees cut at the other bounds; beyond it the walk stops as at
        // maxEntries.
        size_t maxCuts = 100;
    };

    // A directory being walked, as the visitor sees it.
    struct Level {
        std::string name;  // relative to its parent; "" for the start
        struct stat st {};
        uint64_t mount = 0;  // the kernel's id of the mount it lies on
    };

    class Visitor {
    public:
        virtual ~Visitor() = default;
        // A directory entered (the start included); depth() tells its level.
        virtual void enter(const Level& dir) = 0;
        // Every entry but a directory, with its parent.
        virtual void entry(const Level& parent, const std::string& name, const struct stat& st) = 0;
        // A directory left, its whole subtree walked or cut.
        virtual void leave(const Level& dir) = 0;
        // A directory about to be entered (parentFd: its parent's
        // descriptor): true where it is a part of its own, which this walk
        // does not enter (the visitor may walk it there and then).
        virtual bool part(int parentFd, const Level& parent, const std::string& name, const struct stat& st) {
            (void)parentFd, (void)parent, (void)name, (void)st;
            return false;
        }
        // A subtree not walked: its path relative to the start's parent
        // (built with path()), and why.
        virtual void cut(const std::string& rel, const std::string& why) = 0;
        // An entry (path()) on a file system uid mounted: not looked at.
        virtual void mounted(const std::string& rel, uid_t uid) { (void)rel, (void)uid; }
    };

    TreeWalk(Visitor& visitor, const Limits& limits) : visitor(visitor), limits(limits) {}

    // Judges each mount the walk crosses (the object outlives the walk).
    void judgeMounts(UserMounts* judge) { mounts = judge; }

    // name in dirFd (empty: dirFd itself), as lstat gives it, with the id
    // of the mount it lies on, without asking a FUSE daemon. False with
    // errno set where it cannot be looked at.
    static bool look(int dirFd, const std::string& name, struct stat& st, uint64_t& mount);

    // Backup paths as their names below the base, none below another (their
    // files would count twice); a path that leaves the base is the tool's to
    // refuse, and is not among them.
    static std::vector<std::vector<std::string>> pathNames(const std::list<std::string>& paths);

    // Walks the directory dirFd (duplicated; the caller keeps its own) as
    // the start, named startRel (its path relative to where the paths the
    // visitor builds begin: "." for none), which lies `above` levels below
    // where depth is counted from. Each call has bounds of its own.
    void walk(int dirFd, const std::string& startRel, size_t above = 0);

    // The path of the directory at the current depth, or of name in it.
    std::string path(const std::string& name = {}) const;
    size_t depth() const { return stack.size(); }
    // The levels above the current walk's start.
    size_t levelsAbove() const { return above; }
    // The last walk stopped at a bound (why() says which).
    bool stopped() const { return !stopWhy.empty(); }
    const std::string& why() const { return stopWhy; }

    // Tests only: the most bytes the walk's own structures held at once.
    size_t peakBytes() const { return peak; }

private:
    struct Open {
        int fd;
        off_t next;  // the listing's place to go on from
        bool seek;   // whether the listing must be put back there
        Level level;
    };

    void push(int fd, std::string name, const struct stat& st, uint64_t mount);
    void pop();
    void note();
    // Hands a subtree to the visitor; false once beyond maxCuts (stopped).
    bool cut(const std::string& rel, const std::string& why);
    // Ends the walk at a bound: what is left of this start is cut.
    void stop(const std::string& why);

    Visitor& visitor;
    Limits limits;
    UserMounts* mounts = nullptr;
    std::vector<Open> stack;
    std::string startRel;
    size_t above = 0;
    size_t entriesSeen = 0;
    size_t cuts = 0;
    std::string stopWhy;
    size_t bytes = 0;
    size_t peak = 0;
};
