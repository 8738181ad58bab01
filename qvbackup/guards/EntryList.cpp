#include "guards/EntryList.h"

#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "common/process/TrustedDir.h"
#include "guards/TreeWalk.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

// Named: the unity build puts the other walks' files beside this one.
namespace entrylist {

// A directory being listed: whether it may go to the tool whole, and what
// goes in its place where it may not.
struct Frame {
    std::string rel;
    uid_t owner;
    bool whole;
    // Each name with the account it is charged to.
    std::vector<std::pair<std::string, uid_t>> list;
    std::vector<PreStartResult::LeftOut> out;
    // Some of its names did not fit in the list (or in their owner's share).
    std::optional<uid_t> over;
};

class Lister : public TreeWalk::Visitor {
public:
    Lister(std::optional<uint32_t> toolsUid, PreStartResult& found, size_t maxBytes, UserMounts& mounts)
        : toolsUid(toolsUid),
          found(found),
          maxBytes(maxBytes),
          mounts(mounts),
          walk(*this, TreeWalk::Limits{}) {
        walk.judgeMounts(&mounts);
        for (const PreStartResult::LeftOut& e : found.leftOut) note(e);
    }

    // One backup path, as its names below the base (none: the base), each
    // step looked at before it is entered, as the walk before the tool's
    // first run does.
    void path(int base, const std::vector<std::string>& names) {
        std::string rel;
        for (const std::string& n : names) rel += (rel.empty() ? "" : "/") + n;
        if (rel.empty()) rel = ".";
        if (leftOut(rel)) return;
        UniqueFd parent(fcntl(base, F_DUPFD_CLOEXEC, 0));
        struct stat st {};
        uint64_t mount = 0, parentMount = 0;
        if (!parent.valid() || !TreeWalk::look(parent.get(), {}, st, parentMount)) return;
        // A directory on the way whose entries she could swap.
        bool loose = this->loose(st);
        for (size_t i = 0; i < names.size(); ++i) {
            if (!TreeWalk::look(parent.get(), names[i], st, mount)) return;
            // Left out already where it is a user's mount.
            if (mount != parentMount && mounts.madeBy(mount, st.st_dev)) return;
            loose = loose || this->loose(st);
            if (loose && swappedIn(rel, !S_ISDIR(st.st_mode))) return;
            if (i + 1 == names.size() && !S_ISDIR(st.st_mode)) {
                if (charged(st.st_uid) && !leftOut(rel))
                    leaveOut({rel, found.owned[uint32_t(st.st_uid)].why, false});
                else
                    add(nullptr, rel, st.st_uid);
                return;
            }
            if (!S_ISDIR(st.st_mode)) return;
            MountOwners::Placed placed =
                MountOwners::openPlaced(parent.get(), names[i].c_str(), O_DIRECTORY,
                                        [this](uint64_t id, dev_t dev) { return mounts.madeBy(id, dev); });
            if (placed.maker || !placed.fd.valid()) return;
            UniqueFd next = MountOwners::openThrough(placed.fd.get(), O_RDONLY | O_NONBLOCK);
            struct stat opened {};
            if (!next.valid() || fstat(next.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino)
                return;
            parent = std::move(next);
            parentMount = mount;
        }
        walk.walk(parent.get(), rel);
        if (walk.stopped()) {
            // What the stopped walk gave is not all there is: the path goes.
            std::erase_if(found.listing,
                          [&](const std::string& p) { return StringUtil::pathWithin(p, rel); });
            std::erase_if(found.leftOut, [&](const PreStartResult::LeftOut& e) {
                return e.path != rel && StringUtil::pathWithin(e.path, rel);
            });
            leaveOut({rel, "not looked at (" + walk.why() + "): not stored", true});
        }
    }

private:
    bool charged(uid_t uid) const {
        if (uid == 0 || (toolsUid && uid == *toolsUid)) return false;
        const auto hers = found.owned.find(uint32_t(uid));
        return hers != found.owned.end() && hers->second.out;
    }

    // Whether a line names rel, or a directory above it: by an index of the
    // lines, as each entry of the walk asks.
    bool leftOut(const std::string& rel) const {
        if (named.count(rel) || namedDirs.count(".")) return true;
        for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            if (namedDirs.count(rel.substr(0, at))) return true;
        return false;
    }

    void note(const PreStartResult::LeftOut& e) {
        named.insert(e.path);
        if (e.directory) namedDirs.insert(e.path);
    }

    void leaveOut(PreStartResult::LeftOut e) {
        note(e);
        found.leftOut.push_back(std::move(e));
    }

    // Her entry, with her reason, unless a line names it already.
    void name(std::vector<PreStartResult::LeftOut>& out, const std::string& rel, uid_t uid, bool dir) {
        if (leftOut(rel)) return;
        out.push_back({rel, found.owned[uint32_t(uid)].why, dir});
    }

    // An account's names take at most this much of the list, so one who
    // fills root's 1777 directory with names leaves the others theirs.
    size_t share(uid_t owner) const {
        return owner == 0 || (toolsUid && owner == *toolsUid) ? maxBytes : maxBytes / EntryList::ownerShares;
    }

    // rel for the tool, in the frame's list (none: the list itself),
    // charged to owner.
    void add(Frame* frame, const std::string& rel, uid_t owner) {
        if (leftOut(rel)) return;
        const size_t size = rel.size() + 1;
        size_t& owners = byOwner[owner];
        if (bytes + size > maxBytes || owners + size > share(owner)) {
            const std::optional<uid_t> whose =
                bytes + size > maxBytes ? std::nullopt : std::optional<uid_t>(owner);
            if (frame) {
                // 0 (root's share is the whole list): the list itself is full.
                if (!frame->over) frame->over = whose.value_or(0);
            } else {
                leaveOut({rel, tooMany(whose), true});
            }
            return;
        }
        bytes += size;
        owners += size;
        if (frame)
            frame->list.emplace_back(rel, owner);
        else
            found.listing.push_back(rel);
    }

    std::string tooMany(std::optional<uid_t> owner) const {
        const size_t over = owner ? share(*owner) : maxBytes;
        const std::string amount =
            over >= (1u << 20) ? std::to_string(over >> 20) + " MiB" : std::to_string(over) + " bytes";
        return "not looked at (more than " + amount + " of names" +
               (owner ? " of uid " + std::to_string(*owner) : std::string()) + " to list): not stored";
    }

    void drop(std::vector<std::pair<std::string, uid_t>>& list) {
        for (const auto& [p, owner] : list) {
            bytes -= p.size() + 1;
            byOwner[owner] -= p.size() + 1;
        }
        list.clear();
    }

    // What a line names already is not entered (the walk before the first
    // run may have been held there); a directory without the sticky bit
    // that others can write to, where a listed entry was swapped for hers
    // (or any such, past a few), goes whole, not walked.
    bool part(int, const TreeWalk::Level&, const std::string& entryName, const struct stat& st) override {
        const std::string rel = walk.path(entryName);
        if (leftOut(rel)) return true;
        if (!loose(st)) return false;
        const std::string* why = nullptr;
        for (const PreStartResult::LeftOut& at : found.swapped)
            if (StringUtil::pathWithin(at.path, rel) && at.path != rel) why = &at.why;
        if (!why && !found.unstickyOut) return false;
        frames.back().whole = false;
        frames.back().out.push_back(
            {rel, why ? *why : "others can write to it, and rename what others keep there: not stored",
             true});
        return true;
    }

    static bool shared(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
    // A directory whose entries someone left out may rename: one without
    // the sticky bit that others can write to, or one of hers (her own
    // sticky bit binds her not).
    bool loose(const struct stat& st) const {
        return S_ISDIR(st.st_mode) && (unsticky(st) || charged(st.st_uid));
    }
    static bool unsticky(const struct stat& st) {
        return S_ISDIR(st.st_mode) && shared(st) && !(st.st_mode & S_ISVTX);
    }

    // A backup path that leads through (or is) a directory without the
    // sticky bit that others can write to, where a listed entry was swapped
    // (or any such, past a few): it goes whole (true).
    bool swappedIn(const std::string& rel, bool file) {
        const std::string* why = nullptr;
        for (const PreStartResult::LeftOut& at : found.swapped)
            if (StringUtil::pathWithin(at.path, rel)) why = &at.why;
        if (!why && !found.unstickyOut) return false;
        leaveOut({rel, why ? *why : "others can write to it, and rename what others keep there: not stored",
                  !file});
        return true;
    }

    void enter(const TreeWalk::Level& dir) override {
        frames.push_back(
            {walk.path(), dir.st.st_uid, !shared(dir.st) && !charged(dir.st.st_uid), {}, {}, {}});
        if (frames.size() > 1 && !frames.back().whole) frames[frames.size() - 2].whole = false;
    }

    void entry(const TreeWalk::Level&, const std::string& entryName, const struct stat& st) override {
        Frame& here = frames.back();
        const std::string rel = walk.path(entryName);
        if (charged(st.st_uid)) {
            here.whole = false;
            name(here.out, rel, st.st_uid, false);
        } else {
            add(&here, rel, st.st_uid);
        }
    }

    void leave(const TreeWalk::Level&) override {
        Frame done = std::move(frames.back());
        frames.pop_back();
        Frame* parent = frames.empty() ? nullptr : &frames.back();
        std::vector<PreStartResult::LeftOut>& out = parent ? parent->out : found.leftOut;
        if (parent && !done.whole) parent->whole = false;
        if (done.whole) {
            drop(done.list);
            add(parent, done.rel, done.owner);
        } else if (done.over) {
            // Its names are not all in the list: it goes whole.
            drop(done.list);
            out.push_back({done.rel, tooMany(*done.over == 0 ? std::nullopt : done.over), true});
        } else if (done.list.empty() && charged(done.owner) && done.rel != ".") {
            // All of it hers: one line.
            name(out, done.rel, done.owner, true);
        } else {
            for (auto& named : done.list) {
                if (parent)
                    parent->list.push_back(std::move(named));
                else
                    found.listing.push_back(std::move(named.first));
            }
            out.insert(out.end(), std::make_move_iterator(done.out.begin()),
                       std::make_move_iterator(done.out.end()));
        }
    }

    void cut(const std::string& rel, const std::string& why) override {
        if (!frames.empty()) frames.back().whole = false;
        std::vector<PreStartResult::LeftOut>& out = frames.empty() ? found.leftOut : frames.back().out;
        if (!leftOut(rel)) out.push_back({rel, "not looked at (" + why + "): not stored", true});
    }

    const std::optional<uint32_t> toolsUid;
    PreStartResult& found;
    const size_t maxBytes;
    UserMounts& mounts;
    TreeWalk walk;
    std::vector<Frame> frames;
    // The lines' paths, and those of directories.
    std::set<std::string> named, namedDirs;
    size_t bytes = 0;
    std::map<uid_t, size_t> byOwner;
};

}  // namespace entrylist

using entrylist::Lister;

void EntryList::fill(const std::string& base, const std::list<std::string>& paths,
                     std::optional<uint32_t> toolsUid, PreStartResult& found, size_t maxBytes) {
    found.listing.clear();
    TrustedDir top;
    try {
        top = TrustedDir::open(base, "Failed to list the backup's entries", 0);
    } catch (const std::exception& e) {
        // Not an empty list: that would store nothing and answer OK.
        found.refusal = e.what();
        return;
    }
    UniqueFd baseFd(openat(top.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!baseFd.valid()) {
        found.refusal = "Failed to list the backup's entries (" + base + "): " + strerror(errno);
        return;
    }
    UserMounts mounts;
    Lister lister(toolsUid, found, maxBytes, mounts);
    for (const std::vector<std::string>& names : TreeWalk::pathNames(paths)) lister.path(baseFd.get(), names);
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Listed %zu entries for the tool to read",
                 found.listing.size());
}

PreStartCheck EntryList::check(std::string base, std::list<std::string> paths,
                               std::optional<uint32_t> toolsUid, PreStartResult found) {
    return [base = std::move(base), paths = std::move(paths), toolsUid,
            found = std::move(found)](PreStartResult& result) {
        result = found;
        fill(base, paths, toolsUid, result);
    };
}
