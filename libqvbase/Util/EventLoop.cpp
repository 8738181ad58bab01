#include "Util/EventLoop.h"

#include "Util/Date.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherChild.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/EventWatcherPeriodic.h"
#include "Util/EventWatcherSignal.h"
#include "Util/EventWatcherStat.h"
#include "Util/EventWatcherTimer.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

#include <dirent.h>
#include <ev.h>
#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

int EventLoop::_refCount = 0;
std::map<int, std::pair<bool, int>> EventLoop::_ignorePids;
std::set<int> EventLoop::_heldPids;
std::set<int> EventLoop::_childPids;
std::mutex EventLoop::_ignorePidsMtx;
bool EventLoop::_signalHandlerInstalled = false;

namespace {

// Live loops, oldest first; the newest owns libev's user data (its mutex is
// the one the release and acquire hooks use).
std::mutex g_loopsMtx;
std::vector<EventLoop*> g_loops;

// First callback failure of the current iteration on this thread.
thread_local std::exception_ptr t_callbackError;

// Bumped in the child of every fork(); see forkGeneration().
std::atomic<unsigned long> g_forkGeneration{0};
std::once_flag g_atforkOnce;

void countFork() noexcept {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Held while the reaper looks at and reaps children; see lockReaping().
std::mutex g_reapMtx;

// Started child watchers and SIGCHLD signal watchers of every loop.
std::mutex g_reapWatchersMtx;
std::vector<EventWatcher*> g_reapWatchers;

// The reaper lives as long as libev's default loop. The SIGCHLD handler only
// sends it; the destroying thread waits until no handler is half way through.
ev_async g_reaper;
// Looks again while ended children wait for their own waiters; armed by the
// reaper under the loop mutex, stopped with the reaper when the last loop goes.
ev_timer g_sweep;
// Ended children nobody registered, with when the reaper first saw them
// ended; under g_reapMtx.
std::map<int, std::chrono::steady_clock::time_point> g_strays;
std::atomic<struct ev_loop*> g_reaperLoop{nullptr};
std::atomic<int> g_handlersInside{0};
static_assert(std::atomic<struct ev_loop*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the SIGCHLD handler needs lock-free atomics");

// True while pid is an ended child of this process that nobody has reaped.
bool endedChild(int pid) {
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void wakeReaper() {
    if (struct ev_loop* loop = g_reaperLoop.load()) ev_async_send(loop, &g_reaper);
}

int waitpidNoIntr(int pid, int* status, int options) {
    int r;
    do {
        *status = 0;
        r = waitpid(pid, status, options);
    } while (r == -1 && errno == EINTR);
    return r;
}

void logCallbackFailure(std::exception_ptr error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "Event callback failed: %s", e.what());
        } catch (...) {
            QV_LOG(Log::ERR, Log::Category::Default, "Event callback failed: unknown exception");
        }
    } catch (...) {
    }
}

void logReapingFailure(std::exception_ptr error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "Child reaping failed: %s", e.what());
        }
    } catch (...) {
    }
}

}  // namespace

EventLoop::EventLoop()
    : _loop(ev_default_loop(0)),
      _wakeupWatcher(std::make_unique<ev_async>()),
      _loopThread(std::this_thread::get_id()),
      _epoch(std::make_shared<const int>(0)) {
    if (!_loop) throw std::runtime_error("ev_default_loop() failed");
    // Every watcher comes from a loop, so this is in place before the first.
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, countFork); });
    ++_refCount;
    {
        std::lock_guard<std::mutex> loops(g_loopsMtx);
        g_loops.push_back(this);
    }
    ev_set_userdata(_loop, this);
    ev_set_loop_release_cb(_loop, releaseMtxCb, acquireMtxCb);
    ev_async_init(_wakeupWatcher.get(), wakeupHdlr);
    _wakeupWatcher->data = this;
    std::lock_guard<std::mutex> lock(_mtx);
    ev_async_start(_loop, _wakeupWatcher.get());
    if (!g_reaperLoop.load()) {
        // libev's own child handling reaps any child with waitpid(-1), also
        // those that a thread waits for itself; our handler replaces it.
        ev_async_init(&g_reaper, reaperCb);
        ev_async_start(_loop, &g_reaper);
        ev_timer_init(&g_sweep, sweepCb, 0., 0.);
        g_reaperLoop.store(_loop);
        struct sigaction sa = {};
        sa.sa_handler = signalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGCHLD, &sa, nullptr);
        _signalHandlerInstalled = true;
    }
}

EventLoop::EventLoop(Separate)
    : _loop(ev_loop_new(EVFLAG_AUTO | EVFLAG_NOSIGMASK)),
      _separate(true),
      _wakeupWatcher(std::make_unique<ev_async>()),
      _loopThread(std::this_thread::get_id()),
      _epoch(std::make_shared<const int>(0)) {
    if (!_loop) throw std::runtime_error("ev_loop_new() failed");
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, countFork); });
    ev_set_userdata(_loop, this);
    ev_set_loop_release_cb(_loop, releaseMtxCb, acquireMtxCb);
    ev_async_init(_wakeupWatcher.get(), wakeupHdlr);
    _wakeupWatcher->data = this;
    std::lock_guard<std::mutex> lock(_mtx);
    ev_async_start(_loop, _wakeupWatcher.get());
}

EventLoop::~EventLoop() {
    // Owners still holding watchers must not delete them after this.
    _epoch.reset();
    deleteAllWatchers();
    {
        std::lock_guard<std::mutex> lock(_mtx);
        ev_async_stop(_loop, _wakeupWatcher.get());
    }
    if (_separate) {
        ev_loop_destroy(_loop);
        return;
    }
    {
        // Hand the hooks to the newest loop left, never to a dead one.
        std::lock_guard<std::mutex> loops(g_loopsMtx);
        g_loops.erase(std::find(g_loops.begin(), g_loops.end(), this));
        if (ev_userdata(_loop) == this) ev_set_userdata(_loop, g_loops.empty() ? nullptr : g_loops.back());
    }
    if (--_refCount == 0) {
        g_reaperLoop.store(nullptr);
        while (g_handlersInside.load()) std::this_thread::yield();
        ev_async_stop(_loop, &g_reaper);
        ev_timer_stop(_loop, &g_sweep);
        // Stops libev's SIGCHLD watcher, which resets SIGCHLD to the default.
        ev_loop_destroy(_loop);
        _signalHandlerInstalled = false;
    }
}

void EventLoop::run() {
    QV_ASSERT_LOOP_THREAD(this);
    ++_turn;
    {
        std::lock_guard<std::mutex> queue(_changeMtx);
        for (const IoChange& change : _ioChanges) {
            if (std::find(_watchers.begin(), _watchers.end(), change.watcher) == _watchers.end()) continue;
            static_cast<EventWatcherIO*>(change.watcher)->apply(change.fd, change.events);
        }
        _ioChanges.clear();
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        // Events fed before run() are handled first; do not then sleep for more.
        ev_run(_loop, ev_pending_count(_loop) ? EVRUN_NOWAIT : EVRUN_ONCE);
        error = std::exchange(t_callbackError, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

void EventLoop::Break() {
    std::lock_guard<std::mutex> lock(_mtx);
    ev_break(_loop, EVBREAK_ALL);
}

void EventLoop::wakeup() {
    ev_async_send(_loop, _wakeupWatcher.get());
}

void EventLoop::hasForked() {
    _loopThread = std::this_thread::get_id();
    _epoch = std::make_shared<const int>(0);
    deleteAllWatchers();
    std::lock_guard<std::mutex> lock(_mtx);
    ev_loop_fork(_loop);
}

void EventLoop::remove(EventWatcher* watcher) {
    std::lock_guard<std::mutex> queue(_changeMtx);
    auto it = std::find(_watchers.begin(), _watchers.end(), watcher);
    if (it != _watchers.end()) _watchers.erase(it);
    // A later watcher may get the same address.
    _ioChanges.remove_if([watcher](const IoChange& c) { return c.watcher == watcher; });
}

void EventLoop::allocateSignalWatcher(int signum) {
    QV_ASSERT_LOOP_THREAD(this);
    uint64_t& count = _signalRefs[signum];
    if (count++ == 0) sigaction(signum, nullptr, &_savedSigActions[signum]);
}

void EventLoop::freeSignalWatcher(int signum) {
    QV_ASSERT_LOOP_THREAD(this);
    auto it = _signalRefs.find(signum);
    if (it == _signalRefs.end() || it->second == 0) return;
    if (--it->second == 0) {
        auto saved = _savedSigActions.find(signum);
        if (saved != _savedSigActions.end()) sigaction(signum, &saved->second, nullptr);
    }
}

size_t EventLoop::watcherCount() {
    std::lock_guard<std::mutex> queue(_changeMtx);
    return _watchers.size();
}

template <class W>
W* EventLoop::adopt(W* watcher, bool start) {
    std::unique_ptr<W> owner(watcher);
    {
        // Listed before it can fire, so a callback may delete it at once.
        std::lock_guard<std::mutex> queue(_changeMtx);
        _watchers.push_back(watcher);
    }
    owner.release();
    if (start) watcher->start();
    return watcher;
}

EventWatcherIO* EventLoop::watchIO(int fd, int events, std::function<void(int)> callback) {
    return adopt(new EventWatcherIO(this, fd, events, std::move(callback)), events != 0);
}

EventWatcherTimer* EventLoop::watchTimer(double after, std::function<void(int)> callback, bool repeat,
                                         bool start) {
    return adopt(new EventWatcherTimer(this, after, std::move(callback), repeat), start);
}

EventWatcherOneShotTimer* EventLoop::watchTimerOneShot(double after, std::function<void(int)> callback) {
    return adopt(new EventWatcherOneShotTimer(this, after, std::move(callback)), true);
}

EventWatcherPeriodic* EventLoop::watchPeriodic(double offset, double interval,
                                               std::function<void(int)> callback) {
    return adopt(new EventWatcherPeriodic(this, offset, interval, std::move(callback)), true);
}

EventWatcherPeriodic* EventLoop::watchPeriodic(const Date& at, std::function<void(int)> callback) {
    return watchPeriodic(double(at.toEpoch()), 0., std::move(callback));
}

EventWatcherSignal* EventLoop::watchSignal(int signum, std::function<void(int)> callback) {
    QV_ASSERT_LOOP_THREAD(this);
    if (_separate) throw std::logic_error("signal watcher on a separate event loop");
    return adopt(new EventWatcherSignal(this, signum, std::move(callback)), true);
}

EventWatcherChild* EventLoop::watchChild(int pid, std::function<void(int, int)> callback, bool start) {
    if (_separate) throw std::logic_error("child watcher on a separate event loop");
    return adopt(new EventWatcherChild(this, pid, std::move(callback)), start);
}

EventWatcherStat* EventLoop::watchStat(const std::string& path,
                                       std::function<void(int, struct stat, struct stat)> callback,
                                       double interval) {
    return adopt(new EventWatcherStat(this, path, std::move(callback), interval), true);
}

EventWatcherAsync* EventLoop::watchAsync(std::function<void()> callback, bool deleteAfterCall) {
    return adopt(new EventWatcherAsync(this, std::move(callback), deleteAfterCall), true);
}

std::unique_lock<std::mutex> EventLoop::lockReaping() {
    return std::unique_lock<std::mutex>(g_reapMtx);
}

void EventLoop::registerChild(int pid) {
    {
        std::lock_guard<std::mutex> lock(_ignorePidsMtx);
        _childPids.insert(pid);
    }
    // It may have ended already: its SIGCHLD found it unregistered.
    wakeReaper();
}

void EventLoop::registerIgnorePid(int pid) {
    std::lock_guard<std::mutex> lock(_ignorePidsMtx);
    _ignorePids.try_emplace(pid, false, 0);
}

void EventLoop::releaseIgnorePid(int pid) {
    std::lock_guard<std::mutex> lock(_ignorePidsMtx);
    _ignorePids.erase(pid);
}

void EventLoop::holdPid(int pid) {
    std::lock_guard<std::mutex> lock(_ignorePidsMtx);
    _heldPids.insert(pid);
}

void EventLoop::releaseHold(int pid) {
    {
        std::lock_guard<std::mutex> lock(_ignorePidsMtx);
        if (_heldPids.erase(pid) == 0) return;
    }
    // Children that ended behind it may be waiting for the reaper.
    wakeReaper();
}

std::vector<int> EventLoop::childProcesses() {
    std::vector<int> out;
    const FileUtil::Listing tasks = FileUtil::listDirectory("/proc/self/task");
    if (!tasks) return out;
    while (struct dirent* e = readdir(tasks.get())) {
        if (e->d_name[0] == '.') continue;
        // "e": another thread may fork and exec while the list is open.
        FILE* list = fopen((std::string("/proc/self/task/") + e->d_name + "/children").c_str(), "re");
        if (!list) continue;
        for (int pid; fscanf(list, "%d", &pid) == 1;) out.push_back(pid);
        fclose(list);
    }
    return out;
}

std::pair<bool, int> EventLoop::getIgnoredStatus(int pid) {
    std::lock_guard<std::mutex> lock(_ignorePidsMtx);
    return _ignorePids.at(pid);
}

void EventLoop::signalHandler(int) {
    int savedErrno = errno;
    g_handlersInside.fetch_add(1);
    if (struct ev_loop* loop = g_reaperLoop.load()) ev_async_send(loop, &g_reaper);
    g_handlersInside.fetch_sub(1);
    errno = savedErrno;
}

void EventLoop::releaseMtxCb(struct ev_loop* loop) noexcept {
    static_cast<EventLoop*>(ev_userdata(loop))->_mtx.unlock();
}

void EventLoop::acquireMtxCb(struct ev_loop* loop) noexcept {
    static_cast<EventLoop*>(ev_userdata(loop))->_mtx.lock();
}

void EventLoop::wakeupHdlr(struct ev_loop*, struct ev_async*, int) noexcept {}

unsigned long EventLoop::forkGeneration() noexcept {
    return g_forkGeneration.load(std::memory_order_relaxed);
}

void EventLoop::callbackFailed(std::exception_ptr error) noexcept {
    if (!t_callbackError)
        t_callbackError = error;
    else
        logCallbackFailure(error);
}

void EventLoop::reaperCb(struct ev_loop* loop, struct ev_async*, int) noexcept {
    reapChildren(loop, true);
}

void EventLoop::sweepCb(struct ev_loop* loop, struct ev_timer*, int) noexcept {
    reapChildren(loop, false);
}

void EventLoop::reapChildren(struct ev_loop* loop, bool feedSignals) noexcept {
    // Called by libev: nothing may unwind through it. Children are looked at
    // before they are reaped, so one registered for its own thread is never
    // reaped unless its status goes into the table, and one nobody
    // registered is left to its waiter for the grace.
    using Clock = std::chrono::steady_clock;
    const auto grace =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStrayGrace));
    std::vector<std::pair<int, int>> reaped;
    double nextSweep = -1;
    releaseMtxCb(loop);
    try {
        int failedPid = 0;
        int failedErrno = 0;
        {
            std::lock_guard<std::mutex> reaping(g_reapMtx);
            std::lock_guard<std::mutex> table(_ignorePidsMtx);
            const auto now = Clock::now();
            auto registered = [](int pid) {
                auto it = _ignorePids.find(pid);
                return (it != _ignorePids.end() && !it->second.first) || _childPids.count(pid) != 0;
            };
            // Reaps a registered, unheld pid if it has ended; false after a
            // wait error.
            auto reapRegistered = [&](int pid) {
                int status;
                int r = waitpidNoIntr(pid, &status, WNOHANG);
                if (r == pid) {
                    g_strays.erase(pid);
                    _childPids.erase(pid);
                    auto it = _ignorePids.find(pid);
                    if (it != _ignorePids.end())
                        it->second = {true, status};
                    else
                        reaped.emplace_back(pid, status);
                } else if (r == -1 && errno == ECHILD) {
                    // An ignored pid's thread took it first; any other pid is
                    // no child (any more).
                    _childPids.erase(pid);
                } else if (r == -1) {
                    failedPid = pid;
                    failedErrno = errno;
                    return false;
                }
                return true;
            };
            // An ended child nobody registered: reaped once its grace is over.
            auto reapStray = [&](int pid) {
                auto [it, fresh] = g_strays.try_emplace(pid, now);
                if (now - it->second < grace) return false;
                g_strays.erase(it);
                int status;
                if (waitpidNoIntr(pid, &status, WNOHANG) != pid) return false;
                reaped.emplace_back(pid, status);
                return true;
            };

            bool ok = true;
            for (auto& [pid, record] : _ignorePids)
                if (!record.first && !_heldPids.count(pid) && !(ok = reapRegistered(pid))) break;
            if (ok) {
                const std::vector<int> children(_childPids.begin(), _childPids.end());
                for (int pid : children)
                    if (!_heldPids.count(pid) && !(ok = reapRegistered(pid))) break;
            }
            int previous = 0;
            while (ok) {
                siginfo_t info = {};
                if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                    if (errno == EINTR) continue;
                    break;  // ECHILD: no children left
                }
                const int first = info.si_pid;
                if (first == 0) break;
                if (first != previous && !_heldPids.count(first)) {
                    previous = first;
                    // Registered since the pass above: its registration's
                    // wake-up would come back here anyway.
                    if (registered(first)) {
                        ok = reapRegistered(first);
                        continue;
                    }
                    if (reapStray(first)) continue;
                }
                // The first ended child stays (held, or in its grace) and
                // would come first every time: the others one by one, as /proc
                // lists them.
                for (int child : childProcesses()) {
                    if (child == first || _heldPids.count(child)) continue;
                    if (registered(child)) {
                        if (!(ok = reapRegistered(child))) break;
                    } else if (endedChild(child)) {
                        reapStray(child);
                    }
                }
                break;
            }
            // Those gone meanwhile were taken by their waiters.
            for (auto it = g_strays.begin(); it != g_strays.end();) {
                if (!endedChild(it->first)) {
                    it = g_strays.erase(it);
                    continue;
                }
                const double due = std::chrono::duration<double>(it->second + grace - now).count();
                if (nextSweep < 0 || due < nextSweep) nextSweep = due;
                ++it;
            }
        }
        if (failedPid)
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "waitpid failed: %s (pid: %d)",
                         std::generic_category().message(failedErrno).c_str(), failedPid);
    } catch (...) {
        logReapingFailure(std::current_exception());
        // Whatever is left gets another look.
        nextSweep = kStrayGrace;
    }
    acquireMtxCb(loop);
    ev_timer_stop(loop, &g_sweep);
    if (nextSweep >= 0) {
        ev_timer_set(&g_sweep, std::max(nextSweep, 0.01), 0.);
        ev_timer_start(loop, &g_sweep);
    }
    try {
        std::lock_guard<std::mutex> lock(g_reapWatchersMtx);
        for (EventWatcher* watcher : g_reapWatchers) {
            if (auto* child = dynamic_cast<EventWatcherChild*>(watcher)) {
                for (const auto& [pid, status] : reaped) child->report(pid, status);
            } else if (auto* signal = dynamic_cast<EventWatcherSignal*>(watcher)) {
                if (feedSignals) ev_feed_event(loop, signal->_watcher.get(), EV_SIGNAL);
            }
        }
    } catch (...) {
        callbackFailed(std::current_exception());
    }
}

void EventLoop::trackReapWatcher(EventWatcher* watcher, bool started) {
    std::lock_guard<std::mutex> lock(g_reapWatchersMtx);
    auto it = std::find(g_reapWatchers.begin(), g_reapWatchers.end(), watcher);
    if (started && it == g_reapWatchers.end()) g_reapWatchers.push_back(watcher);
    if (!started && it != g_reapWatchers.end()) g_reapWatchers.erase(it);
}

void EventLoop::queueIoChange(EventWatcherIO* watcher, int fd, int events) {
    std::lock_guard<std::mutex> queue(_changeMtx);
    _ioChanges.push_back({fd, events, watcher});
}

void EventLoop::deleteAllWatchers() {
    for (;;) {
        EventWatcher* watcher;
        {
            std::lock_guard<std::mutex> queue(_changeMtx);
            if (_watchers.empty()) return;
            watcher = _watchers.back();
        }
        delete watcher;
    }
}
