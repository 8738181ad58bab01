#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <utility>
#include <vector>

#include "Util/WatcherPtr.h"

class EventLoop;
class EventWatcherChild;
class EventWatcherTimer;
class ManagedChild;

// The supervisor of a daemon's worker processes: forks the queued workers,
// respawns those that end, stops the daemon when a worker asks for it or
// workers die too fast, stops workers on request, hands re-opened log
// descriptors to them and turns a worker's crash into a logged backtrace and
// a crash report.
//
// Threads: every member belongs to the supervisor's loop thread (the
// callbacks it registers run there; debug builds abort on another thread);
// backtraceHandler runs in a worker's signal context. The owner destroys it on the loop thread, before the
// loop.
class ChildManager {
public:
    // The crash record in the daemon's shared-memory segment, 8 bytes after
    // the supervisor's pid. Written only by a dying worker, read only by the
    // supervisor after reaping it.
    struct backtrace_st {
        bool valid;
        int signal;
        int pid;
        uint8_t count;
        uint64_t frames[32];
    };

    // `backtrace` may be null: then workers get no crash handlers.
    ChildManager(EventLoop& loop, backtrace_st* backtrace);
    // Deletes no ManagedChild: the program owns its worker objects.
    ~ChildManager();
    ChildManager(const ChildManager&) = delete;
    ChildManager& operator=(const ChildManager&) = delete;

    // Queues a worker for forking; does not take ownership.
    void add(ManagedChild* child);
    // Forks every queued worker. A worker that ended is queued again by a
    // timer 0.1 s later (the loop must run meanwhile); empty() stays false
    // while it waits. True in the supervisor; false only in a
    // worker process after the worker's run() returned (the process then
    // ends with exitCode()). Throws std::runtime_error when fork() fails;
    // the worker stays queued.
    bool run();
    bool empty() const;
    int exitCode() const { return exitValue; }
    // SIGTERM (immediate, SIGKILL after the kill delay) or SIGINT (graceful)
    // to every worker; nothing is forked afterwards.
    void shutdown(bool immediate);
    // SIGINT to every worker; each is respawned when it ends.
    void restartChildren();
    // Sends the re-opened log descriptor to every worker; failures are
    // logged and skipped.
    void reOpenLogCallback(int fd);
    void startKillTimer();
    void childHandler(int pid, int status);
    // Async-signal-safe: fills the crash record, nothing else, and re-raises.
    static void backtraceHandler(int signal);

    // Makes this process the child subreaper: whatever a worker's programs
    // leave behind (a tool's helper in a session of its own, the tools of a
    // worker that died) becomes this process's child, and every child that is
    // not a worker is taken for such an orphan and killed (SIGKILL) whenever
    // a child ends and every few seconds (one that a tool left while its
    // worker lives brings no signal); the destructor, in this process, kills and reaps what is
    // left. For supervisors that fork nothing but their workers.
    void endOrphans();

    // Seconds between SIGTERM and SIGKILL (10 unless a test shortens it).
    void setKillDelay(double seconds) { killDelay = seconds; }

    static std::vector<unsigned char> _lastBacktraceHash;
    static backtrace_st* _backtraceRecord;

private:
    void runChild(ManagedChild* child);
    void respawnDue();
    void submitOwnReport(nlohmann::json&& report);
    void reportCrash(ManagedChild* child);
    void killOrphans();

    EventLoop& loop;
    WatcherPtr<EventWatcherChild> childWatcher;
    WatcherPtr<EventWatcherTimer> killTimer;
    WatcherPtr<EventWatcherTimer> respawnTimer;
    WatcherPtr<EventWatcherTimer> orphanTimer;
    std::list<ManagedChild*> queue;
    // Ended workers waiting for their respawn, in the order of their deadline.
    std::list<std::pair<ManagedChild*, std::chrono::steady_clock::time_point>> respawning;
    std::map<int, ManagedChild*> children;
    std::list<time_t> forkTimes;
    bool shuttingDown = false;
    backtrace_st* backtrace;
    int exitValue = 0;
    double killDelay = 10.0;
    // The process that asked for orphans to be ended; 0: none.
    int orphanReaper = 0;
};

static_assert(sizeof(ChildManager::backtrace_st) == 272);
static_assert(offsetof(ChildManager::backtrace_st, signal) == 4);
static_assert(offsetof(ChildManager::backtrace_st, pid) == 8);
static_assert(offsetof(ChildManager::backtrace_st, count) == 12);
static_assert(offsetof(ChildManager::backtrace_st, frames) == 16);
