/*
 * Watches a running process from a detached thread and keeps lines for the job until the owner
 * takes them. start() opens a pidfd for the process and starts the thread, which sleeps one tick,
 * checks that the process still runs and calls the Looker, until one of these ends it. Here
 * stopped and lines are touched under the State's mutex, while the other fields are filled before
 * the thread exists. nameOf() turns an open descriptor into a printable name.
 */
#include "guards/ToolWatch.h"

#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

// Named: the unity build puts the watches' files beside this one.
namespace toolwatch {

// waitid's P_PIDFD (glibc 2.36 names it).
constexpr idtype_t idPidfd = static_cast<idtype_t>(3);

// The wait comes before the look, so the first look is one tick after the start. The lock is not
// held across look(), so a slow look does not hold up stop().
void run(const std::shared_ptr<ToolWatch::State>& state, std::chrono::milliseconds tick,
         const std::function<std::unique_ptr<ToolWatch::Looker>(ToolWatch::State&)>& makeLooker) {
    const std::unique_ptr<ToolWatch::Looker> looker = makeLooker(*state);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait_for(lock, tick, [&] { return state->stopped; });
            if (state->stopped) return;
        }
        // Only while the pid is the tool's (it is until the tool is reaped).
        siginfo_t info{};
        // WNOWAIT leaves an ended tool to be reaped by whoever waits for it. While the tool runs,
        // WNOHANG makes the call return 0 with si_pid still 0. For a tool already reaped waitid
        // fails, which ends the thread too.
        if (waitid(idPidfd, id_t(state->toolPidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
        if (info.si_pid != 0) return;
        if (!looker->look()) return;
    }
}

}  // namespace toolwatch

ToolWatch::ToolWatch(int baseFd, unsigned long jobId) : state(std::make_shared<State>()) {
    state->base = UniqueFd(fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!state->base.valid())
        throw std::runtime_error(std::string("Failed to keep the backup's base: ") + strerror(errno));
    // readlink writes no terminating zero, so the count it returns sets the length. On failure
    // basePath stays empty.
    char target[4096];
    ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(state->base.get())).c_str(), target, sizeof target - 1);
    if (n > 0) state->basePath.assign(target, size_t(n));
    state->jobId = jobId;
}

ToolWatch::~ToolWatch() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopped = true;
    state->wake.notify_all();
}

void ToolWatch::start(pid_t toolPid, std::chrono::milliseconds tick, const char* what,
                      std::function<std::unique_ptr<Looker>(State&)> makeLooker) {
    // started is set before anything can fail, so a failed start is not tried again.
    if (started || toolPid <= 0) return;
    started = true;
    state->tool = toolPid;
    state->toolPidfd = UniqueFd(int(syscall(SYS_pidfd_open, toolPid, 0)));
    try {
        if (!state->toolPidfd.valid())
            throw std::runtime_error(std::string("pidfd_open: ") + strerror(errno));
        std::thread(toolwatch::run, state, tick, std::move(makeLooker)).detach();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] No watch for %s during the backup: %s",
                     state->jobId, what, e.what());
    }
}

std::vector<std::string> ToolWatch::stop() {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopped = true;
    lines.swap(state->lines);
    state->wake.notify_all();
    return lines;
}

bool ToolWatch::hasLines() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->lines.empty();
}

std::string ToolWatch::nameOf(const State& state, int fd, const struct stat& st) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) return "?";
    const std::string path(target, size_t(n));
    // The closing slash keeps neighbours out: with base /srv, /srv/a/b gives a/b, while /srvx/a
    // does not match. For base / a second slash would match nothing.
    const std::string prefix = state.basePath == "/" ? "/" : state.basePath + "/";
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
        const std::string relative = path.substr(prefix.size());
        // One step at a time, each placed before it is passed: a file system
        // an account mounted on the way since the tool opened the file is
        // not asked (the kernel's path is given then).
        UniqueFd there(fcntl(state.base.get(), F_DUPFD_CLOEXEC, 0));
        PlacedSteps steps;
        const auto names = StringUtil::split<std::vector<std::string>>(relative, "/");
        for (size_t i = 0; there.valid() && i < names.size(); ++i) {
            if (names[i] == "." || names[i] == "..") {
                there = UniqueFd();
                break;
            }
            there = steps.open(there.get(), names[i].c_str(), i + 1 < names.size() ? O_DIRECTORY : 0).fd;
        }
        struct stat here {};
        // The path may lead to another file by now, so device and inode must both match st;
        // otherwise the kernel's path is returned.
        if (there.valid() && fstat(there.get(), &here) == 0 && here.st_dev == st.st_dev &&
            here.st_ino == st.st_ino)
            return Log::escape(relative);
    }
    return Log::escape(path);
}
