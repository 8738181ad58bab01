/*
 * Keeps one worker alive by alternating between a ChildManager, which looks after the processes,
 * and an event loop, which waits for signals and other events. lock() sets _pid, _segment and
 * _base, which the later steps use without a test, so it must come first. The INT and TERM
 * handlers only note a request and break the loop; the body of supervise() then acts on it.
 * supervise() can return in the supervisor and in a worker process, and cleanup() tells them apart
 * through Daemon::isParent().
 */
#include "Util/Supervisor.h"

#include "Util/ChildManager.h"
#include "Util/ConfigCheck.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/LogChannelConsole.h"
#include "Util/LogChannelFile.h"
#include "Util/ManagedChild.h"
#include "Util/Pid.h"
#include "Util/SharedMemory.h"
#include "Util/WatcherPtr.h"
#include "Util/cURLpp.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <utility>

namespace {

// A request only rises: INT counts only while nothing was requested, TERM overrides a graceful
// stop.
enum SupervisorRequest : int { SUPERVISOR_RUNNING = 0, SUPERVISOR_GRACEFUL = 1, SUPERVISOR_IMMEDIATE = 2 };

}  // namespace

Supervisor::Supervisor(Settings settings) : _settings(std::move(settings)) {}

Supervisor::~Supervisor() {
    cleanup();
}

// The caller passes its own __LINE__, since taken in here it would name this helper.
void Supervisor::log(Log::level_t level, unsigned line, const std::string& text) const {
    if (_settings.sourcePositions)
        Log::logAt(level, Log::Category::Default, QV_LOG_FILE, line, text);
    else
        Log::logAt(level, Log::Category::Default, nullptr, 0, text);
}

void Supervisor::lock() {
    try {
        _pid = std::make_unique<Pid>(_settings.pidFile);
    } catch (const std::runtime_error& e) {
        throw ConfigError(_settings.pidKey, _settings.pidFile, e.what());
    }
    log(Log::DEBUG, __LINE__, _settings.pidCreatedLine);
    // Comes after the pid file is held, so a second instance fails above before it touches the
    // running one's segment.
    _segment = std::make_unique<SharedMemory>(_settings.pidFile, _settings.segmentProject,
                                              _settings.segmentSize, true);
    _base = static_cast<char*>(_segment->attach());
}

bool Supervisor::detach() {
    return Daemon::detach(*_pid);
}

// The forks in detach() change the pid, so a call before it would record a process that is about
// to end.
void Supervisor::recordPid() {
    *reinterpret_cast<uint32_t*>(_base) = uint32_t(getpid());
}

void Supervisor::detachDone(std::unique_ptr<LogChannelConsole>& console) {
    Daemon::detachDone(*_pid);
    console.reset();
    log(Log::DEBUG, __LINE__, "forked into background");
}

int Supervisor::supervise(std::unique_ptr<ManagedChild> worker, LogChannelFile& logFile) {
    int result = 0;
    EventLoop loop;
    if (_settings.curlOnLoop) cURLpp::init(&loop, 3);
    {
        // The inner block ends the manager and the watchers before curl is cleaned up and before
        // the loop they refer to goes. The pid takes bytes 0 to 3; with the default size of 280,
        // the record from byte 8 has 272 bytes.
        ChildManager manager(loop, reinterpret_cast<ChildManager::backtrace_st*>(_base + 8));
        logFile.reOpenCallback([&manager](int fd) { manager.reOpenLogCallback(fd); });
        if (_settings.endOrphans) manager.endOrphans();

        int request = SUPERVISOR_RUNNING;
        WatcherPtr<EventWatcherSignal> onInt(loop.watchSignal(SIGINT, [&](int) {
            if (request != SUPERVISOR_RUNNING) return;
            log(Log::INFO, __LINE__, "Got INT signal, shutting down gracefully");
            request = SUPERVISOR_GRACEFUL;
            loop.Break();
        }));
        // Unlike INT this has no guard, so it can hurry a graceful stop that takes too long.
        WatcherPtr<EventWatcherSignal> onTerm(loop.watchSignal(SIGTERM, [&](int) {
            log(Log::INFO, __LINE__, "Got TERM signal, shutting down immediately");
            request = SUPERVISOR_IMMEDIATE;
            loop.Break();
        }));
        WatcherPtr<EventWatcherSignal> onUsr1(loop.watchSignal(SIGUSR1, [&](int) {
            log(Log::INFO, __LINE__, "Got USR1 signal, re-opening log files");
            logFile.reOpen();
        }));
        // Done before the manager gets the worker, because a forked process inherits the signal
        // mask.
        Daemon::ignoreSignals(_settings.blockedSignals);
        // In a worker process the manager deletes the worker's copy; the
        // supervisor's copy is ours.
        ManagedChild* child = worker.release();
        manager.add(child);

        // The request already acted on. loop.run() also returns for other reasons, and a second
        // TERM leaves request at 2, equal to seen, so shutdown() is not repeated.
        int seen = SUPERVISOR_RUNNING;
        for (;;) {
            if (!manager.run()) {
                log(Log::DEBUG, __LINE__, "returning from child, cleaning up...");
                result = manager.exitCode();
                break;
            }
            // A manager that has just given up has nothing left to wait for.
            if (!manager.empty()) {
                loop.run();
                log(Log::DEBUG, __LINE__, "loop.run() returned...");
                if (request != seen) {
                    if (request == SUPERVISOR_GRACEFUL) {
                        if (!_settings.gracefulLine.empty())
                            log(Log::DEBUG, __LINE__, _settings.gracefulLine);
                        manager.shutdown(false);
                    } else if (request == SUPERVISOR_IMMEDIATE) {
                        manager.shutdown(true);
                    }
                }
                seen = request;
            }
            // After shutdown() children may still be running; the loop then goes round again until
            // the manager is empty.
            if (manager.empty()) {
                // A manager that gave up (workers dying too fast, or one asking
                // to stop the daemon) says why in its code.
                result = manager.exitCode() > 0 ? manager.exitCode() : 0;
                delete child;
                if (!_settings.stoppingLine.empty()) log(Log::INFO, __LINE__, _settings.stoppingLine);
                // Stopping the watchers below gives these signals back their
                // default action, and a late one would end the supervisor
                // before its pid file and segment are gone. Blocked in its
                // one thread, they stay pending until the exit.
                Daemon::ignoreSignals({SIGINT, SIGTERM, SIGUSR1});
                break;
            }
        }
    }
    // Runs while the loop that curl was given still exists.
    if (_settings.curlOnLoop) cURLpp::cleanup();
    return result;
}

// May be called again: the first call leaves both pointers null, so the destructor then does
// nothing. The pid file is removed before close() lets go of it, so that no new instance can take
// it over and then lose it.
void Supervisor::cleanup() {
    if (_pid && Daemon::isParent()) _pid->remove();
    if (_pid) _pid->close();
    _pid.reset();
    if (_segment) {
        if (Daemon::isParent()) _segment->remove();
        _segment->detach();
    }
    _segment.reset();
    _base = nullptr;
}
