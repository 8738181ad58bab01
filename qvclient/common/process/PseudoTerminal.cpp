#include "common/process/PseudoTerminal.h"

#include "common/process/QvChild.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "Util/EventWatcherIO.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

std::runtime_error ptyError(const char* what, int err) {
    return std::runtime_error(std::string(what) + strerror(err));
}

// The child between fork and exec: no allocation, no lock. What login_tty()
// does, with descriptors that were close-on-exec from their creation.
[[noreturn]] void ptyChildExec(int slave, const char* path, char* const argv[], char* const envp[]) {
    if (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1) _exit(1);
    for (int target = 0; target <= 2; ++target)
        if (!QvChild::dupTo(slave, target)) _exit(1);
    // The agent ignores or blocks signals the program must see (SIGHUP when
    // the terminal goes away); ignored ones would survive the exec.
    QvChild::resetSignals();
    // Descriptor 3 up belongs to the agent, not to a customer's program.
    QvChild::closeDescriptors();
    execle(path, argv[0], static_cast<char*>(nullptr), envp);
    QvChild::writeError({"execle failed: "}, errno);
    _exit(1);
}

}  // namespace

PseudoTerminal::PseudoTerminal(EventLoop* loop, bool readOnly, std::string user, std::string group,
                               std::string remoteHost)
    : _loop(loop),
      _readOnly(readOnly),
      _user(std::move(user)),
      _group(std::move(group)),
      _remoteHost(std::move(remoteHost)) {}

PseudoTerminal::PseudoTerminal(EventLoop* loop, bool readOnly, std::string remoteHost)
    : PseudoTerminal(loop, readOnly, "", "", std::move(remoteHost)) {}

PseudoTerminal::~PseudoTerminal() {
    if (_pid > 0 && childUnreaped()) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Sending SIGHUP to running child process %i",
                     int(_pid));
        ::kill(_pid, SIGHUP);
    }
    close();
}

void PseudoTerminal::exec(const std::string& path, const std::string& argv0) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_pid > 0) return;
    // Whatever a finished program left open (exec from its exit callback).
    close();

    // Everything the child needs exists before the fork.
    std::string userEntry = "QV_USER=" + _user;
    std::string hostEntry = "QV_RHOST=" + _remoteHost;
    std::string termEntry = "TERM=xterm-256color";
    char* const envp[] = {userEntry.data(), hostEntry.data(), termEntry.data(), nullptr};
    std::string arg0 = argv0;
    char* const argv[] = {arg0.data(), nullptr};

    fork(path.c_str(), argv, envp);
}

pid_t PseudoTerminal::fork(const char* path, char* const argv[], char* const envp[]) {
    // Both sides close-on-exec from the start: a child another thread forks
    // meanwhile must never hold a customer's terminal.
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master.valid()) throw ptyError("forkpty failed: ", errno);
    char name[64];
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0)
        throw ptyError("forkpty failed: ", errno);
    UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) throw ptyError("forkpty failed: ", errno);

    pid_t pid = ::fork();
    if (pid == -1) throw ptyError("forkpty failed: ", errno);
    if (pid == 0) ptyChildExec(slave.get(), path, argv, envp);
    slave.reset();

    const int fd = master.get();
    _pid = pid;
    _master = std::move(master);
    _masterWatcher.reset(_loop->watchIO(fd, 1, [this](int events) { masterEvents(events); }));
    _childWatcher.reset(_loop->watchChild(
        pid, [this](int p, int status) { childEnded(p, status); }, true));
    return pid;
}

void PseudoTerminal::masterEvents(int events) {
    // The owner may destroy or close the terminal in a callback; this
    // function's closure goes with the watcher then, so only locals are used
    // afterwards.
    PseudoTerminal* self = this;
    std::weak_ptr<char> alive = _alive;
    if ((events & 1) && self->_readCallback) {
        self->_readCallback(*self);
        if (alive.expired() || !self->_masterWatcher) return;
    }
    if ((events & 2) && self->_writeCallback) self->_writeCallback(*self);
}

void PseudoTerminal::childEnded(int pid, int status) {
    PseudoTerminal* self = this;
    if (pid != self->_pid || WIFSTOPPED(status) || WIFCONTINUED(status)) return;
    // Reaped: nothing may signal this pid any more, not even the owner from
    // inside the exit callback.
    self->_pid = -1;
    std::weak_ptr<char> alive = _alive;
    if (self->_exitCallback) {
        if (WIFEXITED(status))
            self->_exitCallback(*self, Exited, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            self->_exitCallback(*self, Signaled, WTERMSIG(status));
    }
    // Unless the owner destroyed the terminal or started a new program.
    if (!alive.expired() && self->_pid == -1) self->close();
}

bool PseudoTerminal::childUnreaped() const {
    // The loop reaps on its own thread, which is this one: between this test
    // and a signal the child cannot be reaped.
    siginfo_t info{};
    return waitid(P_PID, id_t(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

ssize_t PseudoTerminal::write(const void* data, size_t length) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_readOnly) return ssize_t(length);
    return ::write(_master.get(), data, length);
}

ssize_t PseudoTerminal::writeChecked(const void* data, size_t length) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_masterWatcher) throw std::runtime_error("Write only works with running pty process!");
    return ::write(_master.get(), data, length);
}

ssize_t PseudoTerminal::read(void* buffer, size_t size) {
    QV_ASSERT_LOOP_THREAD(_loop);
    return ::read(_master.get(), buffer, size);
}

void PseudoTerminal::wantRead(bool on) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _wanted = on ? (_wanted | 1) : (_wanted & ~1);
    if (_masterWatcher) _masterWatcher->set(_wanted);
}

void PseudoTerminal::wantWrite(bool on) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _wanted = on ? (_wanted | 2) : (_wanted & ~2);
    if (_masterWatcher) _masterWatcher->set(_wanted);
}

void PseudoTerminal::resize(unsigned short columns, unsigned short rows) {
    QV_ASSERT_LOOP_THREAD(_loop);
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = columns;
    errno = 0;
    if (ioctl(_master.get(), TIOCSWINSZ, &size) == -1)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Failed to set pty window size: ") + strerror(errno));
}

void PseudoTerminal::kill(int signal) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_pid <= 0 || !childUnreaped()) return;
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Sending signal %i to running child process %i", signal,
                 int(_pid));
    ::kill(_pid, signal);
}

void PseudoTerminal::close() {
    _pid = -1;
    // The watcher goes before its descriptor does.
    _masterWatcher.reset();
    _childWatcher.reset();
    _master.reset();
}
