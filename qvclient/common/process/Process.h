#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;

// One child program run on an event loop: pipes for its standard streams, a
// fork with priorities, user, descriptors and umask prepared in the child, the
// program executed, stdin fed from a buffer, stdout and stderr collected, its
// end watched and a time-out that kills it. Derived classes (the callback
// process, the installer) override the five virtual operations below; their
// order is part of the interface.
//
// The child gets its own process group (a child that runs as another user:
// its own session). The time-out and the destructor kill the whole group;
// kill() signals the child only. The time-out stays armed until the run is
// complete (the child's end and both streams' end of file): on expiry it
// kills the group (also after the child's end, while a member still holds a
// pipe) and closes the pipes, so that the run completes even when a holder
// left the group. The child's end is only looked at when it comes; the child
// is reaped when the run completes (the loop's reaper leaves it alone until
// then, see QvChild::spawn), so neither its pid nor the group's id can pass
// to another process that a signal of the time-out or kill() would reach.
// The destructor kills the group and leaves the reaping to the loop.
//
// A thread switched to a customer (UserSwitchLock) forks a child that runs
// as that customer for good: exec() takes the switch's ids and the child sets
// all its user and group ids and its groups to them before the program runs,
// or exits 71 without running it.
//
// Threads:
// - Construction, the setters, exec(), writeStdin() and startWatchers() may
//   run on any thread (a job-queue worker, say), one thread at a time and in
//   this order: exec(), then writeStdin() as often as needed, then
//   startWatchers(). No callback runs before startWatchers().
// - After startWatchers() every callback runs on the loop thread, and every
//   member but kill() and isRunning() belongs to the loop thread.
// - kill() and isRunning() may be called from any thread at any time.
// Destruction: on the loop thread, or on the thread that called exec() as long
// as startWatchers() has not been called; also on any thread once no thread
// runs the loop any more. Never while one of the object's callbacks runs on
// another thread. A callback must not destroy its own object.
class Process {
public:
    explicit Process(EventLoop& loop);
    Process(EventLoop& loop, bool counted, std::string name);
    // Only before exec(): the watchers' callbacks stay bound to the object
    // that called exec().
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Virtual operations, in this order (derived classes rely on it).
    // Time-out: sets timedOut() and kills the child's process group.
    virtual void timeoutHandler();
    // Writes the stdin buffer when events hold write readiness (2); closes
    // stdin once the buffer has drained.
    virtual void stdinWritable(int events);
    // Reads what the pipe holds into stdoutData() when events hold read
    // readiness (1); end of file closes the stream.
    virtual void stdoutReadable(int events);
    virtual void stderrReadable(int events);
    // Called once, after the child's end and both streams' end of file, in
    // whichever order they came. Decodes the status into exitCode() or
    // signal(); isRunning() is false afterwards.
    virtual void childExited(int pid, int status);
    // SIGKILL to the child's process group unless the run completed; closes
    // the parent's pipe ends. The child is not waited for.
    virtual ~Process();

    // Starts the child. args exclude argv[0]; an empty argv0 makes path
    // argv[0]; env is the child's whole environment (empty: none at all);
    // keepFds stay open in the child beside 0-2. A path without a slash is
    // searched in this process's PATH. The time-out is armed by
    // startWatchers(). Once per object. Throws std::runtime_error when the
    // pipes or the fork fail; nothing runs then. A program that cannot be
    // executed ends with 71 and "<path>: <error>\n" on its stderr.
    void exec(const std::string& path, const std::vector<std::string>& args, double timeout,
              const std::vector<std::string>& env = {}, const std::string& argv0 = {},
              const std::vector<int>& keepFds = {}, std::optional<int> nice = std::nullopt,
              std::optional<int> ionice = std::nullopt);
    // Arms what exec() prepared: stdin writing, stdout/stderr reading, the
    // end of the child and the time-out. Wakes the loop off its thread.
    void startWatchers();
    // Appends to the stdin buffer until it has drained once or the child has
    // ended; afterwards the data is logged as lost and dropped.
    void writeStdin(const std::string& data);
    // Sends the signal to the child while its end has not been collected;
    // otherwise nothing. Any thread.
    void kill(int signal);
    // False once childExited() has run (or before exec()). Any thread.
    bool isRunning() const { return _pid.load() != -1; }
    // The child's pid until its end has been collected, else -1. Any thread.
    pid_t pid() const { return _pid.load(); }

    // Before exec(): descriptors to use as the child's stdin or stdout
    // instead of a pipe. The object takes them over: exec() closes them in
    // this process once the child has them.
    void setStdinFd(int fd);
    void setStdoutFd(int fd);
    // Before exec(): create the stdout pipe but leave its read end to the
    // caller (stdoutFd()), e.g. as another process's stdin.
    void setStdoutUnread(bool unread);
    void setUmask(mode_t mask);
    // Before exec(): the child asks the kernel for sig (0: nothing) at the
    // end of the thread that forks it, once its ids are final (a change of
    // ids clears the request), and exits 71 without running the program when
    // that parent has already gone. (The sanitizer builds fork without
    // waiting for the exec: there a forking thread that ends before the
    // request passes it on to the process's other threads.) For tools that must not outlive their
    // daemon (a kill -9 of it): they would run on without a time-out, holding
    // keys and passwords nobody removes.
    void setParentDeathSignal(int sig);
    // Before startWatchers(): once the child has ended, a descendant that
    // still holds its stdout or stderr open (a helper in a session of its
    // own) ends the run after this many seconds all the same: its group is
    // killed and the pipes are closed. A stream its owner paused
    // (watchStream) waits on. Negative (the default): only the time-out ends
    // such a run.
    void setDrainGrace(double seconds);
    // A step of the caller's own that the child runs between fork and exec,
    // after its standard streams and before its priorities, ids and
    // descriptors are settled (so still as the forking thread's user, with
    // every descriptor of this process). It runs in memory this process
    // shares and may neither allocate nor take a lock: everything it needs
    // is prepared in data, which must live until exec() has returned. It
    // returns null, or the reason why the program must not run: the child
    // then ends with 71 and "<reason>\n" on its stderr (with err set:
    // "<reason>: <err's description>\n").
    using ChildSetup = const char* (*)(const void* data, int& err) noexcept;
    void setChildSetup(ChildSetup setup, const void* data);
    int stdoutFd() const { return _stdoutFd.get(); }
    // Hands the unread stdout's read end over (to another process's
    // setStdinFd()): this object no longer closes it. -1 when there is none.
    int releaseStdoutFd() { return _stdoutFd.release(); }

    const std::string& name() const { return _name; }
    bool counted() const { return _counted; }
    const std::string& stdoutData() const { return _stdoutData; }
    const std::string& stderrData() const { return _stderrData; }
    int exitCode() const { return _exitCode; }
    int signal() const { return _signal; }
    bool timedOut() const { return _timedOut; }

    // Exchanges name, counted flag, time-out, pid, stdin buffer, the parent's
    // pipe ends and the watchers. Only before exec().
    void swap(Process& other) noexcept;

    // Runs cmd with args on loop (which the calling thread iterates itself)
    // until it is complete; stdout into out, stderr into err when given.
    // Returns the exit code. Throws std::runtime_error "<cmd>: timed out after
    // <timeout %f> seconds", "<cmd>: killed by signal <n>", or "Err: " and
    // the message of a failure to start it.
    static int run(EventLoop& loop, const std::string& cmd, const std::vector<std::string>& args,
                   std::string& out, const std::string& input = {}, std::string* err = nullptr,
                   double timeout = 30);

protected:
    enum class Stream { Stdout, Stderr };
    // One read(2) of the stream's pipe into buf; the result unchanged. End of
    // file marks the stream done and stops (but keeps) its watcher. Loop
    // thread.
    ssize_t readStream(Stream stream, void* buf, size_t size);
    // Starts or stops the stream's watcher; nothing when it has none.
    void watchStream(Stream stream, bool on);
    // Calls childExited() when the child's end and both end-of-files have
    // been seen, once.
    void completionCheck();
    // SIGKILL (or sig) to the child's process group, unless collected.
    void killGroup(int sig);
    // Marks the stream at its end and closes its pipe (an unread stdout's
    // read end belongs to its taker). Loop thread.
    void closeStream(Stream stream);

public:
    // Tests only: run by startWatchers() after the last watcher is armed,
    // to widen the window in which the loop may already have completed and
    // deleted the process. Null in the programs.
    static std::atomic<void (*)()> _afterArming;

private:
    // exec()'s steps after the fork: the child's pid, pidfd and the parent's
    // pipe ends become this object's; then its watchers are made (not
    // started), or the child is ended and the failure thrown.
    void adoptChild(pid_t pid, UniqueFd pidfd, UniqueFd stdinFd, UniqueFd stdoutFd, UniqueFd stderrFd,
                    double timeout);
    void createWatchers(double timeout);
    void resetWatchers();
    void closeFds() noexcept;
    void collectEnd();
    // Reaps the child once, under the reaping lock. Loop thread.
    void reapChild();
    void drainGraceExpired();
    void readInto(Stream stream, std::string& data);
    bool signalChild(pid_t target, int sig);

    EventLoop* _loop;
    bool _counted = false;
    bool _timedOut = false;
    std::string _name;
    double _timeout = -1;
    std::atomic<int> _pid{-1};
    int _exitCode = -1;
    int _signal = 0;
    std::string _stdinBuffer;
    // Bytes at the front of _stdinBuffer already written: erasing them at
    // every partial write would copy a large input over and over.
    size_t _stdinWritten = 0;
    std::string _stdoutData;
    std::string _stderrData;
    UniqueFd _stdinFd;
    UniqueFd _stdoutFd;
    UniqueFd _stderrFd;
    UniqueFd _presetStdin;
    UniqueFd _presetStdout;
    bool _stdoutUnread = false;
    WatcherPtr<EventWatcherIO> _stdinWatcher;
    WatcherPtr<EventWatcherIO> _stdoutWatcher;
    WatcherPtr<EventWatcherIO> _stderrWatcher;
    // Readable on the child's pidfd once the child has ended.
    WatcherPtr<EventWatcherIO> _childWatcher;
    WatcherPtr<EventWatcherTimer> _timer;
    bool _stdoutDone = false;
    bool _stderrDone = false;
    bool _exited = false;
    int _waitStatus = -1;
    bool _umaskSet = false;
    mode_t _umask = 0;
    int _parentDeathSignal = 0;
    double _drainGrace = -1;
    ChildSetup _childSetup = nullptr;
    const void* _childSetupData = nullptr;
    WatcherPtr<EventWatcherTimer> _graceTimer;
    // The owner stopped reading the stream for now (watchStream).
    bool _stdoutPaused = false;
    bool _stderrPaused = false;
    // The child's pidfd; -1 before exec() and once it was reaped.
    UniqueFd _pidfd;
    // The child's pid (kept after childExited() for nothing but identity);
    // changed only under EventLoop::lockReaping().
    pid_t _child = -1;
    // Reaped; changed only under EventLoop::lockReaping().
    bool _collected = false;
    bool _completed = false;
};
