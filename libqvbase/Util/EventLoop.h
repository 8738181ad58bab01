#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ev_loop;
struct ev_async;
struct ev_timer;

class EventWatcher;
class EventWatcherIO;
class EventWatcherTimer;
class EventWatcherOneShotTimer;
class EventWatcherPeriodic;
class Date;
class EventWatcherSignal;
class EventWatcherChild;
class EventWatcherStat;
class EventWatcherAsync;

// The process's event loop over libev's default loop. run() performs one
// iteration; callers loop around it and check their own stop conditions.
//
// Threads: run(), watchSignal(), allocateSignalWatcher(), freeSignalWatcher()
// and hasForked() belong to the loop thread (the thread that built the loop;
// after a fork, the child's thread: hasForked() makes the caller the loop
// thread); debug builds assert it (QV_ASSERT_LOOP_THREAD). Every other
// member may be called from any thread: the loop mutex is released while libev
// polls and while callbacks run. A thread that changes watchers of a loop that
// may be asleep calls wakeup() afterwards.
//
// Destruction: once no thread runs the loop or uses it or its watchers any
// more; it deletes the watchers still listed.
//
// Lock order: change queue, then loop mutex, then a watcher's own mutex.
// Watchers are made by the factories below and owned by the loop; `delete` on
// one is allowed, except from another thread while its callback runs. Hold
// them in a WatcherPtr (Util/WatcherPtr.h) rather than as raw pointers.
//
// All loops of a process share libev's default loop; the newest one is the
// one that runs (a forked worker builds its own after hasForked()). A
// separate loop (EventLoop(EventLoop::separate)) has a libev loop of its own,
// for a thread that serves sockets beside the main loop: it watches I/O,
// timers and asyncs only (signal and child watchers throw std::logic_error),
// and does not survive a fork.
//
// Child processes: while a loop exists it reaps only the children the agent
// registered, each as soon as it ends: those of started child watchers for
// one pid and of registerChild(), reported to the child watchers, and those of
// registerIgnorePid(), whose status it keeps instead. Any other ended child
// (one a thread waits for through pclose() or system(), or an orphan handed
// to a subreaper) is left alone for kStrayGrace seconds, so that its own
// waiter takes it with its status; if it is still there then, the loop reaps
// it and reports it to the watchers for any pid. A timer looks again while
// such children wait, so none stays a zombie for good. Registering wakes the
// reaper: a child that ended before its registration landed (no SIGCHLD
// comes again) is still found. Signal watchers for SIGCHLD fire once per
// batch. A thread that waits for a child itself:
//   { auto hold = EventLoop::lockReaping(); pid = fork(); ...
//     EventLoop::registerIgnorePid(pid); }
//   waitpid(pid, &status, 0): on success use status; on ECHILD the loop
//   reaped it first and getIgnoredStatus(pid) has it; then releaseIgnorePid.
// The loop never reports a pid registered with registerIgnorePid().
// The reaper runs on the loop thread with the loop mutex released; it takes
// lockReaping()'s mutex, then the tables' mutex (registrations take only the
// latter, after the loop or watcher mutex where they hold one).
class EventLoop {
public:
    struct Separate {};
    static constexpr Separate separate{};

    EventLoop();
    // A loop of its own; its loop thread is the thread that builds it.
    explicit EventLoop(Separate);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // One iteration: applies queued I/O changes, then blocks until at least
    // one event was handled. An exception thrown by a callback leaves here,
    // after the iteration has finished; further exceptions of that same
    // iteration are logged. Loop thread only.
    void run();
    // Ends the current iteration early. Any thread; from another thread call
    // wakeup() too, or it takes effect after the next event.
    void Break();
    // Makes a run() blocked in the kernel return. Any thread, takes no lock.
    void wakeup();
    // In a child right after fork(): deletes every watcher and re-initialises
    // libev. Call it on the child's only thread before anything else touches
    // the loop.
    void hasForked();
    // Called by the watcher destructor only; unknown pointers are ignored.
    void remove(EventWatcher* watcher);
    // Called by the signal watcher's constructor and destructor (loop thread).
    void allocateSignalWatcher(int signum);
    void freeSignalWatcher(int signum);

    // Number of watchers the loop owns. Any thread.
    size_t watcherCount();

    // Counts the iterations run() has begun: connections that share the
    // loop take their share of each turn by it. Loop thread.
    uint64_t turn() const { return _turn; }
    // True on the thread that runs this loop. Any thread.
    bool isLoopThread() const { return std::this_thread::get_id() == _loopThread; }
    // Expires when the loop deletes all its watchers (destruction,
    // hasForked()); WatcherPtr uses it to know its watcher is gone. Any thread.
    std::weak_ptr<const void> watcherEpoch() const { return _epoch; }
    // Counts the fork()s that this process went through as a child; a watcher
    // made under another count belongs to a parent's loop. Any thread.
    static unsigned long forkGeneration() noexcept;

    // Factories: the loop owns what they return. Any thread, except
    // watchSignal (loop thread). libev's own checks apply to the values.
    EventWatcherIO* watchIO(int fd, int events, std::function<void(int)> callback);
    EventWatcherTimer* watchTimer(double after, std::function<void(int)> callback, bool repeat = false,
                                  bool start = true);
    EventWatcherOneShotTimer* watchTimerOneShot(double after, std::function<void(int)> callback);
    EventWatcherPeriodic* watchPeriodic(double offset, double interval, std::function<void(int)> callback);
    // Fires once at the given time.
    EventWatcherPeriodic* watchPeriodic(const Date& at, std::function<void(int)> callback);
    EventWatcherSignal* watchSignal(int signum, std::function<void(int)> callback);
    // pid 0 watches every child the loop reaps. Starting a watcher for one
    // pid registers that child (registerChild()).
    EventWatcherChild* watchChild(int pid, std::function<void(int, int)> callback, bool start = true);
    // path is referred to, not copied: it must outlive the watcher unchanged.
    EventWatcherStat* watchStat(const std::string& path,
                                std::function<void(int, struct stat, struct stat)> callback,
                                double interval = 0);
    EventWatcherAsync* watchAsync(std::function<void()> callback, bool deleteAfterCall = false);

    // Held by a thread from before its fork() until registerIgnorePid() for
    // that child has returned, so the loop cannot reap the child unregistered.
    // Take no loop or watcher lock while holding it.
    [[nodiscard]] static std::unique_lock<std::mutex> lockReaping();
    // The loop reaps pid as soon as it ends and reports it to the child
    // watchers; the registration ends with that reaping (or when pid is found
    // to be no child of this process). Any thread; wakes the reaper.
    static void registerChild(int pid);
    // Seconds an ended child that nobody registered is left for its own
    // waiter before the loop reaps it.
    static constexpr double kStrayGrace = 5;
    // Adds pid with (false, 0) unless already present. Any thread.
    static void registerIgnorePid(int pid);
    // No effect when absent. Any thread.
    static void releaseIgnorePid(int pid);
    // (true, wait status) once the loop has reaped the child, else (false, 0).
    // Throws std::out_of_range for a pid that is not registered. Any thread.
    static std::pair<bool, int> getIgnoredStatus(int pid);
    // The loop leaves the ended child alone (a zombie keeps its pid, and the
    // id of a group it leads, from reuse) until releaseHold(): its owner
    // reaps it. Call under lockReaping() from the fork on. Other children
    // are still reaped meanwhile (found through /proc; where that is missing
    // they wait for the release). Any thread.
    static void holdPid(int pid);
    // No effect when not held. Any thread.
    static void releaseHold(int pid);
    // This process's children, from every thread's /proc "children" list;
    // empty where the kernel has none. Any thread.
    static std::vector<int> childProcesses();

    // SIGCHLD handler: only wakes the loop's reaper (async-signal-safe).
    static void signalHandler(int signum);
    // libev's release and acquire hooks for the loop mutex.
    static void releaseMtxCb(struct ev_loop* loop) noexcept;
    static void acquireMtxCb(struct ev_loop* loop) noexcept;
    static void wakeupHdlr(struct ev_loop* loop, struct ev_async* watcher, int events) noexcept;
    // Reaps children and reports them to the child and SIGCHLD watchers (loop
    // thread, called by libev). A failure to reap is logged, a failure to
    // report is handed to run().
    static void reaperCb(struct ev_loop* loop, struct ev_async* watcher, int events) noexcept;
    // The timer's look at children left for their own waiters (loop thread).
    static void sweepCb(struct ev_loop* loop, struct ev_timer* watcher, int events) noexcept;

private:
    friend class EventWatcher;
    friend class EventWatcherIO;
    friend class EventWatcherSignal;
    friend class EventWatcherChild;

    struct IoChange {
        int fd;  // -1 keeps the descriptor
        int events;
        EventWatcher* watcher;  // an EventWatcherIO; changes leave with it
    };

    template <class W>
    W* adopt(W* watcher, bool start);
    void queueIoChange(EventWatcherIO* watcher, int fd, int events);
    void deleteAllWatchers();
    std::mutex& loopMutex() { return _mtx; }
    // A callback failed: keep the first failure of the iteration for run().
    static void callbackFailed(std::exception_ptr error) noexcept;
    // Reaps what is due, reports it and arms the sweep timer (loop thread,
    // loop mutex held on entry and on return).
    static void reapChildren(struct ev_loop* loop, bool feedSignals) noexcept;
    // Child watchers and SIGCHLD signal watchers while started, for the reaper.
    static void trackReapWatcher(EventWatcher* watcher, bool started);

    struct ev_loop* _loop;
    const bool _separate = false;
    std::mutex _mtx;
    std::vector<EventWatcher*> _watchers;
    std::list<IoChange> _ioChanges;
    std::mutex _changeMtx;
    std::unique_ptr<struct ev_async> _wakeupWatcher;
    std::map<int, uint64_t> _signalRefs;
    std::map<int, struct sigaction> _savedSigActions;
    std::thread::id _loopThread;
    uint64_t _turn = 0;
    std::shared_ptr<const void> _epoch;

    static int _refCount;
    static std::map<int, std::pair<bool, int>> _ignorePids;
    static std::set<int> _heldPids;   // under _ignorePidsMtx
    static std::set<int> _childPids;  // registerChild(); under _ignorePidsMtx
    static std::mutex _ignorePidsMtx;
    static bool _signalHandlerInstalled;
};
