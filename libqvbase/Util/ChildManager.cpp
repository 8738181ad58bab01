#include "Util/ChildManager.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Util/CrashReport.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "Util/EventWatcherTimer.h"
#include "Util/ExceptionTracer.h"
#include "Util/Hash.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/ManagedChild.h"
#include "Util/Proctitle.h"
#include "Util/cURLpp.h"

std::vector<unsigned char> ChildManager::_lastBacktraceHash;
ChildManager::backtrace_st* ChildManager::_backtraceRecord = nullptr;

namespace {

constexpr int kCrashSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGABRT};
struct sigaction g_previousActions[4];

std::string pointerText(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-10p", reinterpret_cast<void*>(value));
    return buf;
}

// Crash reports are posted synchronously: an asynchronous transfer would be
// dropped by the curl cleanup before the respawn's fork, or by the worker's
// exit.
constexpr long kPostTimeoutMs = 3000;

// Between two looks for orphans that no child's end brought to notice.
constexpr double kOrphanSweep = 10;

// Pause between a worker's end and its respawn.
constexpr std::chrono::milliseconds kRespawnPause{100};

}  // namespace

ChildManager::ChildManager(EventLoop& eventLoop, backtrace_st* record) : loop(eventLoop), backtrace(record) {
    QV_ASSERT_LOOP_THREAD(loop);
    childWatcher.reset(loop.watchChild(0, [this](int pid, int status) { childHandler(pid, status); }));
    respawnTimer.reset(loop.watchTimer(
        0, [this](int) { respawnDue(); }, false, false));
}

ChildManager::~ChildManager() {
    QV_ASSERT_LOOP_THREAD(loop);
    if (orphanReaper == getpid()) {
        // Each orphan's own children come to this process when it dies, before
        // the wait returns it: the sweep ends when no child is left. A worker
        // still here goes too: the supervisor ends.
        children.clear();
        for (;;) {
            killOrphans();
            if (waitpid(-1, nullptr, 0) == -1 && errno != EINTR) break;
        }
    }
    // In a worker the watchers went with hasForked(): the owners know and
    // delete nothing.
    childWatcher.reset();
    killTimer.reset();
    respawnTimer.reset();
    orphanTimer.reset();
}

void ChildManager::add(ManagedChild* child) {
    QV_ASSERT_LOOP_THREAD(loop);
    queue.push_back(child);
}

bool ChildManager::empty() const {
    QV_ASSERT_LOOP_THREAD(loop);
    return children.empty() && (shuttingDown || (queue.empty() && respawning.empty()));
}

bool ChildManager::run() {
    QV_ASSERT_LOOP_THREAD(loop);
    const size_t queued = queue.size();
    if (shuttingDown) return true;
    while (!queue.empty() && !shuttingDown) {
        ManagedChild* child = queue.front();
        const time_t now = time(nullptr);
        forkTimes.remove_if([now](time_t t) { return now - t >= 15; });
        if (forkTimes.size() >= queued + 15) {
            QV_LOG(Log::EMERG, Log::Category::Default, "Respawning child processes too fast - aborting...");
            exitValue = 70;
            shutdown(true);
            return true;
        }
        forkTimes.push_back(now);

        cURLpp::cleanup();
        const pid_t pid = fork();
        const int forkErrno = errno;
        cURLpp::init(&loop, 3);
        if (pid < 0)
            throw std::runtime_error("fork(" + child->name() + ") failed: " + std::strerror(forkErrno));
        if (pid > 0) {
            // The loop reaps only registered children; orphans handed to
            // this subreaper come to the handler after the loop's grace.
            EventLoop::registerChild(pid);
            children[pid] = child;
            queue.pop_front();
            continue;
        }
        runChild(child);
        return false;
    }
    return true;
}

void ChildManager::runChild(ManagedChild* child) {
    QV_LOG(Log::DEBUG, Log::Category::Default, "forked into child process: " + child->name());
    child->forked = true;
    // Deletes every watcher of the inherited loop; the owners turn empty.
    loop.hasForked();
    for (auto& entry : children) {
        entry.second->forked = true;
        delete entry.second;
    }
    children.clear();
    for (ManagedChild* other : queue) {
        if (other == child) continue;
        other->forked = true;
        delete other;
    }
    queue.clear();
    for (auto& waiting : respawning) {
        waiting.first->forked = true;
        delete waiting.first;
    }
    respawning.clear();
    ::close(child->parentFd);
    child->parentFd = -1;
    Proctitle::set("%s [%s]", Proctitle::programName().c_str(), child->name().c_str());

    const bool crashHandlers = backtrace != nullptr;
    if (crashHandlers) {
        _backtraceRecord = backtrace;
        // The first backtrace() loads the unwinder (dlopen, malloc); do it
        // here so that the signal handler's call does neither.
        void* warmUp[2];
        ::backtrace(warmUp, 2);
        struct sigaction sa = {};
        sa.sa_handler = backtraceHandler;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < 4; ++i) sigaction(kCrashSignals[i], &sa, &g_previousActions[i]);
    }
    Daemon::resetMainThreadId();

    nlohmann::json report;
    auto uncaught = [&](const std::string& line) {
        QV_LOG(Log::EMERG, Log::Category::Default, line);
        const std::string& traced = ExceptionTracer::getLastExceptionMsg();
        if (!traced.empty()) {
            QV_LOG(Log::EMERG, Log::Category::Default, traced);
            report = ExceptionTracer::getLastExceptionTrace();
            report["process"] = child->name();
        }
        exitValue = child->startupDone() ? 70 : 69;
    };
    try {
        child->run();
        if (child->exitStatus() != 0) exitValue = child->exitStatus();
    } catch (const std::exception& e) {
        uncaught(std::string("Uncaught exception in ChildManager: ") + e.what());
    } catch (...) {
        uncaught("Unknown exception in child process");
    }

    delete child;
    if (crashHandlers)
        for (size_t i = 0; i < 4; ++i) sigaction(kCrashSignals[i], &g_previousActions[i], nullptr);
    // Delivered before the process ends, within the post's time limit.
    if (!report.is_null()) submitOwnReport(std::move(report));
}

void ChildManager::submitOwnReport(nlohmann::json&& report) {
    // The worker's loop is gone with the worker: synchronous transfers only.
    cURLpp::init(nullptr, 3);
    CrashReport::submitNow(std::move(report), kPostTimeoutMs);
}

void ChildManager::endOrphans() {
    QV_ASSERT_LOOP_THREAD(loop);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        QV_LOG(Log::ERR, Log::Category::Default, "Failed to become the child subreaper: %s",
               std::strerror(errno));
    else
        orphanReaper = getpid();
    orphanTimer.reset(loop.watchTimer(
        kOrphanSweep, [this](int) { killOrphans(); }, true));
}

void ChildManager::killOrphans() {
    // A process that became this one's child when its parent died is
    // reparented before that parent's end is reported: each end that the
    // handler sees brings the orphans it made into this list.
    if (orphanReaper != getpid()) return;
    for (int pid : EventLoop::childProcesses()) {
        if (children.count(pid)) continue;
        QV_LOG(Log::DEBUG, Log::Category::Default, "Ending orphaned process %i", pid);
        kill(pid, SIGKILL);
    }
}

void ChildManager::childHandler(int pid, int status) {
    QV_ASSERT_LOOP_THREAD(loop);
    QV_LOG(Log::DEBUG, Log::Category::Default, "got SIGCHLD (pid=%i)", pid);
    killOrphans();
    auto it = children.find(pid);
    if (it == children.end()) return;
    ManagedChild* child = it->second;

    if (backtrace && backtrace->valid && backtrace->pid == pid) reportCrash(child);

    if (WIFSIGNALED(status)) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "Child process %i terminated after signal %i...", pid,
               WTERMSIG(status));
        // The OOM killer's SIGKILL is how a memory flood usually ends: it must
        // leave a trace. A worker stopped on purpose is not restarted.
        if (shuttingDown)
            QV_LOG(Log::INFO, Log::Category::Default, "worker %i ended by signal %i", pid, WTERMSIG(status));
        else
            QV_LOG(Log::WARNING, Log::Category::Default, "worker %i ended by signal %i, restarting", pid,
                   WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) >= 128) {
        const int code = WEXITSTATUS(status) - 128;
        QV_LOG(Log::DEBUG, Log::Category::Default,
               "Child process %i terminated with exit code %i - aborting...", pid, code);
        shuttingDown = true;
        exitValue = code;
        children.erase(it);
        if (!children.empty()) {
            QV_LOG(Log::INFO, Log::Category::Default, "Sending TERM to all childs processes...");
            for (auto& entry : children)
                if (entry.first > 0) kill(entry.first, SIGTERM);
            startKillTimer();
        }
        return;
    }

    children.erase(it);
    if (shuttingDown) return;
    // The pause runs on a timer: the loop thread goes on serving the other
    // workers, signals and the log re-opening meanwhile.
    respawning.emplace_back(child, std::chrono::steady_clock::now() + kRespawnPause);
    if (respawning.size() == 1) respawnTimer->set(std::chrono::duration<double>(kRespawnPause).count());
}

void ChildManager::respawnDue() {
    QV_ASSERT_LOOP_THREAD(loop);
    if (shuttingDown) {
        respawning.clear();
        return;
    }
    // libev may wake a little before the steady clock reaches the deadline.
    const auto now = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (!respawning.empty() && respawning.front().second <= now) {
        queue.push_back(respawning.front().first);
        respawning.pop_front();
    }
    if (!respawning.empty())
        respawnTimer->set(std::chrono::duration<double>(respawning.front().second - now).count() + 0.001);
}

void ChildManager::reportCrash(ManagedChild* child) {
    QV_LOG(Log::EMERG, Log::Category::Default, "Got backtrace:");
    QV_LOG(Log::EMERG, Log::Category::Default, "  process: %s", child->name().c_str());
    QV_LOG(Log::EMERG, Log::Category::Default, "  signal: %i", backtrace->signal);

    nlohmann::json report = {{"type", "signal"}, {"signal", backtrace->signal}, {"process", child->name()}};
    nlohmann::json& stack = report["stacktrace"] = nlohmann::json::array();
    Hash digest(Hash::MD5);
    // The record comes from a dying process: never trust its count.
    const int count = backtrace->count > 32 ? 32 : backtrace->count;
    for (int i = 0; i < count; ++i) {
        const uint64_t address = backtrace->frames[i];
        ExceptionTracer::stackInfo_st info = {reinterpret_cast<void*>(address), 0, nullptr};
        if (ExceptionTracer::getStackAddress(&info)) {
            const uint64_t offset = info.offset;
            QV_LOG(Log::EMERG, Log::Category::Default, "  [%2i] %-10p %s", i, reinterpret_cast<void*>(offset),
                   info.module);
            stack.push_back({{"addr", pointerText(offset)}, {"module", info.module}});
            digest.update(reinterpret_cast<const char*>(&offset), sizeof offset);
        } else {
            QV_LOG(Log::EMERG, Log::Category::Default, "  [%2i] %-10p", i, reinterpret_cast<void*>(address));
            stack.push_back({{"addr", pointerText(address)}});
            digest.update(reinterpret_cast<const char*>(&address), sizeof address);
        }
    }
    std::vector<unsigned char> hash = digest.final();
    if (hash == _lastBacktraceHash) {
        QV_LOG(Log::EMERG, Log::Category::Default, "(backtrace already submitted recently)");
    } else {
        CrashReport::submitNow(std::move(report), kPostTimeoutMs);
        _lastBacktraceHash = std::move(hash);
    }
    backtrace->valid = false;
}

void ChildManager::shutdown(bool immediate) {
    QV_ASSERT_LOOP_THREAD(loop);
    shuttingDown = true;
    for (auto& entry : children)
        if (entry.first > 0) kill(entry.first, immediate ? SIGTERM : SIGINT);
    if (immediate) startKillTimer();
}

void ChildManager::restartChildren() {
    QV_ASSERT_LOOP_THREAD(loop);
    for (auto& entry : children) {
        if (entry.first <= 0) continue;
        QV_LOG(Log::INFO, Log::Category::Default, "Sending SIGINT to child %d", entry.first);
        kill(entry.first, SIGINT);
    }
}

void ChildManager::startKillTimer() {
    QV_ASSERT_LOOP_THREAD(loop);
    killTimer.reset(loop.watchTimer(killDelay, [this](int) {
        QV_LOG(Log::WARNING, Log::Category::Default,
               "Waited %.2f seconds. still childs active sending SIGKILL now.", killDelay);
        for (auto& entry : children)
            if (entry.first > 0) kill(entry.first, SIGKILL);
    }));
}

void ChildManager::reOpenLogCallback(int fd) {
    QV_ASSERT_LOOP_THREAD(loop);
    for (auto& entry : children) {
        int number = fd;
        iovec iov{&number, sizeof number};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
        // A worker that never reads its socket must not block the supervisor.
        if (sendmsg(entry.second->parentFd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            QV_LOG(Log::ERR, Log::Category::Default, "Error while sending log fd to child process %i: %s",
                   entry.first, std::strerror(errno));
    }
}

// Runs in a signal context: system calls and plain stores only. No logging
// (the crashed code may hold the log lock), no allocation, no locks.
void ChildManager::backtraceHandler(int signal) {
    sigset_t others, previous;
    sigemptyset(&others);
    for (int s : kCrashSignals)
        if (s != signal) sigaddset(&others, s);
    sigprocmask(SIG_BLOCK, &others, &previous);

    if (backtrace_st* record = _backtraceRecord) {
        void* frames[32];
        const int count = ::backtrace(frames, 32);
        record->signal = signal;
        record->pid = getpid();
        for (int i = 0; i < count; ++i) record->frames[i] = reinterpret_cast<uintptr_t>(frames[i]);
        record->count = static_cast<uint8_t>(count);
        record->valid = true;
    }

    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kCrashSignals) sigaction(s, &dfl, nullptr);
    sigprocmask(SIG_UNBLOCK, &previous, nullptr);
    raise(signal);
}
