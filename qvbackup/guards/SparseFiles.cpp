#include "guards/SparseFiles.h"

#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "common/process/TrustedDir.h"
#include "guards/LeasedFiles.h"
#include "guards/TreeWalk.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace {

// A file's or a directory's holes and its path.
struct Holed {
    uint64_t holes;
    std::string rel;
    bool operator<(const Holed& o) const { return std::tie(holes, rel) < std::tie(o.holes, o.rel); }
};

// The largest-holed entries, within a count and a number of bytes of
// paths: the smallest go first.
struct Largest {
    std::set<Holed> set;
    size_t bytes = 0;
    bool wants(uint64_t holes, size_t count) const {
        return count > 0 && (set.size() < count || holes > set.begin()->holes);
    }
    void add(Holed entry, size_t count, size_t maxBytes) {
        bytes += entry.rel.size();
        set.insert(std::move(entry));
        while (!set.empty() && (set.size() > count || bytes > maxBytes)) {
            bytes -= set.begin()->rel.size();
            set.erase(set.begin());
        }
    }
};

// One of her entries outside her parts: a directory whose whole subtree is
// hers in one that is not, or a file of hers in another's directory.
struct Outside {
    std::string rel;
    bool dir;
    uint64_t holes;
};

struct Owner {
    uint64_t holes = 0;
    Largest files;
    // Her directories whose whole subtree is hers, with its holes.
    Largest dirs;
    // Her entries outside her parts, at most maxOutsideBytes of paths;
    // beyond, or with her own files in a directory of hers
    // that holds others' entries, not all of hers are named.
    std::vector<Outside> outside;
    size_t outsideBytes = 0;
    bool complete = true;
};

// A directory being walked: its owner, whether all below it so far is
// hers, her holes below it, and the accounts' entries in it (by name:
// directories holding only their owner's, files) that name them where it
// is not one owner's alone.
struct Frame {
    uid_t owner;
    bool hersAlone;
    uint64_t holes = 0;
    std::vector<std::pair<uid_t, Outside>> pending;
};

// Names waiting in the frames at most (a few MiB), whatever the width.
constexpr size_t maxPending = 20000;

uint64_t add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

class Look : public TreeWalk::Visitor {
public:
    Look(std::optional<uint32_t> toolsUid, const SparseFiles::Limits& limits, const SparseFiles::FileIds& ids,
         SparseFiles::Found& found, UserMounts& mounts)
        : toolsUid(toolsUid),
          limits(limits),
          ids(ids),
          found(found),
          mounts(mounts),
          shared(*this, TreeWalk::Limits{limits.maxEntries, limits.maxDepth, limits.maxCuts}),
          own(*this, TreeWalk::Limits{limits.maxEntries, limits.maxDepth, limits.maxCuts}) {
        shared.judgeMounts(&mounts);
        own.judgeMounts(&mounts);
    }

    // One backup path, as its names below the base (none: the base). Each
    // name on the way is looked at before it is entered: one on a file
    // system an account mounted is named, and nothing below it looked at.
    void path(int base, const std::vector<std::string>& names) {
        std::string rel;
        if (names.empty()) return tree(base, ".");
        UniqueFd parent(fcntl(base, F_DUPFD_CLOEXEC, 0));
        struct stat st {
        }, above{};
        uint64_t mount = 0, parentMount = 0;
        if (!parent.valid() || !TreeWalk::look(parent.get(), {}, above, parentMount)) return;
        for (size_t i = 0; i < names.size(); ++i) {
            rel += (rel.empty() ? "" : "/") + names[i];
            if (!TreeWalk::look(parent.get(), names[i], st, mount)) return;
            if (mount != parentMount) {
                if (const std::optional<uid_t> uid = mounts.madeBy(mount, st.st_dev))
                    return this->mounted(rel, *uid);
            }
            if (i + 1 == names.size()) break;
            if (!S_ISDIR(st.st_mode)) return;
            UniqueFd next(openBeside(parent.get(), names[i], rel));
            struct stat opened {};
            if (!next.valid() || fstat(next.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino)
                return;
            parent = std::move(next);
            above = opened;
            parentMount = mount;
        }
        if (!S_ISDIR(st.st_mode)) return file(st, rel, nullptr);
        UniqueFd dir(openBeside(parent.get(), names.back(), rel));
        if (!dir.valid()) return;
        // Her directory named by the job, in root's: a part of its own.
        if (others(st.st_uid) && !others(above.st_uid)) return partWalk(dir.get(), rel, st.st_uid, 0);
        tree(dir.get(), rel);
    }

    bool others(uid_t uid) const { return uid != 0 && !(toolsUid && uid == *toolsUid); }

    size_t walkBytes() const { return std::max(shared.peakBytes(), own.peakBytes()); }

    std::map<uid_t, Owner> owners;
    // Each account's tree (her directory in root's): walked alone, with
    // bounds of its own, and left out alone.
    struct Part {
        std::string rel;
        uid_t owner;
        uint64_t holes = 0;  // her own below it
        bool hersAlone = false;
    };
    std::vector<Part> parts;

private:
    void tree(int dir, const std::string& rel) {
        base = rel == ".";
        walk = &shared;
        walk->walk(dir, rel);
    }

    // Her tree, walked at once with a walk of its own; at its bounds it
    // is left out whole, named with the bound.
    void partWalk(int dir, const std::string& rel, uid_t owner, size_t above) {
        // A run before made no progress in it: left out whole.
        if (PreStart::skips(rel)) {
            found.cut.emplace_back(
                rel, "the walk made no progress in it for " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::seconds>(PreStart::stallTime).count()) +
                         " s");
            return;
        }
        // Her share of check threads is held in her files already: this
        // walk would be the next one held there.
        if (PreStart::ownerShareFull(owner)) {
            found.cut.emplace_back(rel, std::to_string(PreStart::maxPerAccount) +
                                            " checks held in files of uid " + std::to_string(owner) +
                                            " still run");
            return;
        }
        parts.push_back({rel, owner});
        std::vector<Frame> outer;
        outer.swap(frames);
        TreeWalk* const was = walk;
        const bool wasBase = base;
        walk = &own;
        base = false;
        inPart = parts.size() - 1;
        PreStart::at(rel, owner);
        own.walk(dir, rel, above);
        PreStart::at({});
        if (own.stopped()) {
            found.cut.emplace_back(rel, own.why());
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Sparse files: left out %s, a tree of uid %u (%s)", Log::escape(rel).c_str(),
                         unsigned(owner), own.why().c_str());
        }
        inPart.reset();
        walk = was;
        base = wasBase;
        frames.swap(outer);
    }

    bool part(int parentFd, const TreeWalk::Level& parent, const std::string& name,
              const struct stat& st) override {
        if (inPart || !others(st.st_uid) || others(parent.st.st_uid)) return false;
        if (SparseFiles::partLooked) SparseFiles::partLooked(walk->path(name));
        bool named = false;
        UniqueFd dir(openBeside(parentFd, name, walk->path(name), &named));
        if (named) return true;
        struct stat opened {};
        // Swapped since the look, or out of descriptors: the shared walk
        // goes on as it would.
        if (!dir.valid() || fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino)
            return false;
        frames.back().hersAlone = false;
        partWalk(dir.get(), walk->path(name), st.st_uid, walk->depth() + walk->levelsAbove());
        return true;
    }

    void mounted(const std::string& rel, uid_t uid) override {
        if (!frames.empty()) frames.back().hersAlone = false;
        found.mounted.emplace_back(rel, uid);
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Sparse files: did not look at %s (%s)",
                     Log::escape(rel).c_str(), MountOwners::mountedByText(uid).c_str());
    }

    // The directory name in dir (rel below the base), following no link,
    // placed before it is opened and opened through what was placed: a file
    // system an account mounted there since the look is named and never
    // asked. -1 where it is not opened.
    int openBeside(int dir, const std::string& name, const std::string& rel, bool* named = nullptr) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -1;
        MountOwners::Placed placed =
            MountOwners::openPlaced(dir, name.c_str(), O_DIRECTORY,
                                    [this](uint64_t id, dev_t dev) { return mounts.madeBy(id, dev); });
        if (placed.maker) {
            mounted(rel, *placed.maker);
            if (named) *named = true;
        }
        if (!placed.fd.valid()) return -1;
        return MountOwners::openThrough(placed.fd.get(), O_RDONLY | O_NONBLOCK).release();
    }

    // An entry of an account's (name: in frame's directory), named where
    // that directory turns out not to be one owner's alone.
    void pend(Frame& frame, uid_t uid, const std::string& name, bool dir, uint64_t holes) {
        if (pending >= maxPending) {
            owners[uid].complete = false;
            return;
        }
        ++pending;
        frame.pending.emplace_back(uid, Outside{name, dir, holes});
    }

    void drop(Frame& frame) {
        pending -= frame.pending.size();
        frame.pending.clear();
    }

    void named(uid_t uid, Outside entry) {
        Owner& owner = owners[uid];
        if (owner.outsideBytes + entry.rel.size() > limits.maxOutsideBytes) {
            owner.complete = false;
            return;
        }
        owner.outsideBytes += entry.rel.size();
        owner.outside.push_back(std::move(entry));
    }

    void enter(const TreeWalk::Level& dir) override {
        const uid_t owner = dir.st.st_uid;
        if (!frames.empty() && frames.back().owner != owner) frames.back().hersAlone = false;
        // The base itself is never one of hers to leave out.
        const bool start = frames.empty();
        frames.push_back({owner, others(owner) && !(start && base), 0, {}});
    }

    void entry(const TreeWalk::Level&, const std::string& name, const struct stat& st) override {
        Frame& here = frames.back();
        if (st.st_uid != here.owner) here.hersAlone = false;
        if (others(st.st_uid)) pend(here, st.st_uid, name, false, holesOf(st));
        file(st, {}, &name);
    }

    static uint64_t holesOf(const struct stat& st) {
        const uint64_t allocated = uint64_t(st.st_blocks) * 512;
        return S_ISREG(st.st_mode) && st.st_size > 0 && uint64_t(st.st_size) > allocated
                   ? uint64_t(st.st_size) - allocated
                   : 0;
    }

    void leave(const TreeWalk::Level& level) override {
        Frame done = std::move(frames.back());
        frames.pop_back();
        if (done.hersAlone && done.holes > 0) {
            Owner& owner = owners[done.owner];
            if (owner.dirs.wants(done.holes, limits.maxDirsSummedPerOwner))
                owner.dirs.add({done.holes, walk->path()}, limits.maxDirsSummedPerOwner, limits.maxPathBytes);
        }
        // Her directory holding only hers names all below it; else what it
        // holds is named entry by entry.
        const bool top = frames.empty();
        if (done.hersAlone) {
            drop(done);
            if (!top)
                pend(frames.back(), done.owner, level.name, true, done.holes);
            else if (inPart)
                parts[*inPart].hersAlone = true;
            else
                named(done.owner, {walk->path(), true, done.holes});
        } else {
            for (auto& [uid, entry] : done.pending) {
                entry.rel = walk->path(entry.rel);
                named(uid, std::move(entry));
            }
            drop(done);
        }
        if (top) return;
        Frame& parent = frames.back();
        if (!done.hersAlone || done.owner != parent.owner)
            parent.hersAlone = false;
        else
            parent.holes = add(parent.holes, done.holes);
    }

    void cut(const std::string& rel, const std::string& why) override {
        if (!frames.empty()) frames.back().hersAlone = false;
        // What is not walked names nobody's entries: its owners are not all
        // named.
        for (auto& [uid, owner] : owners) owner.complete = false;
        if (rel == ".") return;
        found.cut.emplace_back(rel, why);
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Sparse files: did not look below %s (%s)",
                     Log::escape(rel).c_str(), why.c_str());
    }

    // A file: rel, or name in the directory being walked.
    void file(const struct stat& st, const std::string& rel, const std::string* name) {
        if (!S_ISREG(st.st_mode)) return;
        if (ids.contains({st.st_dev, st.st_ino})) {
            if (found.leased.size() < LeasedFiles::maxLeases)
                found.leased.push_back(name ? walk->path(*name) : rel);
            return;
        }
        // Root's own sparse files, and the tools', are root's choice.
        if (!others(st.st_uid)) return;
        const uint64_t allocated = uint64_t(st.st_blocks) * 512;
        if (st.st_size <= 0 || uint64_t(st.st_size) <= allocated) return;
        const uint64_t holes = uint64_t(st.st_size) - allocated;
        Owner& owner = owners[st.st_uid];
        owner.holes = add(owner.holes, holes);
        if (name && frames.back().owner == st.st_uid) frames.back().holes = add(frames.back().holes, holes);
        if (inPart && parts[*inPart].owner == st.st_uid)
            parts[*inPart].holes = add(parts[*inPart].holes, holes);
        if (owner.files.wants(holes, limits.maxPerOwner))
            owner.files.add({holes, name ? walk->path(*name) : rel}, limits.maxPerOwner, limits.maxPathBytes);
    }

    std::optional<uint32_t> toolsUid;
    const SparseFiles::Limits& limits;
    const SparseFiles::FileIds& ids;
    SparseFiles::Found& found;
    UserMounts& mounts;
    // Root's trees, and the parts: each its own bounds.
    TreeWalk shared, own;
    TreeWalk* walk = &shared;
    std::vector<Frame> frames;
    bool base = false;
    std::optional<size_t> inPart;
    size_t pending = 0;
};

// One owner's choice: her largest files while they fit her share of the
// command line, then, while what remains is beyond the budget, the lowest
// of her own directories that bring her within it. Returns what remains;
// taken: the holes each choice took, by its path.
uint64_t choose(Owner& owner, size_t share, const SparseFiles::Limits& limits, SparseFiles::Found& found,
                std::vector<std::pair<std::string, uint64_t>>& taken) {
    std::vector<Holed> files(owner.files.set.rbegin(), owner.files.set.rend());
    // Largest first, until what remains of hers is within the budget.
    std::vector<const Holed*> chosen;
    uint64_t left = owner.holes;
    size_t bytes = 0;
    for (const Holed& file : files) {
        if (left <= limits.holeBudget || bytes + file.rel.size() > share) break;
        bytes += file.rel.size();
        left -= file.holes;
        chosen.push_back(&file);
    }
    struct Candidate {
        const Holed* dir;
        uint64_t gain;  // what leaving it out takes beyond what is chosen
        bool gone = false;
    };
    std::vector<Candidate> candidates;
    for (const Holed& dir : owner.dirs.set) {
        uint64_t taken = 0;
        for (const Holed* file : chosen)
            if (StringUtil::pathWithin(file->rel, dir.rel)) taken += file->holes;
        candidates.push_back({&dir, dir.holes - std::min(dir.holes, taken)});
    }
    std::vector<std::string> dirs;
    while (left > limits.holeBudget && dirs.size() < limits.maxDirsPerOwner) {
        const uint64_t excess = left - limits.holeBudget;
        // The smallest that is enough alone, else the largest; of equal
        // gains the lowest (its path the longer).
        Candidate* best = nullptr;
        auto better = [&](const Candidate& c) {
            if (!best) return true;
            const bool enough = c.gain >= excess, bestEnough = best->gain >= excess;
            if (enough != bestEnough) return enough;
            if (c.gain != best->gain) return enough ? c.gain < best->gain : c.gain > best->gain;
            return c.dir->rel.size() > best->dir->rel.size();
        };
        for (Candidate& c : candidates) {
            if (c.gone || c.gain == 0) continue;
            size_t after = bytes + c.dir->rel.size();
            for (const Holed* file : chosen)
                if (StringUtil::pathWithin(file->rel, c.dir->rel)) after -= file->rel.size();
            if (after > share) continue;
            if (better(c)) best = &c;
        }
        if (!best) break;
        const std::string& rel = best->dir->rel;
        uint64_t absorbed = 0;
        for (const Holed* file : chosen)
            if (StringUtil::pathWithin(file->rel, rel)) {
                bytes -= file->rel.size();
                absorbed += file->holes;
            }
        std::erase_if(chosen, [&](const Holed* file) { return StringUtil::pathWithin(file->rel, rel); });
        bytes += rel.size();
        left -= std::min(left, best->gain);
        const uint64_t gain = best->gain;
        for (Candidate& c : candidates) {
            if (&c == best || StringUtil::pathWithin(c.dir->rel, rel))
                c.gone = true;
            else if (StringUtil::pathWithin(rel, c.dir->rel))
                c.gain -= std::min(c.gain, gain);
        }
        std::erase_if(dirs, [&](const std::string& d) {
            if (!StringUtil::pathWithin(d, rel)) return false;
            bytes -= d.size();
            return true;
        });
        taken.emplace_back(rel, gain + absorbed);
        dirs.push_back(rel);
    }
    for (const Holed* file : chosen) {
        taken.emplace_back(file->rel, file->holes);
        found.files.push_back(file->rel);
    }
    found.dirs.insert(found.dirs.end(), dirs.begin(), dirs.end());
    return left;
}

}  // namespace

SparseFiles::Found SparseFiles::below(const std::string& base, const std::list<std::string>& paths,
                                      std::optional<uint32_t> toolsUid) {
    return below(base, paths, toolsUid, Limits{});
}

SparseFiles::Found SparseFiles::below(const std::string& base, const std::list<std::string>& paths,
                                      std::optional<uint32_t> toolsUid, const Limits& limits,
                                      const FileIds& ids) {
    Found found;
    UserMounts mounts;
    std::string absolute = base;
    while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
    if (const std::optional<uid_t> uid = mounts.holding(absolute)) {
        found.mounted.emplace_back(".", *uid);
        return found;
    }
    TrustedDir top;
    try {
        top = TrustedDir::open(base, "Failed to look for sparse files", 0);
    } catch (const std::exception&) {
        // The tool's own start refuses such a base.
        return found;
    }
    UniqueFd baseFd(openat(top.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!baseFd.valid()) return found;
    Look look(toolsUid, limits, ids, found, mounts);
    for (const std::vector<std::string>& names : TreeWalk::pathNames(paths)) look.path(baseFd.get(), names);
    found.walkBytes = look.walkBytes();

    std::vector<std::pair<uid_t, Owner*>> over;
    for (auto& [uid, owner] : look.owners)
        if (owner.holes > limits.holeBudget) over.push_back({uid, &owner});
    if (!over.empty()) {
        const size_t share = limits.maxPathBytes / over.size();
        for (auto& [uid, owner] : over) {
            std::vector<std::pair<std::string, uint64_t>> taken;
            uint64_t left = choose(*owner, share, limits, found, taken);
            // Beyond what can be named within her bounds: her trees that
            // hold most of what remains go whole, rather than be read unseen.
            std::vector<std::pair<uint64_t, std::string>> remains;
            for (const auto& part : look.parts) {
                // One that holds another's entry is named entry by entry
                // below.
                if (left <= limits.holeBudget || part.owner != uid || !part.hersAlone) continue;
                uint64_t holes = part.holes;
                for (const auto& [rel, took] : taken)
                    if (StringUtil::pathWithin(rel, part.rel)) holes -= std::min(holes, took);
                if (holes > 0) remains.emplace_back(holes, part.rel);
            }
            std::sort(remains.rbegin(), remains.rend());
            for (const auto& [holes, rel] : remains) {
                if (left <= limits.holeBudget) break;
                left -= std::min(left, holes);
                found.partsOut.push_back(rel);
            }
            // Her holes count against her wherever they lie (a root-owned
            // 1777 directory, another's shared one): her entries there that
            // hold most of the rest go whole.
            std::vector<std::tuple<uint64_t, std::string, bool>> outside;
            for (const Outside& entry : owner->outside) {
                if (left <= limits.holeBudget) break;
                uint64_t holes = entry.holes;
                for (const auto& [rel, took] : taken)
                    if (rel == entry.rel || (entry.dir && StringUtil::pathWithin(rel, entry.rel)))
                        holes -= std::min(holes, took);
                if (holes > 0) outside.emplace_back(holes, entry.rel, entry.dir);
            }
            std::sort(outside.rbegin(), outside.rend());
            // Within what her share of the command line has left.
            size_t bytes = 0;
            for (const auto& [rel, took] : taken) bytes += rel.size();
            for (const auto& [holes, rel, dir] : outside) {
                if (left <= limits.holeBudget || bytes + rel.size() > share) break;
                bytes += rel.size();
                left -= std::min(left, holes);
                if (dir)
                    found.partsOut.push_back(rel);
                else if (std::find(found.files.begin(), found.files.end(), rel) == found.files.end())
                    found.files.push_back(rel);
            }
        }
    }
    // A part that holds another's entry is named entry by entry, as any
    // directory of hers that does.
    for (auto& part : look.parts)
        if (part.hersAlone) found.owned[part.owner].entries.push_back({part.rel, true});
    for (auto& [uid, owner] : look.owners) {
        if (owner.outside.empty() && owner.complete) continue;
        SparseFiles::Found::Owned& hers = found.owned[uid];
        for (Outside& entry : owner.outside) hers.entries.push_back({std::move(entry.rel), entry.dir});
        hers.complete = owner.complete;
    }
    for (auto& [uid, owned] : found.owned) std::sort(owned.entries.begin(), owned.entries.end());
    for (auto& part : look.parts) found.parts.push_back(std::move(part.rel));
    std::sort(found.parts.begin(), found.parts.end());
    std::sort(found.partsOut.begin(), found.partsOut.end());
    found.partsOut.erase(std::unique(found.partsOut.begin(), found.partsOut.end()), found.partsOut.end());

    // Anything below a subtree left out is named by it.
    std::sort(found.cut.begin(), found.cut.end());
    std::vector<std::pair<std::string, std::string>> cut;
    for (auto& c : found.cut)
        if (std::none_of(cut.begin(), cut.end(),
                         [&](const auto& k) { return StringUtil::pathWithin(c.first, k.first); }))
            cut.push_back(std::move(c));
    found.cut = std::move(cut);
    auto inCut = [&](const std::string& rel) {
        return std::any_of(found.cut.begin(), found.cut.end(),
                           [&](const auto& c) { return StringUtil::pathWithin(rel, c.first); });
    };
    std::erase_if(found.partsOut, inCut);
    auto inPartOut = [&](const std::string& rel) {
        return std::any_of(found.partsOut.begin(), found.partsOut.end(),
                           [&](const std::string& p) { return StringUtil::pathWithin(rel, p); });
    };
    std::erase_if(found.files, [&](const std::string& rel) { return inCut(rel) || inPartOut(rel); });
    std::erase_if(found.dirs, [&](const std::string& rel) { return inCut(rel) || inPartOut(rel); });
    found.dirs.insert(found.dirs.end(), found.partsOut.begin(), found.partsOut.end());
    found.partsOut.clear();
    std::erase_if(found.leased, [&](const std::string& rel) {
        return inCut(rel) || std::any_of(found.dirs.begin(), found.dirs.end(), [&](const std::string& d) {
                   return StringUtil::pathWithin(rel, d);
               });
    });
    std::erase_if(found.mounted, [&](const auto& m) {
        return inCut(m.first) || std::any_of(found.dirs.begin(), found.dirs.end(), [&](const std::string& d) {
                   return StringUtil::pathWithin(m.first, d);
               });
    });
    std::sort(found.mounted.begin(), found.mounted.end());
    std::sort(found.files.begin(), found.files.end());
    std::sort(found.dirs.begin(), found.dirs.end());
    std::sort(found.leased.begin(), found.leased.end());
    found.leased.erase(std::unique(found.leased.begin(), found.leased.end()), found.leased.end());
    return found;
}

PreStartCheck SparseFiles::preStartCheck(std::string base, std::list<std::string> paths,
                                         std::optional<uint32_t> toolsUid, bool leases) {
    return [base = std::move(base), paths = std::move(paths), toolsUid, leases](PreStartResult& result) {
        // restic opens a file without O_NONBLOCK: another process's lease on
        // it would hold the run for the kernel's lease-break time, per file.
        // The clock files' times come from: a finer one may run ahead of it.
        clock_gettime(CLOCK_REALTIME_COARSE, &result.lookedAt);
        const FileIds ids = leases ? LeasedFiles::held() : FileIds{};
        Found found = below(base, paths, toolsUid, Limits{}, ids);
        for (const auto& [rel, uid] : found.mounted)
            if (rel == ".")
                throw std::runtime_error("Failed to back up (" + base + "): it lies in " +
                                         MountOwners::mountedByText(uid));
        for (auto& [rel, uid] : found.mounted)
            result.leftOut.push_back(
                {std::move(rel), MountOwners::mountedByText(uid) + ": not stored", true});
        for (std::string& rel : found.leased)
            result.leftOut.push_back({std::move(rel), "held by another process: not stored"});
        for (std::string& rel : found.files) result.leftOut.push_back({std::move(rel), "sparse: not stored"});
        for (std::string& rel : found.dirs)
            result.leftOut.push_back(
                {std::move(rel), "sparse files beyond the account's share: not stored", true});
        for (auto& [rel, why] : found.cut)
            result.leftOut.push_back({std::move(rel), "not looked at (" + why + "): not stored", true});
        result.parts = std::move(found.parts);
        for (auto& [uid, owned] : found.owned) {
            PreStartResult::Owned& hers = result.owned[uid];
            for (auto& [rel, dir] : owned.entries) hers.entries.push_back({std::move(rel), {}, dir});
            hers.complete = owned.complete;
        }
    };
}
