#include "guards/StallWatch.h"

#include "guards/UserMounts.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

// Named: the unity build puts the other watches' files beside this one.
namespace stallwatch {

using State = ToolWatch::State;
using Clock = std::chrono::steady_clock;

constexpr auto tick = std::chrono::milliseconds(250);

// How a system call names the file it works on.
enum class Names { Path, AtPath, Fd };

struct FileCall {
    long number;
    Names names;
};

// The calls on a file that a customer can hold: opens and look-ups by path,
// reads and the like by descriptor.
constexpr FileCall fileCalls[] = {
#if defined(__x86_64__)
    {SYS_open, Names::Path},      {SYS_stat, Names::Path},         {SYS_lstat, Names::Path},
    {SYS_readlink, Names::Path},  {SYS_access, Names::Path},       {SYS_getxattr, Names::Path},
    {SYS_listxattr, Names::Path},
#endif
    {SYS_openat, Names::AtPath},  {SYS_newfstatat, Names::AtPath}, {SYS_statx, Names::AtPath},
    {SYS_openat2, Names::AtPath}, {SYS_readlinkat, Names::AtPath}, {SYS_faccessat, Names::AtPath},
    {SYS_lgetxattr, Names::Path}, {SYS_llistxattr, Names::Path},   {SYS_read, Names::Fd},
    {SYS_pread64, Names::Fd},     {SYS_readv, Names::Fd},          {SYS_preadv, Names::Fd},
    {SYS_fstat, Names::Fd},       {SYS_getdents64, Names::Fd},     {SYS_lseek, Names::Fd},
    {SYS_fgetxattr, Names::Fd},   {SYS_flistxattr, Names::Fd},     {SYS_close, Names::Fd},
    {SYS_ioctl, Names::Fd},       {SYS_fcntl, Names::Fd},          {SYS_flock, Names::Fd},
    {SYS_fadvise64, Names::Fd},
};

// A small /proc file's text; empty where it cannot be read.
std::string readSmall(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    char buffer[512];
    ssize_t n;
    do {
        n = read(fd.get(), buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string linkOf(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// A string of the tool's memory (at most 4,096 bytes), page by page: its
// end may lie just before memory the tool has not mapped.
std::string stringAt(int mem, unsigned long long address) {
    std::string out;
    while (out.size() < 4096) {
        const size_t page = 4096 - size_t(address % 4096);
        char buffer[4096];
        const ssize_t n = pread(mem, buffer, std::min(page, 4096 - out.size()), off_t(address));
        if (n <= 0) return {};
        const char* end = static_cast<const char*>(memchr(buffer, 0, size_t(n)));
        if (end) return out + std::string(buffer, size_t(end - buffer));
        out.append(buffer, size_t(n));
        address += size_t(n);
    }
    return {};
}

// What a thread has read in all (its io's "rchar").
uint64_t readOf(const std::string& io) {
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : strtoull(io.c_str() + at + 7, nullptr, 10);
}

// Tests only: the mount table from a file of the test's own.
MountOwners tableAt(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return MountOwners::parse(text.str());
}

class Looker : public ToolWatch::Looker {
public:
    Looker(State& state, std::vector<std::string> parts, std::chrono::milliseconds share,
           std::optional<uint32_t> toolsUid)
        : state(state), parts(std::move(parts)), share(share), toolsUid(toolsUid) {}

    bool look() override {
        const std::string proc = "/proc/" + std::to_string(state.tool);
        const FileUtil::Listing tasks = FileUtil::listDirectory(proc + "/task");
        if (!tasks) return false;
        const auto now = Clock::now();
        std::map<std::string, Seen> seen;
        size_t looked = 0;
        while (struct dirent* entry = readdir(tasks.get())) {
            if (entry->d_name[0] == '.') continue;
            if (++looked > StallWatch::maxTasks) break;
            const std::string task = proc + "/task/" + entry->d_name;
            const std::string call = readSmall(task + "/syscall");
            // "running", or a task that went meanwhile.
            if (call.empty() || !(call[0] >= '0' && call[0] <= '9')) continue;
            const long number = strtol(call.c_str(), nullptr, 10);
            const FileCall* file = std::find_if(std::begin(fileCalls), std::end(fileCalls),
                                                [number](const FileCall& c) { return c.number == number; });
            if (file == std::end(fileCalls)) continue;
            // What it has read: a thread in the same call that reads (again
            // and again into one buffer) is making progress. Not its run
            // count: a wait that signals interrupt and restart (Go's
            // preemption) runs without getting anywhere.
            const std::string io = readSmall(task + "/io");
            Seen now_{call + "|" + io, now, siteOf(call, *file), readOf(io), now};
            auto before = last.find(entry->d_name);
            if (before != last.end()) {
                if (before->second.key == now_.key) now_.since = before->second.since;
                // The same call on the same file, reading slowly since.
                const auto spent = now - before->second.at;
                const double seconds = std::chrono::duration<double>(spent).count();
                if (before->second.site == now_.site &&
                    double(now_.read - before->second.read) < double(StallWatch::slowRate) * seconds &&
                    pastShare(proc, call, *file, spent))
                    return false;
            }
            if (now - now_.since >= StallWatch::stallTime && stalled(proc, call, *file)) return false;
            seen.emplace(entry->d_name, std::move(now_));
        }
        last.swap(seen);
        return true;
    }

private:
    struct Seen {
        std::string key;
        Clock::time_point since;
        // The call and the file it names (its descriptor or path's address).
        std::string site;
        uint64_t read = 0;
        Clock::time_point at;
    };

    static std::string siteOf(const std::string& call, const FileCall& file) {
        const std::vector<std::string> words = StringUtil::split<std::vector<std::string>>(call, " \n", true);
        const size_t count = file.names == Names::AtPath ? 3 : 2;
        std::string site;
        for (size_t i = 0; i < count && i < words.size(); ++i) site += words[i] + " ";
        return site;
    }

    // Counts a slow tick against the file's owner (root's own tree for
    // root's files; the part that holds it where the owner cannot be told);
    // ends the tool once she is past her share (true).
    bool pastShare(const std::string& proc, const std::string& call, const FileCall& file,
                   Clock::duration spent) {
        std::string rel;
        if (!below(fileOf(proc, call, file), rel)) return false;
        std::string part, mount;
        const std::optional<uint32_t> owner = ownerOf(proc, call, file, rel, part, mount);
        Clock::duration& slow = slowTime[owner ? "u" + std::to_string(*owner) : "p" + part];
        slow += spent;
        if (slow < share) return false;
        const bool alone = !owner && part.empty();
        return end(rel, part, StallWatch::pastShareWhy(alone ? "it" : Log::escape(rel), share), owner, mount,
                   "The tool read " + Log::escape(rel) + " too slowly, past its owner's share");
    }

    // The owner of the file the call is on, where it is another account
    // (not root, not the tools'); part: the part that holds it where the
    // owner cannot be told, empty where root's own tree does. Looked at
    // without asking its file system (a FUSE daemon that never answers
    // would hold the watch): the descriptor's open file, or the name below
    // the base, a step at a time, following no link. A file on a file
    // system an account other than root mounted is that account's, whatever
    // owner her daemon claims for it (his uid, to have him left out), and
    // nothing below such a mount point is looked up.
    std::optional<uint32_t> ownerOf(const std::string& proc, const std::string& call, const FileCall& file,
                                    const std::string& rel, std::string& part, std::string& mount) {
        struct statx st {};
        bool known = false;
        std::optional<uid_t> mountedBy;
        auto onMount = [&](uint64_t id, dev_t dev) {
            mountedBy = mounts.madeBy(id, dev);
            // One the table cannot place: judged by the file, as before.
            if (mountedBy == uid_t(-1)) mountedBy.reset();
            if (mountedBy && !below(mounts.pointOf(id), mount)) mount.clear();
            return mountedBy.has_value();
        };
        if (file.names == Names::Fd) {
            const std::vector<std::string> words =
                StringUtil::split<std::vector<std::string>>(call, " \n", true);
            const unsigned long long fd = words.size() > 1 ? strtoull(words[1].c_str(), nullptr, 0) : 0;
            known = statx(AT_FDCWD, (proc + "/fd/" + std::to_string(fd)).c_str(), AT_STATX_DONT_SYNC,
                          STATX_UID | STATX_MNT_ID, &st) == 0;
            if (known && (st.stx_mask & STATX_MNT_ID))
                onMount(st.stx_mnt_id, makedev(st.stx_dev_major, st.stx_dev_minor));
        } else if (rel == ".") {
            known = statx(state.base.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_UID, &st) == 0;
        } else {
            const std::vector<std::string> names =
                StringUtil::split<std::vector<std::string>>(rel, "/", true);
            UniqueFd dir(fcntl(state.base.get(), F_DUPFD_CLOEXEC, 0));
            for (size_t i = 0; dir.valid() && i < names.size(); ++i) {
                if (i + 1 == names.size()) {
                    known = statx(dir.get(), names[i].c_str(),
                                  AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                                  STATX_UID | STATX_MNT_ID, &st) == 0;
                    if (known && (st.stx_mask & STATX_MNT_ID))
                        onMount(st.stx_mnt_id, makedev(st.stx_dev_major, st.stx_dev_minor));
                    break;
                }
                open_how how{};
                how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
                how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
                dir = UniqueFd(int(syscall(SYS_openat2, dir.get(), names[i].c_str(), &how, sizeof how)));
                // Placed by what was opened, not by a look before: a mount
                // made between the two is met here all the same.
                uint64_t id = 0;
                dev_t dev = 0;
                if (dir.valid() && MountOwners::entryMount(dir.get(), "", id, dev) && onMount(id, dev)) break;
            }
        }
        if (mountedBy) {
            if (StallWatch::roots(*mountedBy, toolsUid)) return std::nullopt;
            part = StallWatch::partOf(parts, rel);
            return *mountedBy;
        }
        if (!known) {
            part = StallWatch::partOf(parts, rel);
            return std::nullopt;
        }
        if (StallWatch::roots(st.stx_uid, toolsUid)) return std::nullopt;
        part = StallWatch::partOf(parts, rel);
        return st.stx_uid;
    }

    // The file the stalled call is on, as the tool names it.
    std::string fileOf(const std::string& proc, const std::string& call, const FileCall& file) {
        const std::vector<std::string> words = StringUtil::split<std::vector<std::string>>(call, " \n", true);
        auto arg = [&](size_t i) {
            return i + 1 < words.size() ? strtoull(words[i + 1].c_str(), nullptr, 0) : 0;
        };
        if (file.names == Names::Fd) return linkOf(proc + "/fd/" + std::to_string(arg(0)));
        UniqueFd mem(open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        if (!mem.valid()) return {};
        const std::string path = stringAt(mem.get(), file.names == Names::Path ? arg(0) : arg(1));
        if (path.empty() || path[0] == '/') return path;
        const long long dirFd = (long long)arg(0);
        const std::string dir = file.names == Names::Path || dirFd == AT_FDCWD
                                    ? linkOf(proc + "/cwd")
                                    : linkOf(proc + "/fd/" + std::to_string(arg(0)));
        return dir.empty() ? path : dir + (dir.ends_with('/') ? "" : "/") + path;
    }

    // rel: path relative to the base, where path lies below it.
    bool below(const std::string& path, std::string& rel) const {
        const std::string prefix = state.basePath == "/" ? "/" : state.basePath + "/";
        if (path.size() > prefix.size() && path.starts_with(prefix))
            rel = path.substr(prefix.size());
        else if (path + "/" == prefix)
            rel = ".";
        else
            return false;
        return true;
    }

    // Ends the tool where the stalled call is on a file below the base
    // (true); a call on anything else (its repository, its cache) is the
    // time-out's to end.
    bool stalled(const std::string& proc, const std::string& call, const FileCall& file) {
        std::string rel;
        if (!below(fileOf(proc, call, file), rel)) return false;
        std::string part, mount;
        const std::optional<uint32_t> owner = ownerOf(proc, call, file, rel, part, mount);
        return end(rel, part, "", owner, mount,
                   "The tool made no progress on " + Log::escape(rel) + " for " +
                       std::to_string(StallWatch::stallTime.count()) + " ms");
    }

    bool end(const std::string& rel, const std::string& part, const std::string& why,
             std::optional<uint32_t> owner, const std::string& mount, const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.stopped) return true;
            state.lines = {Log::escape(rel), part, why, owner ? std::to_string(*owner) : std::string(),
                           mount};
        }
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] %s: ended it", state.jobId, what.c_str());
        syscall(SYS_pidfd_send_signal, state.toolPidfd.get(), SIGKILL, nullptr, 0);
        return true;
    }

    State& state;
    const std::vector<std::string> parts;
    const std::chrono::milliseconds share;
    const std::optional<uint32_t> toolsUid;
    UserMounts mounts =
        StallWatch::mountTable.empty() ? UserMounts() : UserMounts(tableAt(StallWatch::mountTable));
    std::map<std::string, Seen> last;
    // Each owner's slow reads so far (by uid, or by part where the owner
    // could not be told).
    std::map<std::string, Clock::duration> slowTime;
};

}  // namespace stallwatch

StallWatch::StallWatch(int baseFd, unsigned long jobId, std::vector<std::string> parts,
                       std::chrono::milliseconds share, std::optional<uint32_t> toolsUid)
    : watch(baseFd, jobId), parts(std::move(parts)), share(share), toolsUid(toolsUid) {}

StallWatch::~StallWatch() = default;

void StallWatch::start(pid_t toolPid) {
    watch.start(toolPid, stallwatch::tick, "stalls",
                [parts = parts, share = share,
                 toolsUid = toolsUid](ToolWatch::State& state) -> std::unique_ptr<ToolWatch::Looker> {
                    return std::make_unique<stallwatch::Looker>(state, parts, share, toolsUid);
                });
}

std::optional<StallWatch::Stall> StallWatch::stop() {
    std::vector<std::string> lines = watch.stop();
    if (lines.size() != 5) return std::nullopt;
    Stall stall{std::move(lines[0]), std::move(lines[1]), std::move(lines[2]), std::nullopt,
                std::move(lines[4])};
    if (!lines[3].empty()) stall.owner = uint32_t(strtoul(lines[3].c_str(), nullptr, 10));
    return stall;
}

bool StallWatch::endedLongAgo() {
    if (!watch.hasLines()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!endedAt) endedAt = now;
    return now - *endedAt >= endGrace;
}

std::string StallWatch::partOf(const std::vector<std::string>& parts, const std::string& rel) {
    std::string best;
    for (const std::string& part : parts)
        if (part.size() > best.size() && StringUtil::pathWithin(rel, part)) best = part;
    return best;
}

std::string StallWatch::leftOutWhy(const std::string& file, const std::string& part) {
    const long long seconds = std::max<long long>(1, (stallTime.count() + 999) / 1000);
    return "the tool made no progress on " + (part.empty() ? std::string("it") : file) + " for " +
           std::to_string(seconds) + " s: not stored";
}

std::string StallWatch::pastShareWhy(const std::string& file, std::chrono::milliseconds share) {
    const long long seconds = std::max<long long>(1, (share.count() + 999) / 1000);
    return "the tool read " + file + " too slowly: the tree's share of the job's time (" +
           std::to_string(seconds) + " s) is spent: not stored";
}

std::chrono::milliseconds StallWatch::shareOf(double runTimeout, size_t parts) {
    const double each = runTimeout * 1000 / double(parts + 1);
    return each >= double(maxShare.count()) ? maxShare : std::chrono::milliseconds((long long)each);
}

bool StallWatch::leaveOut(const Stall& stall, PreStartResult& found, Counts& stalls, const char* tool,
                          unsigned long jobId, std::string& error, bool canList) {
    auto within = [](const std::string& path, const std::vector<PreStartResult::LeftOut>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const PreStartResult::LeftOut& e) {
            return e.path == path || (e.directory && StringUtil::pathWithin(path, e.path));
        });
    };
    if (stall.owner) {
        PreStartResult::Owned& hers = found.owned[*stall.owner];
        // On her file system, its mount point goes: each run would meet
        // another of the files her daemon makes up.
        const bool mounted = !stall.mount.empty();
        const std::string& alone = mounted ? stall.mount : stall.file;
        const std::string mountWhy = MountOwners::mountedByText(*stall.owner) + ": not stored";
        const std::string fileWhy = stall.why.empty() ? leftOutWhy(stall.file, stall.file) : stall.why;
        if (!hers.out) {
            // All of hers at once: however many of her directories hold
            // such a file, she costs the job one run.
            hers.out = true;
            const std::string& why = fileWhy;
            hers.why = why;
            std::erase_if(found.leftOut, [&](const PreStartResult::LeftOut& entry) {
                return within(entry.path, hers.entries);
            });
            std::erase_if(found.parts, [&](const std::string& part) { return within(part, hers.entries); });
            for (const PreStartResult::LeftOut& entry : hers.entries)
                found.leftOut.push_back({entry.path, why, entry.directory});
            if (!within(alone, hers.entries)) {
                found.leftOut.push_back({alone, mounted ? mountWhy : why, mounted});
                // One the walk did not name: she can make another after
                // each run's look, so the runs from now on read listed
                // entries only.
                if (canList) found.listed = true;
            }
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] Trying again without the entries of uid %u (%zu, %s)", jobId,
                         unsigned(*stall.owner), hers.entries.size() + 1,
                         hers.complete ? "all of them" : "as many as were named");
            return true;
        }
        // A file of hers the walk did not name, met after her entries
        // went: alone; from then on the tool reads listed entries only
        // where it can, else a few times.
        if (canList && !found.listed) {
            found.listed = true;
            found.leftOut.push_back({alone, mounted ? mountWhy : fileWhy, mounted});
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] Trying again without %s, reading listed entries only", jobId, alone.c_str());
            return true;
        }
        // Listed already: what held the tool was an entry of another's that
        // she swapped for hers after the look, in a directory without the
        // sticky bit that she can write to. Such a directory goes whole on
        // the next runs (she can rename or delete its entries anyway); past
        // a few, all such directories do.
        if (canList && found.listed) {
            found.swapped.push_back({stall.file, fileWhy.substr(0, fileWhy.rfind(": not stored")) +
                                                     " (swapped in by uid " + std::to_string(*stall.owner) +
                                                     "): not stored"});
            if (stalls.others >= maxStalledFiles && !found.unstickyOut) {
                found.unstickyOut = true;
                found.leftOut.push_back({alone, mounted ? mountWhy : fileWhy, mounted});
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "[%lu] Trying again without the directories others can write to without the "
                             "sticky bit",
                             jobId);
                return true;
            }
        }
        if (++stalls.others > maxStalledFiles) {
            error = StringUtil::sprintf("%s made no progress on %s of uid %u (jobId: %lu)", tool,
                                        stall.file.c_str(), unsigned(*stall.owner), jobId);
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
            return false;
        }
        found.leftOut.push_back({alone, mounted ? mountWhy : fileWhy, mounted});
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Trying again without %s", jobId,
                     alone.c_str());
        return true;
    }
    const std::string& part = stall.part;
    // Each part once; root's own files a few times, then the job fails:
    // root's tree is never left out whole.
    if (part.empty() && ++stalls.roots > maxStalledFiles) {
        error =
            StringUtil::sprintf("%s made no progress on %s (jobId: %lu)", tool, stall.file.c_str(), jobId);
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        return false;
    }
    if (!part.empty()) {
        std::erase_if(found.leftOut,
                      [&](const auto& entry) { return StringUtil::pathWithin(entry.path, part); });
        std::erase(found.parts, part);
    }
    found.leftOut.push_back({part.empty() ? stall.file : part,
                             stall.why.empty() ? leftOutWhy(stall.file, part) : stall.why, !part.empty()});
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Trying again without %s", jobId,
                 Log::escape(part.empty() ? stall.file : part).c_str());
    return true;
}
