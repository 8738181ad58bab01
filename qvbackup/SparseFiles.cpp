/*
 * Finds the files whose size exceeds their allocated blocks, adds up those holes by owning uid,
 * and picks the files to leave out for owners above the budget. below() reduces the backup paths
 * to ones that don't overlap and sends them through a single Walk, so the totals and the entry
 * limit cover the whole backup and not one path. The walk only gathers numbers and names; the
 * choice is made after it, when below() empties the heaps of the owners over the budget.
 * preStartCheck() wraps the same search as a callable to be run later.
 */
#include "SparseFiles.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "common/process/TrustedDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <utility>

namespace {

using Holed = std::pair<uint64_t, std::string>;

// holes counts every sparse file found for the owner, while largest keeps at most maxPerOwner of
// them, so the total can exceed the sum of what the heap holds.
struct Owner {
    uint64_t holes = 0;
    // The largest-holed files, smallest on top.
    std::priority_queue<Holed, std::vector<Holed>, std::greater<Holed>> largest;
};

// A directory below the base, reached without following any link.
int openBelow(int base, const std::string& rel) {
    // Zeroed first, since openat2 refuses a mode without a creating flag. O_NOFOLLOW covers the
    // last name alone; RESOLVE_NO_SYMLINKS covers the ones before it too.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // Negative on failure; otherwise the caller owns the descriptor.
    return int(fd);
}

class Walk {
public:
    Walk(int base, std::optional<uint32_t> toolsUid) : base(base), toolsUid(toolsUid) {}

    // One backup path, as its names below the base (none: the base).
    void path(const std::vector<std::string>& names) {
        if (names.empty()) return tree(".");
        std::string parent, rel;
        // Builds the whole path and the path of its parent: a, b, c give rel "a/b/c" and parent
        // "a/b"; a alone gives rel "a" and parent ".".
        for (size_t i = 0; i < names.size(); ++i) {
            if (i + 1 == names.size()) parent = rel.empty() ? "." : rel;
            rel += (rel.empty() ? "" : "/") + names[i];
        }
        UniqueFd dir(openBelow(base, parent));
        // The last name is examined from its parent, because it may be a file, which openBelow
        // cannot open. A link fails S_ISDIR and is then dropped by look().
        struct stat st {};
        if (!dir.valid() || fstatat(dir.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode))
            tree(rel);
        else
            look(st, rel);
    }

    std::map<uid_t, Owner> owners;

private:
    // Depth is the customer's choice: an explicit stack, not recursion.
    void tree(const std::string& top) {
        std::vector<std::string> toWalk = {top};
        while (!toWalk.empty() && !stopped) {
            // The stack holds paths, not descriptors: each directory is opened again from the base
            // and closed before the next, so a deep or wide tree does not use up descriptors.
            const std::string rel = std::move(toWalk.back());
            toWalk.pop_back();
            // Too long a path for openat2 is too long for the tools' own
            // opens by name as well; one that cannot be opened the tool
            // reports itself.
            int fd = openBelow(base, rel);
            if (fd < 0) continue;
            // On success the stream owns fd, which stays usable for fstatat below until closer
            // closes it; on failure fd is still ours to close.
            DIR* listing = fdopendir(fd);
            if (!listing) {
                close(fd);
                continue;
            }
            std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
            while (struct dirent* entry = readdir(listing)) {
                const char* name = entry->d_name;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                // Counted over all paths of this Walk. Entry 10,000,001 stops it; later trees are
                // then not entered, but the holes found so far still count.
                if (++entries > SparseFiles::maxEntries) {
                    stopped = true;
                    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                                 "Sparse files: stopped looking after %zu entries", SparseFiles::maxEntries);
                    return;
                }
                // Some file systems report DT_UNKNOWN, so those entries are settled by fstatat
                // below. Links, FIFOs, sockets and devices are dropped here without it.
                const unsigned char type = entry->d_type;
                if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
                // Names directly in the base get no "./" in front, so results read "a/b" whether
                // the walk began at "." or at "a".
                const std::string child = rel == "." ? std::string(name) : rel + "/" + name;
                if (type == DT_DIR) {
                    toWalk.push_back(child);
                    continue;
                }
                struct stat st {};
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode))
                    toWalk.push_back(child);
                else
                    look(st, child);
            }
        }
    }

    // Root's own sparse files, and the tools', are root's choice.
    void look(const struct stat& st, const std::string& rel) {
        if (!S_ISREG(st.st_mode) || st.st_uid == 0 || (toolsUid && st.st_uid == *toolsUid)) return;
        // st_blocks counts units of 512 bytes whatever the file system's block size: a file of
        // 1073741824 bytes with 8 blocks has 4096 allocated and 1073737728 in holes.
        const uint64_t allocated = uint64_t(st.st_blocks) * 512;
        // Also keeps the unsigned subtraction below from wrapping: a file of 100 bytes in 8 blocks
        // has more allocated than its size.
        if (st.st_size <= 0 || uint64_t(st.st_size) <= allocated) return;
        const uint64_t holes = uint64_t(st.st_size) - allocated;
        Owner& owner = owners[st.st_uid];
        // Stops at the maximum instead of wrapping to a small total that would pass the budget.
        owner.holes = holes > UINT64_MAX - owner.holes ? UINT64_MAX : owner.holes + holes;
        if (owner.largest.size() < SparseFiles::maxPerOwner)
            owner.largest.emplace(holes, rel);
        else if (holes > owner.largest.top().first) {
            // The heap is full, so the smallest makes room. A file with holes equal to the
            // smallest does not replace it.
            owner.largest.pop();
            owner.largest.emplace(holes, rel);
        }
    }

    // Borrowed: below() keeps the descriptor open for as long as the walk runs.
    int base;
    std::optional<uint32_t> toolsUid;
    size_t entries = 0;
    bool stopped = false;
};

// The backup paths as names below the base, none below another (their files
// would count twice); a path that leaves the base is the tool's to refuse.
std::vector<std::vector<std::string>> pathNames(const std::list<std::string>& paths) {
    std::vector<std::vector<std::string>> ways;
    for (const std::string& path : paths) {
        // "./home//a/" becomes home, a; "." becomes an empty list, which path() takes as the base
        // itself.
        std::vector<std::string> names;
        bool leaves = false;
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part == "..") leaves = true;
            if (!part.empty() && part != ".") names.push_back(part);
        }
        if (!leaves) ways.push_back(std::move(names));
    }
    // Sorting puts a path ahead of everything below it, so comparing with the last kept one is
    // enough: of a, a/b and b, a and b stay. An empty list sorts first and covers all others;
    // duplicates go the same way. The size test must come before std::equal, which would read past
    // a shorter list.
    std::sort(ways.begin(), ways.end());
    std::vector<std::vector<std::string>> kept;
    for (auto& names : ways)
        if (kept.empty() || names.size() < kept.back().size() ||
            !std::equal(kept.back().begin(), kept.back().end(), names.begin()))
            kept.push_back(std::move(names));
    return kept;
}

}  // namespace

std::vector<std::string> SparseFiles::below(const std::string& base, const std::list<std::string>& paths,
                                            std::optional<uint32_t> toolsUid) {
    TrustedDir top;
    try {
        top = TrustedDir::open(base, "Failed to look for sparse files", 0);
    } catch (const std::exception&) {
        // The tool's own start refuses such a base.
        return {};
    }
    Walk walk(top.fd.get(), toolsUid);
    for (const std::vector<std::string>& names : pathNames(paths)) walk.path(names);

    // Pointers into walk.owners, which must not change from here on.
    std::vector<Owner*> over;
    for (auto& [uid, owner] : walk.owners)
        if (owner.holes > holeBudget) over.push_back(&owner);
    std::vector<std::string> found;
    if (over.empty()) return found;
    // Two owners over the budget get 262144 bytes each. The return above also rules out a division
    // by zero.
    const size_t share = maxPathBytes / over.size();
    for (Owner* owner : over) {
        // The heap gives up its smallest first, so files is in ascending order and is read
        // backwards below.
        std::vector<Holed> files;
        while (!owner->largest.empty()) {
            files.push_back(owner->largest.top());
            owner->largest.pop();
        }
        // Largest first, until what remains of hers is within the budget.
        uint64_t left = owner->holes;
        // Holes of 2, 1 and 0.5 GiB make 3.5 in total: leaving out the first leaves 1.5, the
        // second 0.5, and the third file is stored.
        size_t bytes = 0;
        for (auto it = files.rbegin(); it != files.rend() && left > holeBudget; ++it) {
            // The first path that does not fit ends this owner's selection, even if a shorter one
            // would follow.
            if (bytes + it->second.size() > share) break;
            bytes += it->second.size();
            left -= it->first;
            found.push_back(std::move(it->second));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

PreStartCheck SparseFiles::preStartCheck(std::string base, std::list<std::string> paths,
                                         std::optional<uint32_t> toolsUid) {
    // The callable owns its base and paths, and the walk happens when it is called, not when it is
    // made.
    return [base = std::move(base), paths = std::move(paths), toolsUid](PreStartResult& found) {
        for (std::string& rel : below(base, paths, toolsUid))
            found.leftOut.push_back({std::move(rel), "sparse: not stored"});
    };
}
