#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class EventLoop;
class EventWatcherIO;
class EventWatcherChild;

// One program on a pseudo terminal, driven by the event loop: the owner reads
// and writes the terminal's master side when the callbacks say it is ready,
// sets the window size, and hears once how the program ended.
//
// The program gets the terminal as its controlling terminal and standard
// descriptors, nothing else of the agent (no descriptor from 3 up, default
// signal handling, no blocked signals) and exactly three environment
// entries: QV_USER, QV_RHOST and TERM=xterm-256color. The master is
// non-blocking: read() and write() give -1 with EAGAIN when they would block.
//
// Threads: loop thread only. Construct it anywhere; exec() and every other
// member, the callbacks and the destruction belong to the thread that runs
// the loop (debug builds assert it, except in close() and the destructor).
// The terminal may be destroyed after its loop: its watchers are gone then.
// A callback may destroy the terminal or close() it; nothing touches it
// afterwards.
class PseudoTerminal {
public:
    // How the program ended; the code is the signal number or the exit status.
    enum exitType : int { Signaled = 0, Exited = 1 };

    using ExitCallback = std::function<void(PseudoTerminal&, exitType how, int code)>;
    using IoCallback = std::function<void(PseudoTerminal&)>;

    // Nothing starts here. The group is kept, not passed to the program.
    PseudoTerminal(EventLoop* loop, bool readOnly, std::string user, std::string group,
                   std::string remoteHost);
    PseudoTerminal(EventLoop* loop, bool readOnly, std::string remoteHost);
    // Sends SIGHUP to a program still running (not waited for) and closes; no
    // callback runs.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Set before exec().
    void setExitCallback(ExitCallback&& callback) { _exitCallback = std::move(callback); }
    void setReadCallback(IoCallback&& callback) { _readCallback = std::move(callback); }
    void setWriteCallback(IoCallback&& callback) { _writeCallback = std::move(callback); }

    // Starts path with argv0 as its only argument, unless a program runs.
    // Reading is watched from here on (the wanted events stay as they are).
    // Throws std::runtime_error "forkpty failed: <error>" (nothing changed). A
    // program that cannot be executed prints "execle failed: <error>" on the
    // terminal and exits with 1.
    void exec(const std::string& path, const std::string& argv0);

    // One write to the master: its result, -1 with errno on failure. A
    // read-only terminal writes nothing and reports the whole length.
    ssize_t write(std::string_view data) { return write(data.data(), data.size()); }
    ssize_t write(const std::vector<uint8_t>& data) { return write(data.data(), data.size()); }
    ssize_t write(const void* data, size_t length);
    // The same, read-only or not; throws std::runtime_error "Write only works
    // with running pty process!" when no program was started or the terminal
    // is closed.
    ssize_t writeChecked(std::string_view data) { return writeChecked(data.data(), data.size()); }
    ssize_t writeChecked(const std::vector<uint8_t>& data) { return writeChecked(data.data(), data.size()); }
    ssize_t writeChecked(const void* data, size_t length);
    // One read from the master: its result, -1 with errno on failure.
    ssize_t read(void* buffer, size_t size);

    // Read (1) and write (2) interest as one value, applied to the master
    // watcher at the loop's next iteration.
    void wantRead(bool on);
    void wantWrite(bool on);
    int wantedEvents() const { return _wanted; }

    // Window size; a failure is logged at ERR and changes nothing.
    void resize(unsigned short columns, unsigned short rows);
    // Sends the signal to the running program; nothing when none runs.
    void kill(int signal);
    bool isRunning() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    // Forgets the program (no signal, no callback) and closes the master,
    // which hangs up the terminal. Idempotent.
    void close();

private:
    // Opens the terminal (both sides close-on-exec) and starts the program.
    pid_t fork(const char* path, char* const argv[], char* const envp[]);
    void masterEvents(int events);
    void childEnded(int pid, int status);
    // False once the loop has reaped the program: its pid may name another
    // process by then.
    bool childUnreaped() const;

    EventLoop* _loop;
    bool _readOnly;
    std::string _user;
    std::string _group;
    std::string _remoteHost;
    UniqueFd _master;
    int _wanted = 0;
    pid_t _pid = -1;
    WatcherPtr<EventWatcherIO> _masterWatcher;
    WatcherPtr<EventWatcherChild> _childWatcher;
    ExitCallback _exitCallback;
    IoCallback _writeCallback;
    IoCallback _readCallback;
    // Expires with the object, so that a callback can tell whether the owner
    // destroyed the terminal inside it.
    std::shared_ptr<char> _alive = std::make_shared<char>();
};
