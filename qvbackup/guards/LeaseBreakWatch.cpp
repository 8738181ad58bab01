#include "guards/LeaseBreakWatch.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace {

using State = ToolWatch::State;

constexpr auto tick = std::chrono::milliseconds(250);
// The kernel's lines are short; a longer one is not one of them.
constexpr size_t maxLine = 1024;

struct Lease {
    std::string record;  // "N:", shared by the lease's waiters' lines
    bool breaking = false;
    pid_t holder = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

pid_t pidOf(std::string_view word) {
    long value = 0;
    if (word.empty() || word.size() > 9) return -1;
    for (char c : word) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? pid_t(value) : -1;
}

// The lock table, read in turns: each tick goes on where the last stopped,
// and starts again at the top once it reached the end. A lease and its
// waiters are one record of the table, so they come together.
class LockTable {
public:
    // The breaking leases whose waiter is tool, from this tick's share.
    std::vector<Lease> breaksFor(pid_t tool) {
        std::vector<Lease> found;
        if (!file.valid()) file = UniqueFd(open("/proc/locks", O_RDONLY | O_CLOEXEC));
        if (!file.valid()) return found;
        size_t bytes = 0, leases = 0;
        char buffer[65536];
        while (bytes < LeaseBreakWatch::maxBytesPerTick && leases < LeaseBreakWatch::maxLeases) {
            ssize_t n = read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The end (or a failure): the next tick reads from the top.
                if (n == 0) ++LeaseBreakWatch::_tableReads;
                lseek(file.get(), 0, SEEK_SET);
                partial.clear();
                overlong = false;
                current = {};
                break;
            }
            bytes += size_t(n);
            std::string_view chunk(buffer, size_t(n));
            while (!chunk.empty()) {
                size_t newline = chunk.find('\n');
                std::string_view piece = chunk.substr(0, newline);
                if (!overlong) partial.append(piece);
                if (partial.size() > maxLine) {
                    partial.clear();
                    overlong = true;
                }
                if (newline == std::string_view::npos) break;
                if (!overlong) take(partial, tool, found, leases);
                partial.clear();
                overlong = false;
                chunk.remove_prefix(newline + 1);
            }
        }
        return found;
    }

private:
    // "1: LEASE  BREAKING  READ 23871 fe:00:10970719 0 EOF", followed by its
    // waiter "1: -> LEASE  BREAKER   READ 23830 <none>:0 0 EOF".
    void take(const std::string& line, pid_t tool, std::vector<Lease>& found, size_t& leases) {
        const std::vector<std::string_view> w = words(line);
        if (w.size() >= 6 && w[1] == "LEASE") {
            ++leases;
            current = {};
            current.record = std::string(w[0]);
            current.breaking = w[2] == "BREAKING";
            current.holder = pidOf(w[4]);
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            if (sscanf(std::string(w[5]).c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
                current.breaking = false;
            current.dev = makedev(major, minor);
            current.ino = ino_t(inode);
        } else if (w.size() >= 6 && w[1] == "->" && w[2] == "LEASE" && w[3] == "BREAKER") {
            if (current.breaking && w[0] == current.record && pidOf(w[5]) == tool &&
                found.size() < LeaseBreakWatch::maxLeases) {
                found.push_back(current);
                current.breaking = false;
            }
        } else if (w.empty() || w[0] != current.record) {
            current = {};
        }
    }

    UniqueFd file;
    std::string partial;
    bool overlong = false;
    Lease current;
};

// Whether the holder is a process of root's (its real user), or cannot be
// told: its leases are left to the kernel.
bool rootsProcess(pid_t pid) {
    UniqueFd status(open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!status.valid()) return true;
    char buffer[4096];
    ssize_t n = read(status.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return true;
    buffer[n] = 0;
    const char* uid = strstr(buffer, "\nUid:");
    unsigned long real = 0;
    return !uid || sscanf(uid + 5, "%lu", &real) != 1 || real == 0;
}

enum class Outcome { Done, NotHere, Refused };

// What each owner's ended leases have cost the tool, against her share; the
// leases of owners past it, left to the kernel.
struct Charges {
    std::chrono::milliseconds share;
    std::map<uid_t, std::chrono::milliseconds> spent{};
    std::set<std::pair<dev_t, ino_t>> leftAlone{};
    // The files named so far, and what their lines take; once the bound is
    // reached, the rest is counted in one last line.
    size_t named = 0;
    size_t namedBytes = 0;
    bool full = false;
    size_t more = 0;
};

const char* const endedWhy = " (held by another process: stored as it was on disk)";

// The last line counts the files not named (none: no such line). Under the
// state's mutex.
void countMore(State& state, Charges& charges, size_t more) {
    if (charges.more > 0) state.lines.pop_back();
    charges.more = more;
    if (more > 0) state.lines.push_back("... " + std::to_string(more) + " more files" + endedWhy);
}

// The kernel lets root neither see nor take the holder's descriptors (yama's
// ptrace_scope 3 refuses the taking, a missing CAP_SYS_PTRACE both).
Outcome refused(const State& state, int err) {
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "[%lu] The kernel refuses root another process's descriptor (%s): a file leased during "
                 "this backup holds restic for the lease-break time",
                 state.jobId, strerror(err));
    return Outcome::Refused;
}

// Ends the lease through pid's own open file of it, where pid holds it.
Outcome endThrough(State& state, pid_t pid, const Lease& lease, std::set<std::pair<dev_t, ino_t>>& done,
                   Charges& charges) {
    UniqueFd holder(int(syscall(SYS_pidfd_open, pid, 0)));
    if (!holder.valid() || rootsProcess(pid)) return Outcome::NotHere;
    // Still the process the status was read of.
    if (syscall(SYS_pidfd_send_signal, holder.get(), 0, nullptr, 0) != 0) return Outcome::NotHere;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const FileUtil::Listing fds = FileUtil::listDirectory(fdDir);
    if (!fds) return errno == EACCES || errno == EPERM ? refused(state, errno) : Outcome::NotHere;
    size_t looked = 0;
    while (struct dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        if (++looked > LeaseBreakWatch::maxFdsPerHolder) break;
        // Which file it is, as the kernel keeps it: a file of hers on a file
        // system she mounted is not asked (her daemon may never answer).
        struct statx stx {};
        if (statx(AT_FDCWD, (fdDir + "/" + entry->d_name).c_str(), AT_STATX_DONT_SYNC, STATX_INO, &stx) !=
            0) {
            if (errno == EACCES || errno == EPERM) return refused(state, errno);
            continue;
        }
        if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != lease.dev || stx.stx_ino != lease.ino) continue;
        struct stat st {};
        const int number = atoi(entry->d_name);
        UniqueFd copy(int(syscall(SYS_pidfd_getfd, holder.get(), number, 0)));
        if (!copy.valid()) {
            if (errno == EPERM || errno == EACCES || errno == ENOSYS) return refused(state, errno);
            continue;
        }
        // The leased open file itself: the same file, not root's, and the one
        // that holds the lease (the others answer F_UNLCK).
        if (fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != lease.dev ||
            st.st_ino != lease.ino || st.st_uid == 0 || fcntl(copy.get(), F_GETLEASE) == F_UNLCK)
            continue;
        const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
        std::chrono::milliseconds& spent = charges.spent[st.st_uid];
        if (spent + LeaseBreakWatch::costPerLease > charges.share) {
            if (charges.leftAlone.size() < LeaseBreakWatch::maxLeases && charges.leftAlone.insert(key).second)
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "[%lu] The leases of uid %u have held restic for their share of the job's time: "
                             "the lease on %s is left to the kernel",
                             state.jobId, unsigned(st.st_uid),
                             ToolWatch::nameOf(state, copy.get(), st).c_str());
            return Outcome::Done;
        }
        const bool first = !done.contains(key);
        const std::string name = ToolWatch::nameOf(state, copy.get(), st);
        // Her files decide how many and how long (the job's status is one
        // packet): named to a bound, the rest counted.
        const std::string line = name + endedWhy;
        if (first)
            charges.full = charges.full || charges.named >= LeaseBreakWatch::maxNamed ||
                           charges.namedBytes + line.size() + 1 > LeaseBreakWatch::maxNamedBytes;
        const bool named = first && !charges.full;
        // The line goes before the lease: the tool cannot go on, and end,
        // before the line is here.
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.stopped) return Outcome::Done;
            if (named)
                state.lines.push_back(line);
            else if (first)
                countMore(state, charges, charges.more + 1);
        }
        if (fcntl(copy.get(), F_SETLEASE, F_UNLCK) != 0) {
            const int err = errno;
            if (first) {
                std::lock_guard<std::mutex> lock(state.mutex);
                if (!state.stopped && named && !state.lines.empty())
                    state.lines.pop_back();
                else if (!state.stopped && !named)
                    countMore(state, charges, charges.more - 1);
            }
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Could not end the lease on %s: %s",
                         state.jobId, name.c_str(), strerror(err));
            return Outcome::Done;
        }
        spent += LeaseBreakWatch::costPerLease;
        if (named) {
            ++charges.named;
            charges.namedBytes += line.size() + 1;
        }
        if (first) {
            done.insert(key);
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] restic waited for process %d's lease on %s: ended the lease, the file is "
                         "stored as it is on disk",
                         state.jobId, int(pid), name.c_str());
        }
        return Outcome::Done;
    }
    return Outcome::NotHere;
}

// Ends the lease through its taker, or where the taker has passed its open
// file on and gone (the table still names the taker), through any process
// that holds it now: each such lease is searched for once.
Outcome endBreak(State& state, const Lease& lease, std::set<std::pair<dev_t, ino_t>>& done,
                 std::set<std::pair<dev_t, ino_t>>& searched, Charges& charges) {
    if (lease.holder > 0) {
        const Outcome outcome = endThrough(state, lease.holder, lease, done, charges);
        if (outcome != Outcome::NotHere) return outcome;
    }
    if (!searched.insert({lease.dev, lease.ino}).second) return Outcome::Done;
    if (searched.size() > LeaseBreakWatch::maxLeases) searched.clear();
    const FileUtil::Listing procs = FileUtil::listDirectory("/proc");
    if (!procs) return Outcome::Done;
    size_t looked = 0;
    while (struct dirent* entry = readdir(procs.get())) {
        const pid_t pid = pidOf(entry->d_name);
        if (pid <= 0 || pid == lease.holder || pid == state.tool || pid == getpid()) continue;
        if (++looked > LeaseBreakWatch::maxHolders) break;
        const Outcome outcome = endThrough(state, pid, lease, done, charges);
        if (outcome != Outcome::NotHere) return outcome;
    }
    return Outcome::Done;
}

class Looker : public ToolWatch::Looker {
public:
    Looker(State& state, std::chrono::milliseconds share) : state(state), charges{share} {}

    bool look() override {
        for (const Lease& lease : table.breaksFor(state.tool)) {
            if (charges.leftAlone.contains({lease.dev, lease.ino})) continue;
            if (endBreak(state, lease, done, searched, charges) == Outcome::Refused) return false;
        }
        return true;
    }

private:
    State& state;
    LockTable table;
    std::set<std::pair<dev_t, ino_t>> done, searched;
    Charges charges;
};

}  // namespace

LeaseBreakWatch::LeaseBreakWatch(int baseFd, unsigned long jobId, std::chrono::milliseconds share)
    : watch(baseFd, jobId), share(share) {
    if (_made) _made();
}

LeaseBreakWatch::~LeaseBreakWatch() = default;

void LeaseBreakWatch::start(pid_t toolPid) {
    watch.start(toolPid, tick, "leases",
                [share = share](ToolWatch::State& state) -> std::unique_ptr<ToolWatch::Looker> {
                    return std::make_unique<Looker>(state, share);
                });
}

std::vector<std::string> LeaseBreakWatch::stop() {
    return watch.stop();
}
