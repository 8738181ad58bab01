#include "SshPass.h"

#include "Options.h"
#include "Util/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

size_t PromptSearch::feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == _pattern[_position])
            ++_position;
        else
            _position = data[i] == _pattern[0] ? 1 : 0;
        if (_position == _pattern.size()) {
            _position = 0;
            _found = true;
            return i + 1;
        }
    }
    return size;
}

namespace {

constexpr int SSHPASS_USAGE = 64;
constexpr int SSHPASS_OSERR = 71;

// Only the signal handler needs these at file scope.
volatile sig_atomic_t sshpassMaster = -1;
volatile sig_atomic_t sshpassTerminal = -1;

void sshpassWinch(int) {
    const int saved = errno;
    winsize size{};
    if (ioctl(sshpassTerminal, TIOCGWINSZ, &size) == 0) ioctl(sshpassMaster, TIOCSWINSZ, &size);
    errno = saved;
}

// Only there to interrupt pselect.
void sshpassChild(int) {}

bool sshpassWriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

class PromptWatch {
public:
    PromptWatch(int master, std::string password) : _master(master), _password(std::move(password)) {}

    // One readable event of the master: 0 to go on, else the code to give up with.
    int handleOutput() {
        char buffer[256];
        const ssize_t n = read(_master, buffer, sizeof buffer);
        if (n <= 0) return 0;  // nothing yet, or the command closed its terminal
        const bool debug = Options::debug();
        if (debug) fprintf(stderr, "read: %.*s\n", int(n), buffer);

        // What follows a found prompt in this read is not searched again.
        _passwordPrompt.feed(buffer, size_t(n));
        if (_passwordPrompt.found()) {
            _passwordPrompt.reset();
            if (_sent) {
                if (debug) fprintf(stderr, "Password prompt found again, wrong password. Aborting...\n");
                return SSHPASS_USAGE;
            }
            if (debug) fprintf(stderr, "Password prompt found, sending password\n");
            if (!sshpassWriteAll(_master, _password.data(), _password.size()) ||
                !sshpassWriteAll(_master, "\n", 1)) {
                perror("write() failed");
                return SSHPASS_OSERR;
            }
            _sent = true;
        }

        _hostPrompt.feed(buffer, size_t(n));
        if (_hostPrompt.found()) {
            if (debug) fprintf(stderr, "Found host authentication prompt. Aborting...\n");
            return SSHPASS_USAGE;
        }
        return 0;
    }

private:
    int _master;
    std::string _password;
    bool _sent = false;
    // The first letter of "Password" may be either case.
    PromptSearch _passwordPrompt{"assword"};
    PromptSearch _hostPrompt{"The authenticity of host "};
};

// The child's side of the fork: master is its copy of the parent's.
[[noreturn]] void sshpassExec(int count, char** words, const char* slave, UniqueFd& master,
                              const sigset_t& mask) {
    // ssh ends with this helper, which ends with the tool that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    // Opening the slave as the leader of a new session makes it the
    // controlling terminal, which stays when the descriptor goes; the
    // standard descriptors stay the caller's.
    UniqueFd(open(slave, O_RDWR)).reset();
    master.reset();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    std::vector<char*> argv(words, words + count);
    argv.push_back(nullptr);
    execvp(count > 0 ? words[0] : "", argv.data());
    perror("Failed to execute command");
    _exit(SSHPASS_OSERR);
}

// Takes the password out of the environment: the command has no use for it,
// and its children would inherit it. False when it is not set.
bool takePassword(std::string& password) {
    const char* secret = getenv("QV_SSHPASS");
    if (!secret) {
        fprintf(stderr, "QV_SSHPASS environment variable not set!\n");
        return false;
    }
    password = secret;
    // A tool killed with its worker takes this helper along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    unsetenv("QV_SSHPASS");
    return true;
}

// A new pseudo terminal's master, non-blocking and ready for its slave to be
// opened; not valid (the reason written) on failure.
UniqueFd openMaster() {
    UniqueFd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) {
        perror("Failed to get pseudo terminal");
        return master;
    }
    fcntl(master.get(), F_SETFL, O_NONBLOCK);
    if (grantpt(master.get()) != 0) {
        perror("Failed to change pseudo terminal permission");
        return UniqueFd();
    }
    if (unlockpt(master.get()) != 0) {
        perror("Failed to unlock pseudo terminal");
        return UniqueFd();
    }
    return master;
}

// Gives the new terminal the size of ours, if we have one, and keeps it so.
void followWindowSize(int master) {
    // Stays open for the handler while the process lives.
    const int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return;
    sshpassTerminal = terminal;
    winsize size{};
    if (ioctl(terminal, TIOCGWINSZ, &size) != 0) return;
    struct sigaction winch {};
    winch.sa_handler = sshpassWinch;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, nullptr);
    ioctl(master, TIOCSWINSZ, &size);
}

// Waits for the command while answering prompts on the master; on giving up,
// the command sees its terminal hang up and is waited for. Returns what
// runSshPass returns once the command has started.
int superviseCommand(pid_t pid, UniqueFd master, UniqueFd slave, PromptWatch& watch,
                     const sigset_t& waitMask) {
    int result = 0;
    bool done = false;
    for (;;) {
        int status = 0;
        pid_t r;
        if (done) {
            r = waitpid(pid, &status, 0);
        } else {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(master.get(), &readable);
            const int ready = pselect(master.get() + 1, &readable, nullptr, nullptr, nullptr, &waitMask);
            if (ready > 0 && FD_ISSET(master.get(), &readable)) {
                if (const int code = watch.handleOutput(); code != 0) {
                    result = code;
                    master.reset();
                    slave.reset();
                    sshpassMaster = -1;
                    done = true;
                }
            }
            r = waitpid(pid, &status, WNOHANG);
        }
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) {
            perror("waitpid() failed");
            return SSHPASS_OSERR;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return result != 0 ? result : 128 + WTERMSIG(status);
    }
}

}  // namespace

int runSshPass(int count, char** words) {
    std::string password;
    if (!takePassword(password)) return SSHPASS_USAGE;
    UniqueFd master = openMaster();
    if (!master.valid()) return SSHPASS_OSERR;
    sshpassMaster = master.get();
    followWindowSize(master.get());

    struct sigaction child {};
    child.sa_handler = sshpassChild;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);

    const char* slaveName = ptsname(master.get());
    if (!slaveName) {
        perror("Failed to get pseudo terminal");
        return SSHPASS_OSERR;
    }
    const std::string slave = slaveName;

    // SIGCHLD stays blocked except inside pselect, from before the fork on,
    // so the end of a quick command cannot slip past the wait.
    sigset_t chld, original;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &original);
    sigset_t waitMask = original;
    sigdelset(&waitMask, SIGCHLD);

    const pid_t pid = fork();
    if (pid < 0) {
        perror("Failed to fork child process");
        master.reset();
        sigprocmask(SIG_SETMASK, &original, nullptr);
        return SSHPASS_OSERR;
    }
    if (pid == 0) sshpassExec(count, words, slave.c_str(), master, original);

    // Held open so that the master reports no hang-up while the command runs.
    UniqueFd slaveFd(open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    PromptWatch watch(master.get(), std::move(password));
    return superviseCommand(pid, std::move(master), std::move(slaveFd), watch, waitMask);
}
