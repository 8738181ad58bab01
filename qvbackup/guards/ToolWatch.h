#pragma once

#include "Util/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What GrowthWatch and LeaseBreakWatch share: a thread that looks, each tick,
// at what root's tool (restic, borg) is doing while it runs, and the lines it
// leaves for the job's detail.
//
// Threads and ownership: the owner (the channel, on the worker's loop
// thread) makes the watch before the tool starts, start()s it once the tool
// runs, and stop()s it when the tool has ended; it destroys it there at any
// time (the tool's end, cancel, time-out, a retry, the worker's shutdown
// through the channel's destructor). The looking runs on a detached thread
// that the watch never waits for (a tick may touch a customer's process): it
// shares only the State with the watch, through a shared_ptr each holds, so
// the State is destroyed by the last of the two: by the owner's thread in the
// watch's destructor, or by the looking thread as it ends. Once stopped (or
// destroyed), the thread ends at its next look at the flag and acts no more;
// it ends too once the tool has ended (before it is reaped, its pid is its
// own).
class ToolWatch {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        // Lines for the job's detail; stop() takes them.
        std::vector<std::string> lines;

        // The thread's own from here on (set before it starts).
        UniqueFd base;
        std::string basePath;
        unsigned long jobId = 0;
        pid_t tool = -1;
        UniqueFd toolPidfd;
    };

    // One tick's look; made on the thread as it starts, and destroyed there.
    class Looker {
    public:
        virtual ~Looker() = default;
        // False where the watch must end.
        virtual bool look() = 0;
    };

    // baseFd: the backup's base directory, duplicated (names are given
    // relative to it). Throws std::runtime_error when it cannot be. Any
    // thread; as root.
    ToolWatch(int baseFd, unsigned long jobId);
    // Stops the thread (without waiting for it).
    ~ToolWatch();
    ToolWatch(const ToolWatch&) = delete;
    ToolWatch& operator=(const ToolWatch&) = delete;

    // Looks every tick at the tool with this pid (not reaped yet), with the
    // Looker made of the State. Once; a failure to start is logged ("No watch
    // for <what> during the backup") and leaves the tool unwatched. Owner's
    // thread.
    void start(pid_t toolPid, std::chrono::milliseconds tick, const char* what,
               std::function<std::unique_ptr<Looker>(State&)> makeLooker);
    // Stops watching; the lines the thread left. Owner's thread.
    std::vector<std::string> stop();
    // The thread has left lines (so far). Owner's thread.
    bool hasLines() const;

    // The file's path relative to the base where it is there now (checked
    // through the base's descriptor, following no link and entering no file
    // system an account other than root mounted), else the path the kernel
    // gives it; escaped for a line of its own. The looking thread.
    static std::string nameOf(const State& state, int fd, const struct stat& st);

private:
    std::shared_ptr<State> state;
    bool started = false;
};
