#include "common/process/Process.h"

#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "common/process/QvChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;
// Exit status of a child that could not run its program.
constexpr int kExecFailed = 71;
// At most this much is read per readiness event, so that a child writing
// without pause cannot keep the loop from its other watchers.
constexpr size_t kReadBudget = 1024 * 1024;
constexpr size_t kReadStep = 64 * 1024;
// Not declared by glibc's <sys/wait.h>.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

std::runtime_error systemError(const char* format, int err) {
    return std::runtime_error(StringUtil::sprintf(format, strerror(err)));
}

// A pipe whose ends are close-on-exec (children forked by other threads must
// not hold them, or the end of file never comes) and above 2 (so the dup2s
// in the child cannot overwrite one another).
bool makePipe(UniqueFd ends[2]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0] = UniqueFd(fds[0]);
    ends[1] = UniqueFd(fds[1]);
    for (int i = 0; i < 2; ++i) {
        if (ends[i].get() > 2) continue;
        UniqueFd moved(fcntl(ends[i].get(), F_DUPFD_CLOEXEC, 3));
        if (!moved.valid()) {
            int err = errno;
            ends[0].reset();
            ends[1].reset();
            errno = err;
            return false;
        }
        ends[i] = std::move(moved);
    }
    return true;
}

bool setNonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Everything the child needs, built before the fork: between fork and exec it
// may neither allocate nor take a lock (another thread may have held the
// allocator's or the log's at the moment of the fork).
struct ChildPlan {
    const char* path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> keep;  // sorted, all above 2
    int stdinFd = -1;       // onto 0
    int stdoutFd = -1;      // onto 1
    int stderrFd = -1;      // onto 2
    bool presetStdin = false;
    bool presetStdout = false;
    std::optional<int> nice;
    std::optional<int> ionice;
    bool umaskSet = false;
    mode_t umask = 0;
    // The forking thread's user switch: the ids the child keeps for good.
    bool haveUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // It runs as another user than the process: it leads a session of its
    // own.
    bool newSession = false;
    // Asked for at the end of the forking thread; 0: nothing.
    int parentDeathSignal = 0;
    // The process that forks.
    pid_t parent = 0;
    Process::ChildSetup setup = nullptr;
    const void* setupData = nullptr;
};

// Raw system calls act on the calling thread only; in the child that is all
// there is, and glibc's wrappers would first synchronise with threads that
// no longer exist.
long rawSetresuid(uid_t r, uid_t e, uid_t s) {
    return syscall(SYS_setresuid, r, e, s);
}

void childWrite(const char* text) noexcept {
    [[maybe_unused]] ssize_t n = write(2, text, strlen(text));
}

[[noreturn]] void childFail(std::initializer_list<const char*> parts, int err) noexcept {
    QvChild::writeError(parts, err);
    _exit(kExecFailed);
}

void closeAbove2(const std::vector<int>& keep) noexcept {
    unsigned lo = 3;
    bool ok = true;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > lo) ok = ok && syscall(SYS_close_range, lo, fd - 1, 0) == 0;
        lo = static_cast<unsigned>(fd) + 1;
    }
    ok = ok && syscall(SYS_close_range, lo, ~0U, 0) == 0;
    if (ok) return;
    // Kernels without close_range: one close per possible descriptor.
    struct rlimit lim;
    long max =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? long(lim.rlim_cur) : 65536;
    for (long fd = 3; fd < max; ++fd)
        if (!std::binary_search(keep.begin(), keep.end(), int(fd))) ::close(int(fd));
}

// Nice and I/O priority, as root (a switched thread's child takes root back
// through its real id first and drops it for good after). Warnings go to the
// child's stderr, which by now is the pipe its caller reads.
void childPriorities(const ChildPlan& plan) noexcept {
    uid_t euid = geteuid();
    if (euid != 0 && rawSetresuid(uid_t(-1), 0, uid_t(-1)) != 0) {
        childWrite("Failed to elevate permissions. unable to set nice/ionice levels!\n");
        return;
    }
    if (plan.nice) {
        errno = 0;
        if (::nice(*plan.nice) == -1 && errno != 0)
            QvChild::writeError({"Failed to set nice level: "}, errno);
    }
    if (plan.ionice) {
        constexpr int kWhoProcess = 1;
        constexpr int kClassBestEffort = 2;
        constexpr int kClassShift = 13;
        int level = *plan.ionice;
        long r = -1;
        errno = EINVAL;
        if (level >= 0 && level <= 7)
            r = syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | level);
        if (r != 0) QvChild::writeError({"Error while setting ioprio values: "}, errno);
    }
    if (!plan.haveUser && euid != 0 && rawSetresuid(uid_t(-1), euid, uid_t(-1)) != 0)
        childFail({"Failed to drop permissions after nice/ionice: "}, errno);
}

// The switch's ids and groups become the child's only ones, or the program
// does not run at all. A child of a thread that is not
// switched but whose ids differ (a process started as another user) is made
// the same way from its effective ids.
void childPermanentIds(const ChildPlan& plan) noexcept {
    uid_t uid = plan.uid;
    gid_t gid = plan.gid;
    const gid_t* groups = plan.groups.data();
    size_t count = plan.groups.size();
    if (!plan.haveUser) {
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        getresuid(&ru, &eu, &su);
        getresgid(&rg, &eg, &sg);
        if (ru == eu && su == eu && rg == eg && sg == eg) return;
        uid = eu;
        gid = eg;
        groups = &gid;
        count = 1;
    }
    if (!QvChild::becomeUser(uid, gid, groups, count))
        childFail({"Failed to make user and group ids permanent: "}, errno);
}

// After the ids are final: a change of ids clears the request. A parent
// that ended before the request was made sends nothing, so the child looks
// for itself whether it was handed on to another.
void childParentDeathSignal(const ChildPlan& plan) noexcept {
    if (prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0)
        childFail({"Failed to set the parent-death signal: "}, errno);
    if (getppid() != plan.parent) _exit(kExecFailed);
}

[[noreturn]] void runChild(const ChildPlan& plan) noexcept;

int childEntry(void* plan) noexcept {
    runChild(*static_cast<const ChildPlan*>(plan));
}

[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
    QvChild::resetSignals();
    // Its own group, so that a time-out reaches whatever it starts (a child
    // that runs as another user gets a session of its own below, which is
    // such a group too).
    if (!plan.newSession) setpgid(0, 0);
    // stderr first, so that a failure with the other two reaches the caller.
    if (!QvChild::dupTo(plan.stderrFd, 2)) childFail({"Failed to dup2 stderr: "}, errno);
    if (!QvChild::dupTo(plan.stdinFd, 0))
        childFail({plan.presetStdin ? "Failed to dup2 stdin (alternate fd): " : "Failed to dup2 stdin: "},
                  errno);
    if (!QvChild::dupTo(plan.stdoutFd, 1))
        childFail({plan.presetStdout ? "Failed to dup2 stdout (alternate fd): " : "Failed to dup2 stdout: "},
                  errno);

    if (plan.setup) {
        int err = 0;
        if (const char* reason = plan.setup(plan.setupData, err)) {
            if (err != 0) childFail({reason, ": "}, err);
            childWrite(reason);
            childWrite("\n");
            _exit(kExecFailed);
        }
    }
    if (plan.nice || plan.ionice) childPriorities(plan);
    childPermanentIds(plan);

    closeAbove2(plan.keep);
    for (int fd : plan.keep) fcntl(fd, F_SETFD, 0);
    if (plan.umaskSet) ::umask(plan.umask);
    if (plan.parentDeathSignal) childParentDeathSignal(plan);

    execvpe(plan.path, plan.argv.data(), plan.envp.data());
    childFail({plan.path, ": "}, errno);
}

// The three standard streams' pipes: [0] the read end, [1] the write end. A
// preset stream has none.
struct ChildPipes {
    UniqueFd in[2], out[2], err[2];
};

// Every end is closed on the way out of a failure; nothing has started then.
ChildPipes openPipes(bool stdinPipe, bool stdoutPipe, bool stdoutUnread) {
    ChildPipes p;
    if (stdinPipe && !makePipe(p.in)) throw systemError("Failed to create stdin pipe: %s", errno);
    if (stdoutPipe && !makePipe(p.out)) throw systemError("Failed to create stdout pipe: %s", errno);
    if (!makePipe(p.err)) throw systemError("Failed to create stderr pipe: %s", errno);
    // Non-blocking before the fork: a failure here has started nothing. An
    // unread stdout stays blocking: it becomes another child's stdin, and
    // programs do not expect EAGAIN there.
    for (int fd : {p.in[1].get(), stdoutUnread ? -1 : p.out[0].get(), p.err[0].get()}) {
        if (fd >= 0 && !setNonblocking(fd)) throw systemError("Failed to fcntl: %s", errno);
    }
    return p;
}

// The program, its words and environment, the descriptors it keeps and the
// ids it runs with; the plan points into the caller's strings. The streams,
// priorities and umask are the caller's to fill in.
ChildPlan planChild(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& argv0,
                    const std::vector<int>& keepFds) {
    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv.reserve(args.size() + 2);
    plan.argv.push_back(const_cast<char*>(argv0.empty() ? path.c_str() : argv0.c_str()));
    for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.envp.reserve(env.size() + 1);
    for (const auto& e : env) plan.envp.push_back(const_cast<char*>(e.c_str()));
    plan.envp.push_back(nullptr);
    for (int fd : keepFds)
        if (fd > 2) plan.keep.push_back(fd);
    std::sort(plan.keep.begin(), plan.keep.end());
    plan.keep.erase(std::unique(plan.keep.begin(), plan.keep.end()), plan.keep.end());
    if (auto ids = Daemon::switchedIds()) {
        plan.haveUser = true;
        plan.uid = ids->first;
        plan.gid = ids->second;
        plan.groups = Daemon::switchedGroups();
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    plan.newSession = plan.haveUser || ru != eu || su != eu || rg != eg || sg != eg;
    plan.parent = getpid();
    return plan;
}

// Forks the child that carries out plan; its pid, with its pidfd in pidfd.
// Throws when the fork fails.
pid_t spawnChild(ChildPlan& plan, const std::string& path, UniqueFd& pidfd) {
    int fd = -1;
    // Room for the child's own frames and for execvpe's copy of argv (it
    // builds one for a script without #!).
    size_t stackSize = 128 * 1024 + (plan.argv.size() + 2) * sizeof(char*) + path.size();
    pid_t pid = QvChild::spawn(childEntry, &plan, stackSize, &fd);
    if (pid < 0) throw systemError("Failed to fork: %s", errno);
    pidfd = UniqueFd(fd);
    // Also here, so that a group kill cannot come before the child's own
    // setpgid (after its exec this fails harmlessly). Not for a child that
    // starts a session: a group leader could not.
    if (!plan.newSession) setpgid(pid, pid);
    return pid;
}

}  // namespace

std::atomic<void (*)()> Process::_afterArming{nullptr};

Process::Process(EventLoop& loop) : _loop(&loop) {}

Process::Process(EventLoop& loop, bool counted, std::string name)
    : _loop(&loop), _counted(counted), _name(std::move(name)) {}

Process::Process(Process&& other) noexcept : _loop(other._loop) {
    swap(other);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process fresh(*other._loop);
        other.swap(fresh);
        swap(fresh);
        // fresh now holds what this object had and releases it.
    }
    return *this;
}

void Process::swap(Process& other) noexcept {
    using std::swap;
    swap(_name, other._name);
    swap(_counted, other._counted);
    swap(_timeout, other._timeout);
    _pid.store(other._pid.exchange(_pid.load()));
    swap(_stdinBuffer, other._stdinBuffer);
    swap(_stdinWritten, other._stdinWritten);
    swap(_stdinFd, other._stdinFd);
    swap(_stdoutFd, other._stdoutFd);
    swap(_stderrFd, other._stderrFd);
    swap(_presetStdin, other._presetStdin);
    swap(_presetStdout, other._presetStdout);
    swap(_stdinWatcher, other._stdinWatcher);
    swap(_stdoutWatcher, other._stdoutWatcher);
    swap(_stderrWatcher, other._stderrWatcher);
    swap(_childWatcher, other._childWatcher);
    swap(_timer, other._timer);
    swap(_pidfd, other._pidfd);
    swap(_child, other._child);
    swap(_collected, other._collected);
    swap(_stdoutUnread, other._stdoutUnread);
    swap(_umaskSet, other._umaskSet);
    swap(_umask, other._umask);
    swap(_parentDeathSignal, other._parentDeathSignal);
    swap(_drainGrace, other._drainGrace);
    swap(_childSetup, other._childSetup);
    swap(_childSetupData, other._childSetupData);
}

Process::~Process() {
    if (_child > 0 && !_collected) {
        killGroup(SIGKILL);
        // Not waited for: the loop reaps it like any child nobody waits for,
        // and nothing of this object signals the pid any more.
        auto hold = EventLoop::lockReaping();
        _collected = true;
        EventLoop::releaseIgnorePid(_child);
        EventLoop::releaseHold(_child);
    }
    resetWatchers();
    closeFds();
    _presetStdin.reset();
    _presetStdout.reset();
}

void Process::resetWatchers() {
    _stdinWatcher.reset();
    _stdoutWatcher.reset();
    _stderrWatcher.reset();
    _childWatcher.reset();
    _timer.reset();
    _graceTimer.reset();
}

void Process::closeFds() noexcept {
    _stdinFd.reset();
    _stdoutFd.reset();
    _stderrFd.reset();
    _pidfd.reset();
}

void Process::setStdinFd(int fd) {
    _presetStdin = UniqueFd(fd);
}

void Process::setStdoutFd(int fd) {
    _presetStdout = UniqueFd(fd);
}

void Process::setStdoutUnread(bool unread) {
    _stdoutUnread = unread;
}

void Process::setUmask(mode_t mask) {
    _umaskSet = true;
    _umask = mask;
}

void Process::setParentDeathSignal(int sig) {
    _parentDeathSignal = sig;
}

void Process::setDrainGrace(double seconds) {
    _drainGrace = seconds;
}

void Process::setChildSetup(ChildSetup setup, const void* data) {
    _childSetup = setup;
    _childSetupData = data;
}

void Process::exec(const std::string& path, const std::vector<std::string>& args, double timeout,
                   const std::vector<std::string>& env, const std::string& argv0,
                   const std::vector<int>& keepFds, std::optional<int> nice, std::optional<int> ionice) {
    resetWatchers();
    ChildPipes pipes = openPipes(!_presetStdin.valid(), !_presetStdout.valid(), _stdoutUnread);
    ChildPlan plan = planChild(path, args, env, argv0, keepFds);
    plan.presetStdin = _presetStdin.valid();
    plan.presetStdout = _presetStdout.valid();
    plan.stdinFd = plan.presetStdin ? _presetStdin.get() : pipes.in[0].get();
    plan.stdoutFd = plan.presetStdout ? _presetStdout.get() : pipes.out[1].get();
    plan.stderrFd = pipes.err[1].get();
    plan.nice = nice;
    plan.ionice = ionice;
    plan.umaskSet = _umaskSet;
    plan.umask = _umask;
    plan.parentDeathSignal = _parentDeathSignal;
    plan.setup = _childSetup;
    plan.setupData = _childSetupData;

    UniqueFd pidfd;
    pid_t pid = spawnChild(plan, path, pidfd);
    // The child has its ends now.
    pipes.in[0].reset();
    pipes.out[1].reset();
    pipes.err[1].reset();
    adoptChild(pid, std::move(pidfd), std::move(pipes.in[1]), std::move(pipes.out[0]),
               std::move(pipes.err[0]), timeout);
    if (!_loop->isLoopThread()) _loop->wakeup();
    _presetStdin.reset();
    _presetStdout.reset();
}

void Process::adoptChild(pid_t pid, UniqueFd pidfd, UniqueFd stdinFd, UniqueFd stdoutFd, UniqueFd stderrFd,
                         double timeout) {
    _child = pid;
    _collected = false;
    _pidfd = std::move(pidfd);
    _stdinFd = std::move(stdinFd);
    _stdoutFd = std::move(stdoutFd);
    _stderrFd = std::move(stderrFd);
    _pid = pid;
    _timeout = timeout;
    try {
        createWatchers(timeout);
    } catch (...) {
        // The child runs already: end it before the caller hears of the
        // failure, and leave nothing behind.
        killGroup(SIGKILL);
        int status;
        {
            auto hold = EventLoop::lockReaping();
            EventLoop::releaseHold(pid);
            _collected = true;
        }
        QvChild::reap(pid, true, status);
        _pid = -1;
        resetWatchers();
        closeFds();
        _presetStdin.reset();
        _presetStdout.reset();
        throw;
    }
}

void Process::createWatchers(double timeout) {
    if (!_pidfd.valid()) throw systemError("Failed to open the child's pidfd: %s", ENOSYS);
    if (_stdinFd.valid())
        _stdinWatcher.reset(_loop->watchIO(_stdinFd.get(), 0, [this](int ev) { stdinWritable(ev); }));
    if (_stdoutFd.valid() && !_stdoutUnread)
        _stdoutWatcher.reset(_loop->watchIO(_stdoutFd.get(), 0, [this](int ev) { stdoutReadable(ev); }));
    else
        _stdoutDone = true;
    _stderrWatcher.reset(_loop->watchIO(_stderrFd.get(), 0, [this](int ev) { stderrReadable(ev); }));
    _childWatcher.reset(_loop->watchIO(_pidfd.get(), 0, [this](int) { collectEnd(); }));
    _timer.reset(_loop->watchTimer(
        timeout, [this](int) { timeoutHandler(); }, false, false));
}

void Process::startWatchers() {
    // Once the child watcher is armed, the loop thread may see the end,
    // complete the process and (through the registry) delete it at once: it
    // is armed last, and nothing of this object is touched after it.
    EventLoop* loop = _loop;
    if (_timer) _timer->start();
    if (_stdinWatcher) _stdinWatcher->set(kWrite);
    if (_stdoutWatcher) _stdoutWatcher->set(kRead);
    if (_stderrWatcher) _stderrWatcher->set(kRead);
    // The pidfd stays readable once the child has ended, so an end before
    // this point is not lost.
    if (_childWatcher) _childWatcher->set(kRead);
    if (auto hook = _afterArming.load()) hook();
    if (!loop->isLoopThread()) loop->wakeup();
}

void Process::writeStdin(const std::string& data) {
    if (!_stdinWatcher) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default,
                     "Cannot write via STDIN to child process (already closed)");
        return;
    }
    _stdinBuffer += data;
}

bool Process::signalChild(pid_t target, int sig) {
    // The loop leaves the held child alone and this object reaps it under
    // the reaping lock: until then the pid (a zombie's, perhaps) and the
    // group's id cannot belong to anyone else.
    auto hold = EventLoop::lockReaping();
    if (_child <= 0 || _collected) return false;
    if (target < 0) ::kill(target, sig);
    ::kill(_child, sig);
    return true;
}

void Process::kill(int sig) {
    if (_pid.load() > 0) signalChild(_child, sig);
}

void Process::killGroup(int sig) {
    signalChild(-_child, sig);
}

void Process::timeoutHandler() {
    _timedOut = true;
    // Also after the child's end: it is not reaped before the run completes,
    // so the group's id is still its own.
    killGroup(SIGKILL);
    // A holder that left the group (setsid) keeps the pipes open for as
    // long as it likes: the run ends now all the same.
    closeStream(Stream::Stdout);
    closeStream(Stream::Stderr);
    completionCheck();
}

void Process::closeStream(Stream stream) {
    QV_ASSERT_LOOP_THREAD(_loop);
    bool& done = stream == Stream::Stdout ? _stdoutDone : _stderrDone;
    if (done) return;
    done = true;
    (stream == Stream::Stdout ? _stdoutWatcher : _stderrWatcher).reset();
    if (stream == Stream::Stdout && _stdoutUnread) return;
    (stream == Stream::Stdout ? _stdoutFd : _stderrFd).reset();
}

void Process::stdinWritable(int events) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!(events & kWrite) || !_stdinWatcher) return;
    _stdinWatcher->stop();
    size_t left = _stdinBuffer.size() - _stdinWritten;
    if (left > 0) {
        ssize_t n = ::write(_stdinFd.get(), _stdinBuffer.data() + _stdinWritten, left);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                _stdinWatcher->start();
                return;
            }
            if (errno != EPIPE) throw systemError("Failed to write to process stdin: %s", errno);
            // The child stopped reading: what it did not take is dropped.
            n = ssize_t(left);
        }
        _stdinWritten += size_t(n);
        // Drop the written part now and then, not at every write.
        if (_stdinWritten == _stdinBuffer.size() || _stdinWritten > (1u << 20)) {
            _stdinBuffer.erase(0, _stdinWritten);
            _stdinWritten = 0;
        }
    }
    if (_stdinBuffer.empty()) {
        _stdinFd.reset();
        _stdinWatcher.reset();
        return;
    }
    _stdinWatcher->start();
}

void Process::readInto(Stream stream, std::string& data) {
    QV_ASSERT_LOOP_THREAD(_loop);
    UniqueFd& fd = stream == Stream::Stdout ? _stdoutFd : _stderrFd;
    size_t budget = kReadBudget;
    while (fd.valid() && budget > 0) {
        // Straight into the string, a pipe's worth at a time: small reads
        // cost a system call per KiB on large outputs.
        size_t old = data.size();
        data.resize(old + kReadStep);
        ssize_t n = ::read(fd.get(), data.data() + old, kReadStep);
        data.resize(old + size_t(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            budget -= std::min(budget, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            (stream == Stream::Stdout ? _stdoutDone : _stderrDone) = true;
            (stream == Stream::Stdout ? _stdoutWatcher : _stderrWatcher).reset();
            fd.reset();
        }
        break;
    }
    completionCheck();
}

void Process::stdoutReadable(int events) {
    if (events & kRead) readInto(Stream::Stdout, _stdoutData);
}

void Process::stderrReadable(int events) {
    if (events & kRead) readInto(Stream::Stderr, _stderrData);
}

ssize_t Process::readStream(Stream stream, void* buf, size_t size) {
    QV_ASSERT_LOOP_THREAD(_loop);
    int fd = (stream == Stream::Stdout ? _stdoutFd : _stderrFd).get();
    ssize_t n = ::read(fd, buf, size);
    if (n == 0) {
        (stream == Stream::Stdout ? _stdoutDone : _stderrDone) = true;
        auto& watcher = stream == Stream::Stdout ? _stdoutWatcher : _stderrWatcher;
        if (watcher) watcher->stop();
    }
    return n;
}

void Process::watchStream(Stream stream, bool on) {
    QV_ASSERT_LOOP_THREAD(_loop);
    auto& watcher = stream == Stream::Stdout ? _stdoutWatcher : _stderrWatcher;
    if (!watcher) return;
    (stream == Stream::Stdout ? _stdoutPaused : _stderrPaused) = !on;
    // A stream read to its end stays quiet: its pipe would be readable forever.
    if (on && (stream == Stream::Stdout ? _stdoutDone : _stderrDone)) return;
    if (on)
        watcher->start();
    else
        watcher->stop();
}

void Process::collectEnd() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_exited || _collected) return;
    int status = 0;
    siginfo_t info = {};
    int r;
    // Only a look (WNOWAIT): the zombie keeps its pid, and the group's id,
    // until the run completes and reapChild() takes it.
    do {
        r = waitid(kIdPidfd, id_t(_pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r == -1 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return;  // not ended yet
    if (r == 0) {
        if (info.si_code == CLD_EXITED)
            status = W_EXITCODE(info.si_status, 0);
        else
            status = info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
    } else {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Exit status of child %d lost: %s", int(_child),
                     strerror(errno));
        status = W_EXITCODE(255, 0);
    }
    _waitStatus = status;
    _exited = true;
    // The pidfd stays readable: no more events from it.
    _childWatcher.reset();
    // The time-out stays until both streams are at their end too: a
    // grandchild holding a pipe must not keep the run for ever.
    _stdinWatcher.reset();
    _stdinFd.reset();
    _stdinBuffer.clear();
    _stdinWritten = 0;
    if (_drainGrace >= 0 && !(_stdoutDone && _stderrDone))
        _graceTimer.reset(_loop->watchTimer(_drainGrace, [this](int) { drainGraceExpired(); }));
    completionCheck();
}

void Process::drainGraceExpired() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_completed) return;
    // What the child wrote before its end is the owner's to take at its pace.
    if ((!_stdoutDone && _stdoutPaused) || (!_stderrDone && _stderrPaused)) {
        _graceTimer->set(_drainGrace);
        return;
    }
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "Child %d has ended, a descendant still holds its output: ending the run", int(_child));
    killGroup(SIGKILL);
    closeStream(Stream::Stdout);
    closeStream(Stream::Stderr);
    completionCheck();
}

void Process::completionCheck() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_completed || !_exited || !_stdoutDone || !_stderrDone) return;
    _completed = true;
    // Stopped, not deleted: this may run inside the timer's own callback.
    if (_timer) _timer->stop();
    if (_graceTimer) _graceTimer->stop();
    // Nothing signals the group any more: its id may go.
    reapChild();
    childExited(_child, _waitStatus);
}

void Process::reapChild() {
    auto hold = EventLoop::lockReaping();
    if (_collected) return;
    _collected = true;
    if (_pidfd.valid()) {
        siginfo_t info = {};
        while (waitid(kIdPidfd, id_t(_pidfd.get()), &info, WEXITED) == -1 && errno == EINTR) {
        }
    }
    _pidfd.reset();
    EventLoop::releaseHold(_child);
    EventLoop::releaseIgnorePid(_child);
}

void Process::childExited(int, int status) {
    if (WIFSTOPPED(status)) return;
    if (WIFEXITED(status))
        _exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        _signal = WTERMSIG(status);
    // The child was reaped when the run completed: waiting again could take
    // another child that got the same pid since.
    _pid = -1;
}

int Process::run(EventLoop& loop, const std::string& cmd, const std::vector<std::string>& args,
                 std::string& out, const std::string& input, std::string* err, double timeout) {
    Process process(loop, true, cmd);
    try {
        process.exec(cmd, args, timeout, {}, {}, {}, std::nullopt, std::nullopt);
        process.writeStdin(input);
        process.startWatchers();
        while (process.isRunning()) loop.run();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Err: ") + e.what());
    }
    out = process.stdoutData();
    if (err) *err = process.stderrData();
    if (process.timedOut())
        throw std::runtime_error(cmd + ": timed out after " + StringUtil::sprintf("%f", timeout) +
                                 " seconds");
    if (process.signal() != 0)
        throw std::runtime_error(cmd + ": killed by signal " + std::to_string(process.signal()));
    return process.exitCode();
}
