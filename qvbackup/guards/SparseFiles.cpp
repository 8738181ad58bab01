#include "guards/SparseFiles.h"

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
#include <set>
#include <tuple>
#include <utility>

namespace {

// A file's holes, its path and the top directory its holes were summed in
// (0: none, or summed as unknown since).
struct Holed {
    uint64_t holes;
    std::string rel;
    uint64_t top;
    bool operator>(const Holed& o) const { return std::tie(holes, rel) > std::tie(o.holes, o.rel); }
};

struct TopDir {
    uint64_t id;
    uint64_t holes = 0;
};

struct Owner {
    uint64_t holes = 0;
    // The largest-holed files, smallest on top.
    std::priority_queue<Holed, std::vector<Holed>, std::greater<Holed>> largest;
    // Her top directories' holes, and the same ordered by holes to give the
    // smallest up when there are too many.
    std::map<std::string, TopDir> tops;
    std::set<std::pair<uint64_t, std::string>> topsBySize;
};

// A directory below the base, reached without following any link.
int openBelow(int base, const std::string& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return int(fd);
}

class Walk {
public:
    Walk(int base, std::optional<uint32_t> toolsUid, const SparseFiles::Limits& limits)
        : base(base), toolsUid(toolsUid), limits(limits) {}

    // One backup path, as its names below the base (none: the base).
    void path(const std::vector<std::string>& names) {
        if (names.empty()) return tree(".");
        std::string parent, rel;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i + 1 == names.size()) parent = rel.empty() ? "." : rel;
            rel += (rel.empty() ? "" : "/") + names[i];
        }
        UniqueFd dir(openBelow(base, parent));
        struct stat st {};
        if (!dir.valid() || fstatat(dir.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode))
            tree(rel);
        else
            look(st, rel, nullptr);
    }

    std::map<uid_t, Owner> owners;

private:
    // A directory still to walk, and the chain of its parent: the owner of
    // the unbroken chain of same-owner directories above it, and the
    // highest of them.
    struct Pending {
        std::string rel;
        std::optional<uid_t> chainOwner;
        std::string top;
    };

    // Depth is the customer's choice: an explicit stack, not recursion.
    void tree(const std::string& start) {
        std::vector<Pending> toWalk;
        size_t pendingBytes = 0;
        auto push = [&](std::string child, const Pending& chain) {
            pendingBytes += child.size() + chain.top.size();
            toWalk.push_back({std::move(child), chain.chainOwner, chain.top});
            return pendingBytes <= limits.maxPendingBytes ||
                   stop(std::to_string(pendingBytes) + " bytes of names to walk");
        };
        toWalk.push_back({start, std::nullopt, {}});
        while (!toWalk.empty() && !stopped) {
            Pending dir = std::move(toWalk.back());
            toWalk.pop_back();
            pendingBytes -= std::min(pendingBytes, dir.rel.size() + dir.top.size());
            const std::string& rel = dir.rel;
            // Too long a path for openat2 is too long for the tools' own
            // opens by name as well; one that cannot be opened the tool
            // reports itself.
            int fd = openBelow(base, rel);
            if (fd < 0) continue;
            DIR* listing = fdopendir(fd);
            if (!listing) {
                close(fd);
                continue;
            }
            std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
            // This directory's chain: the base itself is never one of hers
            // to leave out.
            struct stat self {};
            Pending chain;
            if (rel != "." && fstat(fd, &self) == 0) {
                chain.chainOwner = self.st_uid;
                chain.top = dir.chainOwner == self.st_uid ? std::move(dir.top) : rel;
            }
            while (struct dirent* entry = readdir(listing)) {
                const char* name = entry->d_name;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                if (++entries > limits.maxEntries) {
                    stop(std::to_string(limits.maxEntries) + " entries");
                    return;
                }
                const unsigned char type = entry->d_type;
                if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
                std::string child = rel == "." ? std::string(name) : rel + "/" + name;
                if (type == DT_DIR) {
                    if (!push(std::move(child), chain)) return;
                    continue;
                }
                struct stat st {};
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (!push(std::move(child), chain)) return;
                } else
                    look(st, child, chain.chainOwner == st.st_uid ? &chain.top : nullptr);
            }
        }
    }

    // Stops the walk, logged once; false.
    bool stop(const std::string& after) {
        stopped = true;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Sparse files: stopped looking after %s",
                     after.c_str());
        return false;
    }

    // Root's own sparse files, and the tools', are root's choice.
    void look(const struct stat& st, const std::string& rel, const std::string* top) {
        if (!S_ISREG(st.st_mode) || st.st_uid == 0 || (toolsUid && st.st_uid == *toolsUid)) return;
        const uint64_t allocated = uint64_t(st.st_blocks) * 512;
        if (st.st_size <= 0 || uint64_t(st.st_size) <= allocated) return;
        const uint64_t holes = uint64_t(st.st_size) - allocated;
        Owner& owner = owners[st.st_uid];
        owner.holes = add(owner.holes, holes);
        const uint64_t topId = top ? count(owner, *top, holes) : 0;
        if (owner.largest.size() < limits.maxPerOwner)
            owner.largest.push({holes, rel, topId});
        else if (limits.maxPerOwner > 0 && holes > owner.largest.top().holes) {
            owner.largest.pop();
            owner.largest.push({holes, rel, topId});
        }
    }

    // Sums holes for her top directory; 0 where they went to the unknown
    // share.
    uint64_t count(Owner& owner, const std::string& top, uint64_t holes) {
        auto it = owner.tops.find(top);
        if (it == owner.tops.end()) {
            if (limits.maxTopDirsPerOwner == 0) return 0;
            // Full: the smallest sum so far goes to the unknown share.
            if (owner.tops.size() >= limits.maxTopDirsPerOwner) {
                auto smallest = owner.topsBySize.begin();
                owner.tops.erase(smallest->second);
                owner.topsBySize.erase(smallest);
            }
            it = owner.tops.emplace(top, TopDir{++lastTopId}).first;
        } else {
            owner.topsBySize.erase({it->second.holes, top});
        }
        it->second.holes = add(it->second.holes, holes);
        owner.topsBySize.emplace(it->second.holes, top);
        return it->second.id;
    }

    static uint64_t add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

    int base;
    std::optional<uint32_t> toolsUid;
    const SparseFiles::Limits& limits;
    size_t entries = 0;
    uint64_t lastTopId = 0;
    bool stopped = false;
};

// The backup paths as names below the base, none below another (their files
// would count twice); a path that leaves the base is the tool's to refuse.
std::vector<std::vector<std::string>> pathNames(const std::list<std::string>& paths) {
    std::vector<std::vector<std::string>> ways;
    for (const std::string& path : paths) {
        std::vector<std::string> names;
        bool leaves = false;
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part == "..") leaves = true;
            if (!part.empty() && part != ".") names.push_back(part);
        }
        if (!leaves) ways.push_back(std::move(names));
    }
    std::sort(ways.begin(), ways.end());
    std::vector<std::vector<std::string>> kept;
    for (auto& names : ways)
        if (kept.empty() || names.size() < kept.back().size() ||
            !std::equal(kept.back().begin(), kept.back().end(), names.begin()))
            kept.push_back(std::move(names));
    return kept;
}

// One owner's part: her largest files while they fit her share of the
// command line, then, while what remains is beyond the budget, her top
// directories holding most of the rest.
void choose(Owner& owner, size_t share, const SparseFiles::Limits& limits, SparseFiles::Found& found) {
    std::vector<Holed> files;
    while (!owner.largest.empty()) {
        files.push_back(owner.largest.top());
        owner.largest.pop();
    }
    std::reverse(files.begin(), files.end());
    // Largest first, until what remains of hers is within the budget.
    std::vector<Holed*> chosen;
    uint64_t left = owner.holes;
    size_t bytes = 0;
    for (Holed& file : files) {
        if (left <= limits.holeBudget || bytes + file.rel.size() > share) break;
        bytes += file.rel.size();
        left -= file.holes;
        chosen.push_back(&file);
    }
    std::vector<std::string> dirs;
    if (left > limits.holeBudget && limits.maxDirsPerOwner > 0) {
        // What leaving each out takes beyond the files already chosen.
        std::map<uint64_t, uint64_t> taken;
        for (const Holed* file : chosen)
            if (file->top) taken[file->top] += file->holes;
        std::vector<std::pair<uint64_t, const std::string*>> gains;
        for (const auto& [rel, top] : owner.tops) {
            const uint64_t gain = top.holes - std::min(top.holes, taken[top.id]);
            if (gain > 0) gains.emplace_back(gain, &rel);
        }
        std::sort(gains.begin(), gains.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        });
        for (const auto& entry : gains) {
            const uint64_t gain = entry.first;
            const std::string* dir = entry.second;
            if (left <= limits.holeBudget || dirs.size() >= limits.maxDirsPerOwner) break;
            // Her chosen files below it are named by it; where it does not
            // fit, her smallest chosen files elsewhere make room if they take
            // fewer holes than it does.
            size_t after = bytes + dir->size();
            for (const Holed* file : chosen)
                if (StringUtil::pathWithin(file->rel, *dir)) after -= file->rel.size();
            std::vector<Holed*> dropped;
            uint64_t lost = 0;
            for (auto it = chosen.rbegin(); it != chosen.rend() && after > share; ++it) {
                if (StringUtil::pathWithin((*it)->rel, *dir)) continue;
                after -= (*it)->rel.size();
                lost += (*it)->holes;
                dropped.push_back(*it);
            }
            if (after > share || lost >= gain) continue;
            std::erase_if(chosen, [&](const Holed* file) {
                return StringUtil::pathWithin(file->rel, *dir) ||
                       std::find(dropped.begin(), dropped.end(), file) != dropped.end();
            });
            bytes = after;
            left = left + lost - std::min(left + lost, gain);
            dirs.push_back(*dir);
        }
    }
    // A directory below another left out is named by it.
    std::sort(dirs.begin(), dirs.end());
    std::vector<std::string> kept;
    for (std::string& dir : dirs)
        if (kept.empty() || !StringUtil::pathWithin(dir, kept.back())) kept.push_back(std::move(dir));
    for (const Holed* file : chosen)
        if (std::none_of(kept.begin(), kept.end(),
                         [&](const std::string& dir) { return StringUtil::pathWithin(file->rel, dir); }))
            found.files.push_back(file->rel);
    found.dirs.insert(found.dirs.end(), kept.begin(), kept.end());
}

}  // namespace

SparseFiles::Found SparseFiles::below(const std::string& base, const std::list<std::string>& paths,
                                      std::optional<uint32_t> toolsUid) {
    return below(base, paths, toolsUid, Limits{});
}

SparseFiles::Found SparseFiles::below(const std::string& base, const std::list<std::string>& paths,
                                      std::optional<uint32_t> toolsUid, const Limits& limits) {
    TrustedDir top;
    try {
        top = TrustedDir::open(base, "Failed to look for sparse files", 0);
    } catch (const std::exception&) {
        // The tool's own start refuses such a base.
        return {};
    }
    Walk walk(top.fd.get(), toolsUid, limits);
    for (const std::vector<std::string>& names : pathNames(paths)) walk.path(names);

    std::vector<Owner*> over;
    for (auto& [uid, owner] : walk.owners)
        if (owner.holes > limits.holeBudget) over.push_back(&owner);
    Found found;
    if (over.empty()) return found;
    const size_t share = limits.maxPathBytes / over.size();
    for (Owner* owner : over) choose(*owner, share, limits, found);
    std::sort(found.files.begin(), found.files.end());
    std::sort(found.dirs.begin(), found.dirs.end());
    return found;
}

PreStartCheck SparseFiles::preStartCheck(std::string base, std::list<std::string> paths,
                                         std::optional<uint32_t> toolsUid) {
    return [base = std::move(base), paths = std::move(paths), toolsUid](PreStartResult& result) {
        Found found = below(base, paths, toolsUid);
        for (std::string& rel : found.files) result.leftOut.push_back({std::move(rel), "sparse: not stored"});
        for (std::string& rel : found.dirs)
            result.leftOut.push_back(
                {std::move(rel), "sparse files beyond the account's share: not stored", true});
    };
}
