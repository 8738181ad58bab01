#pragma once

#include "Util/Log.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LogChannelConsole;
class LogChannelFile;
class ManagedChild;
class Pid;
class SharedMemory;

// The supervisor process of a daemon with one worker: holds the pid file and
// the shared-memory segment (the supervisor's pid at offset 0, the worker's
// crash record from byte 8), detaches into the background and keeps the
// worker alive through ChildManager. SIGINT stops the worker gracefully,
// SIGTERM at once (SIGKILL 10 s later); SIGUSR1 re-opens the log file and
// hands the new descriptor to the worker. Once the last worker has gone,
// these signals stay blocked until the process ends.
//
// Each program calls the steps in its own order: lock(), detach(),
// recordPid(), detachDone() (unless in the foreground), supervise(), and
// cleanup() on every path once lock() was called.
//
// Threads: the program's main thread only.
class Supervisor {
public:
    struct Settings {
        std::string pidFile;
        // The setting or option that names pidFile, for lock()'s error.
        std::string pidKey = "pid_file";
        // With the pid file's directory, the segment's key.
        uint32_t segmentProject = 0;
        size_t segmentSize = 280;
        // DEBUG line once the pid file is held.
        std::string pidCreatedLine = "Created PID file";
        // Blocked in the supervisor and so in the worker and all it starts.
        std::vector<int> blockedSignals;
        // DEBUG line when a graceful stop begins; empty: none.
        std::string gracefulLine;
        // INFO line when the last worker has gone; empty: none.
        std::string stoppingLine;
        // Curl's multi interface driven by the supervisor's loop.
        bool curlOnLoop = false;
        // The supervisor's own lines carry their source position.
        bool sourcePositions = false;
        // The supervisor is the child subreaper and ends every process that a
        // worker's programs leave behind (ChildManager::endOrphans).
        bool endOrphans = false;
    };

    explicit Supervisor(Settings settings);
    // Runs cleanup().
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Creates and locks the pid file, then creates and attaches the segment.
    // Throws ConfigError (the pid key) when the pid file cannot be created
    // or locked, another instance's included: a start that is retried fails
    // the same way; std::runtime_error when the segment fails.
    void lock();
    // Daemon::detach: true only in the detached daemon; the starting and the
    // intermediate processes end with 0. Throws as Daemon::detach does.
    bool detach();
    // Writes the calling process's pid at offset 0 of the segment.
    void recordPid();
    // Releases the starter, puts the standard streams on /dev/null and
    // closes the console channel.
    void detachDone(std::unique_ptr<LogChannelConsole>& console);
    // The supervisor loop until the worker has gone after a stop request, or
    // until respawning gave up. Returns the daemon's exit code: 0, or the
    // manager's code when it gave up; in a worker process the manager's code
    // once the worker's run() has ended. Throws std::runtime_error when a
    // fork fails.
    int supervise(std::unique_ptr<ManagedChild> worker, LogChannelFile& logFile);
    // Removes the pid file and the segment when called in the process that
    // holds them (not in a worker or a starter), and lets go of both.
    void cleanup();

private:
    void log(Log::level_t level, unsigned line, const std::string& text) const;

    Settings _settings;
    std::unique_ptr<Pid> _pid;
    std::unique_ptr<SharedMemory> _segment;
    char* _base = nullptr;
};
