#include "guards/GrowthWatch.h"

#include "Util/Log.h"
#include "Util/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

struct GrowthWatch::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::vector<std::string> cut;

    // The thread's own from here on (set before it starts).
    UniqueFd base;
    std::string basePath;
    std::optional<uint32_t> toolsUid;
    unsigned long jobId = 0;
    pid_t tool = -1;
    UniqueFd toolPidfd;
};

// Named: the unity build puts LeaseBreakWatch's file beside this one.
namespace growthwatch {

using State = GrowthWatch::State;
using FileId = std::pair<dev_t, ino_t>;

constexpr auto tick = std::chrono::milliseconds(100);
// waitid's P_PIDFD (glibc 2.36 names it).
constexpr idtype_t idPidfd = static_cast<idtype_t>(3);

uint64_t holesOf(const struct stat& st) {
    const uint64_t allocated = uint64_t(st.st_blocks) * 512;
    return st.st_size > 0 && uint64_t(st.st_size) > allocated ? uint64_t(st.st_size) - allocated : 0;
}

// The file's path relative to the base where it is there now (checked
// through the base's descriptor, following no link), else the path the
// kernel gives it; escaped for a line of its own.
std::string nameOf(const State& state, int fd, const struct stat& st) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) return "?";
    const std::string path(target, size_t(n));
    const std::string prefix = state.basePath == "/" ? "/" : state.basePath + "/";
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
        const std::string relative = path.substr(prefix.size());
        struct open_how how {};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        UniqueFd there(int(syscall(SYS_openat2, state.base.get(), relative.c_str(), &how, sizeof how)));
        struct stat here {};
        if (there.valid() && fstat(there.get(), &here) == 0 && here.st_dev == st.st_dev &&
            here.st_ino == st.st_ino)
            return Log::escape(relative);
    }
    return Log::escape(path);
}

// Puts the shared offset where no file of this file system can reach.
bool endRead(int fd) {
    for (off_t at = LLONG_MAX; at > 0; at >>= 1)
        if (lseek(fd, at, SEEK_SET) == at) return true;
    return false;
}

class Looker {
public:
    explicit Looker(State& state) : state(state) {}

    // One look at the tool's descriptors; false where the watch must end.
    bool look() {
        const std::string fdDir = "/proc/" + std::to_string(state.tool) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds) return false;
        size_t looked = 0;
        while (struct dirent* entry = readdir(fds.get())) {
            if (entry->d_name[0] == '.') continue;
            if (++looked > GrowthWatch::maxFds) break;
            struct stat st {};
            if (stat((fdDir + "/" + entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_uid == 0 || (state.toolsUid && st.st_uid == *state.toolsUid)) continue;
            const FileId id{st.st_dev, st.st_ino};
            if (ended.contains(id)) {
                // Held open still: she may have grown it again.
                endAgain(atoi(entry->d_name), id);
                continue;
            }
            const uint64_t holes = holesOf(st);
            if (holes == 0) continue;
            // Her holes in the files the tool has held, each at its most.
            uint64_t& owner = owners[st.st_uid];
            uint64_t counted = owner;
            auto known = files.find(id);
            if (known != files.end()) {
                if (holes > known->second) {
                    owner += holes - known->second;
                    known->second = holes;
                }
                counted = owner;
            } else if (files.size() < GrowthWatch::maxFiles) {
                files.emplace(id, holes);
                counted = owner += holes;
            } else {
                counted = owner + holes;
            }
            if (counted <= GrowthWatch::holeBudget) continue;
            if (!end(atoi(entry->d_name), id)) return false;
        }
        return true;
    }

private:
    // Ends the tool's read of its descriptor number; false where the kernel
    // refuses root the descriptor.
    bool end(int number, const FileId& id) {
        UniqueFd copy(int(syscall(SYS_pidfd_getfd, state.toolPidfd.get(), number, 0)));
        if (!copy.valid()) {
            if (errno != EPERM && errno != EACCES && errno != ENOSYS) return true;
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] The kernel refuses root the tool's descriptor (%s): a file grown sparse "
                         "during this backup is read whole",
                         state.jobId, strerror(errno));
            return false;
        }
        struct stat st {};
        if (fstat(copy.get(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) return true;
        const std::string name = nameOf(state, copy.get(), st);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.stopped) return true;
            if (!endRead(copy.get())) return true;
            state.cut.push_back(name + " (sparse: grew while stored: stored in part)");
        }
        ended.insert(id);
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] %s grew to %llu bytes of holes while stored: the tool's read of it ended",
                     state.jobId, name.c_str(), (unsigned long long)holesOf(st));
        return true;
    }

    void endAgain(int number, const FileId& id) {
        UniqueFd copy(int(syscall(SYS_pidfd_getfd, state.toolPidfd.get(), number, 0)));
        struct stat st {};
        if (!copy.valid() || fstat(copy.get(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second)
            return;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.stopped) endRead(copy.get());
    }

    State& state;
    std::map<FileId, uint64_t> files;
    std::map<uid_t, uint64_t> owners;
    std::set<FileId> ended;
};

void watch(const std::shared_ptr<State>& state) {
    Looker looker(*state);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait_for(lock, tick, [&] { return state->stopped; });
            if (state->stopped) return;
        }
        // Only while the pid is the tool's (it is until the tool is reaped).
        siginfo_t info{};
        if (waitid(idPidfd, id_t(state->toolPidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
        if (info.si_pid != 0) return;
        if (!looker.look()) return;
    }
}

}  // namespace growthwatch

GrowthWatch::GrowthWatch(int baseFd, std::optional<uint32_t> toolsUid, unsigned long jobId)
    : state(std::make_shared<State>()) {
    state->base = UniqueFd(fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!state->base.valid())
        throw std::runtime_error(std::string("Failed to keep the backup's base: ") + strerror(errno));
    char target[4096];
    ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(state->base.get())).c_str(), target, sizeof target - 1);
    if (n > 0) state->basePath.assign(target, size_t(n));
    state->toolsUid = toolsUid;
    state->jobId = jobId;
    if (_made) _made();
}

GrowthWatch::~GrowthWatch() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopped = true;
    state->wake.notify_all();
}

void GrowthWatch::start(pid_t toolPid) {
    if (started || toolPid <= 0) return;
    started = true;
    state->tool = toolPid;
    state->toolPidfd = UniqueFd(int(syscall(SYS_pidfd_open, toolPid, 0)));
    try {
        if (!state->toolPidfd.valid())
            throw std::runtime_error(std::string("pidfd_open: ") + strerror(errno));
        std::thread(growthwatch::watch, state).detach();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "[%lu] No watch for sparse files during the backup: %s", state->jobId, e.what());
    }
}

std::vector<std::string> GrowthWatch::stop() {
    std::vector<std::string> cut;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopped = true;
    cut.swap(state->cut);
    state->wake.notify_all();
    return cut;
}
