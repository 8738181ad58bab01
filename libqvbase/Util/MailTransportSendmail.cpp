/*
 * Submits a message by running a sendmail-like program and writing the text to its standard input.
 * send() checks the sender, starts the child, feeds the pipe, closes it and waits; any status but
 * 0 becomes an exception. The event loop may reap the child as well, so the pid is registered with
 * it under the reaping lock, and waitChild() takes the status from whichever side got it.
 */
#include "Util/MailTransportSendmail.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Util/EventLoop.h"
#include "Util/Log.h"

extern char** environ;

namespace {

std::string errnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof(buf));
}

// Writes everything; a reader that went away gives EPIPE, not a SIGPIPE that
// would end the process.
void writeToChild(int fd, const std::string& data) {
    // Blocked for this thread only, so a failed write leaves the signal pending instead of
    // delivering it.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Takes the pending SIGPIPE away, which would otherwise be delivered once the old mask
    // returns. The zero timeout avoids waiting when none is pending.
    if (err == EPIPE) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    if (err != 0) throw std::runtime_error("Failed to write to sendmail: " + errnoText(err));
}

// Waits for a child that the event loop's reaper may have reaped first.
int waitChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        // The child is already reaped, so its status is taken from the event loop's record.
        if (r < 0 && errno == ECHILD) {
            { auto reaping = EventLoop::lockReaping(); }  // the reaper has stored the status
            auto record = EventLoop::getIgnoredStatus(pid);
            status = record.second;
            break;
        }
        status = -1;
        break;
    }
    // Undoes the registration made in send(), whichever way the loop ended.
    EventLoop::releaseIgnorePid(pid);
    return status;
}

}  // namespace

MailTransportSendmail::MailTransportSendmail(std::string path) : _path(std::move(path)) {}

// The address becomes an argument of its own, where a leading '-' could be taken for an option.
// Bytes from 0x80 up pass, as c is unsigned.
bool MailTransportSendmail::isPlainAddress(const std::string& address) {
    if (address.empty() || address[0] == '-') return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>')
            return false;
    return true;
}

// The recipient list is not used: -t makes the program take the recipients from the message
// headers.
void MailTransportSendmail::send(const std::string& from, std::list<std::string>, std::string&& message) {
    if (!isPlainAddress(from)) throw std::runtime_error("Invalid sender address: " + from);
    // Only for the log line on failure; the program is started from args, without a shell.
    std::string commandLine = _path + " -oi -t -f " + from;
    // argv points into these strings, so args must not change until the child is started.
    std::vector<std::string> args = {_path, "-oi", "-t", "-f", from};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise not see the end of
    // its input. The dup2 action gives it the read end as descriptor 0, without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Can't run " + _path + ": " + errnoText(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    pid_t pid = -1;
    int rc;
    {
        // The loop's reaper must not reap the child before it is registered.
        auto reaping = EventLoop::lockReaping();
        // A bare program name is looked up on the PATH, as the shell would;
        // a name with a slash is taken as it is.
        rc = _path.find('/') == std::string::npos
                 ? posix_spawnp(&pid, _path.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, _path.c_str(), &actions, nullptr, argv.data(), environ);
        if (rc == 0) EventLoop::registerIgnorePid(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        throw std::runtime_error("Can't run " + _path + ": " + errnoText(rc));
    }

    // The write end must be closed before waiting, on failure too: a child that reads to the end
    // of its input would otherwise wait for us while we wait for it. After a write error the
    // child's status is dropped and the write error is thrown.
    try {
        writeToChild(fds[1], message);
    } catch (...) {
        ::close(fds[1]);
        waitChild(pid);
        throw;
    }
    ::close(fds[1]);
    int status = waitChild(pid);
    if (status == 0) return;

    std::string error;
    // An exit code of 75 is reported as such; the -1 that waitChild() returns for an unexpected
    // error fits neither macro and ends up as "returned with status -1".
    if (WIFSIGNALED(status)) {
        error = _path + " terminated by signal " + std::to_string(WTERMSIG(status));
    } else if (WIFEXITED(status)) {
        error = _path + " returned with exit code " + std::to_string(WEXITSTATUS(status));
    } else {
        error = _path + " returned with status " + std::to_string(status);
    }
    QV_LOG(Log::INFO, Log::Category::Default, "sendmail() failed - command: " + commandLine);
    throw std::runtime_error(error);
}
