#include "Util/Daemon.h"

#include "Util/Log.h"
#include "Util/Pid.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

std::string Daemon::_error;
pid_t Daemon::_mainPid = getpid();
std::thread::id Daemon::_mainThreadId = std::this_thread::get_id();
int Daemon::_pfds[2] = {-1, -1};
char** Daemon::_origEnv = nullptr;
char** Daemon::_newEnv = nullptr;
uid_t Daemon::_origUid = uid_t(-1);
gid_t Daemon::_origGid = gid_t(-1);
int Daemon::_origNgroups = -1;
gid_t Daemon::_origGroups[65536];

namespace {

std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + strerror(errno));
}

void closeFd(int& fd) {
    if (fd != -1) ::close(fd);
    fd = -1;
}

// Raw system calls change the calling thread's credentials only; the libc
// wrappers would change every thread of the process.
int threadSetresuid(uid_t r, uid_t e, uid_t s) {
    return int(syscall(SYS_setresuid, r, e, s));
}
int threadSetresgid(gid_t r, gid_t e, gid_t s) {
    return int(syscall(SYS_setresgid, r, e, s));
}
int threadSetgroups(size_t n, const gid_t* groups) {
    return int(syscall(SYS_setgroups, n, groups));
}

// Calls a getpwnam_r-style lookup with a buffer that grows on ERANGE: groups
// with thousands of members do not fit the size the system suggests. Returns
// the call's error number; `found` tells whether the entry exists.
template <typename Entry, typename Call>
int growingLookup(int sizeQuery, Entry& entry, bool& found, Call call) {
    long suggested = sysconf(sizeQuery);
    std::vector<char> buf(suggested > 0 ? size_t(suggested) : 16384);
    for (;;) {
        Entry* result = nullptr;
        int rc = call(&entry, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (size_t(64) << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        found = rc == 0 && result != nullptr;
        return rc;
    }
}

bool kept(int fd, const std::vector<int>& keep) {
    return std::find(keep.begin(), keep.end(), fd) != keep.end();
}

struct linuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// -1 unless the whole name is a decimal descriptor number.
long fdNumber(const char* name) {
    if (!*name) return -1;
    long n = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        if (n > 2147483646L) return -1;
    }
    return n;
}

}  // namespace

bool Daemon::safeInit() {
    uid_t uid = getuid(), euid = geteuid();
    if (uid != euid) {
        _error = "running as setuid program (uid " + std::to_string(uid) + " != euid " +
                 std::to_string(euid) + ")";
        return false;
    }
    errno = 0;
    if (!getpwuid(uid)) {
        _error = "can't get password file record for current user id " + std::to_string(uid);
        if (errno) _error += std::string(": ") + strerror(errno);
        return false;
    }
    umask(077);
    closeFds(3);
    for (int n = 0; n <= 2; ++n) {
        struct stat st;
        if (fstat(n, &st) == 0) continue;
        if (errno != EBADF) {
            _error = "standard file descriptor " + std::to_string(n) + " is not ok: " + strerror(errno);
            return false;
        }
        FILE* stream = n == 0 ? stdin : n == 1 ? stdout : stderr;
        FILE* reopened = freopen("/dev/null", n == 0 ? "rb" : "wb", stream);
        if (!reopened) {
            _error =
                "can't re-open file descriptor " + std::to_string(n) + " at /dev/null: " + strerror(errno);
            return false;
        }
        if (fileno(reopened) != n) {
            _error = "new file descriptor for " + std::to_string(n) + " is " +
                     std::to_string(fileno(reopened)) + " - !?";
            return false;
        }
    }
    return true;
}

const std::string& Daemon::getError() {
    return _error;
}

void Daemon::cleanEnv(const std::vector<std::string>& names) {
    auto listed = [&names](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<std::string> entries;
    if (!listed("IFS")) entries.emplace_back("IFS= \t\n");
    if (!listed("PATH")) entries.emplace_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    for (const auto& name : names) {
        for (char** e = environ; e && *e; ++e) {
            const char* eq = strchr(*e, '=');
            if (!eq || size_t(eq - *e) != name.size() || name.compare(0, name.size(), *e, name.size()) != 0)
                continue;
            entries.push_back(name + "=" + (eq + 1));
            break;
        }
    }

    // One block: the pointer array, then the texts.
    size_t bytes = (entries.size() + 1) * sizeof(char*);
    for (const auto& e : entries) bytes += e.size() + 1;
    auto** block = static_cast<char**>(malloc(bytes));
    if (!block) return;
    char* text = reinterpret_cast<char*>(block + entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        memcpy(text, entries[i].c_str(), entries[i].size() + 1);
        block[i] = text;
        text += entries[i].size() + 1;
    }
    block[entries.size()] = nullptr;

    if (!_origEnv) _origEnv = environ;
    free(_newEnv);
    environ = block;
    _newEnv = block;
}

void Daemon::cleanup() {
    if (_newEnv) {
        environ = _origEnv;
        free(_newEnv);
        _newEnv = nullptr;
    }
    ::close(0);
    ::close(1);
    ::close(2);
}

void Daemon::closeFds(int lowest, const std::vector<int>& keep) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir != -1) {
        // The kernel reads this directory by descriptor number, so closing
        // entries while reading it skips none.
        alignas(linuxDirent64) char buf[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long pos = 0; pos < n;) {
                auto* d = reinterpret_cast<linuxDirent64*>(buf + pos);
                pos += d->d_reclen;
                long fd = fdNumber(d->d_name);
                if (fd < lowest || fd == dir || kept(int(fd), keep)) continue;
                ::close(int(fd));
            }
        }
        ::close(dir);
        return;
    }
    int size = getdtablesize();
    if (size <= 0) size = 16;
    for (int fd = lowest; fd < size; ++fd)
        if (!kept(fd, keep)) ::close(fd);
}

bool Daemon::detach(Pid& pid) {
    _mainPid = getpid();
    if (pipe(_pfds) == -1) throw sysError("pipe() failed: ");
    // Unwritten output must not be written again by the other processes.
    fflush(nullptr);
    pid_t child = fork();
    if (child == -1) {
        int err = errno;
        closeFd(_pfds[0]);
        closeFd(_pfds[1]);
        errno = err;
        throw sysError("fork() failed: ");
    }

    if (child > 0) {  // starter
        pid.close();
        closeFd(_pfds[1]);
        pid_t daemonPid = 0;
        size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&daemonPid);
        while (got < sizeof daemonPid) {
            ssize_t n = read(_pfds[0], bytes + got, sizeof daemonPid - got);
            if (n == -1 && errno == EINTR) continue;
            if (n == -1) {
                int err = errno;
                closeFd(_pfds[0]);
                waitpid(child, nullptr, 0);
                errno = err;
                throw sysError("read(pid) failed: ");
            }
            if (n == 0) break;
            got += size_t(n);
        }
        closeFd(_pfds[0]);
        while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
        }
        if (got < sizeof daemonPid) {
            // The pipe closed without a pid: the daemon died during start-up.
            _mainPid = 0;
            throw std::runtime_error("daemon ended before reporting its pid");
        }
        _mainPid = daemonPid;
        return false;
    }

    // intermediate process
    closeFd(_pfds[0]);
    setsid();
    if (chdir("/") == -1) {
        // Staying in the old directory only keeps it busy; not worth failing.
    }
    pid_t grandchild = fork();
    if (grandchild == -1) throw sysError("fork() #2 failed: ");
    if (grandchild > 0) {
        closeFd(_pfds[1]);
        return false;
    }

    // daemon
    if (!pid.update()) {
        if (_mainPid > 0) kill(_mainPid, SIGTERM);
        throw std::runtime_error("can't update PID file: " + pid.getError());
    }
    _mainPid = getpid();
    return true;
}

void Daemon::detachDone(Pid&) {
    pid_t self = getpid();
    if (_pfds[1] != -1) {
        const auto* bytes = reinterpret_cast<const char*>(&self);
        size_t sent = 0;
        while (sent < sizeof self) {
            ssize_t n = write(_pfds[1], bytes + sent, sizeof self - sent);
            if (n == -1 && errno == EINTR) continue;
            if (n == -1) {
                int err = errno;
                if (_mainPid > 0) kill(_mainPid, SIGTERM);
                errno = err;
                throw sysError("write(pipe) failed: ");
            }
            sent += size_t(n);
        }
        closeFd(_pfds[1]);
    }
    _mainPid = self;
    int null = open("/dev/null", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (null == -1) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) ::close(null);
}

bool Daemon::shutdown(pid_t pid, bool interrupt) {
    if (kill(pid, interrupt ? SIGINT : SIGTERM) == -1) throw sysError("kill() failed: ");
    for (int i = 0; i < 15; ++i) {
        sleep(1);
        if (kill(pid, 0) == -1 && errno == ESRCH) return true;
    }
    return false;
}

void Daemon::ignoreSignals(const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Daemon::isParent() {
    return getpid() == _mainPid;
}

pid_t Daemon::parentPid() {
    return _mainPid;
}

void Daemon::resetMainThreadId() {
    _mainThreadId = std::this_thread::get_id();
}

bool Daemon::changeUser(bool permanent, uid_t uid, gid_t gid) {
    uid_t eu = geteuid();
    gid_t eg = getegid();
    if (!permanent) {
        _origUid = eu;
        _origGid = eg;
        _origNgroups = getgroups(65536, _origGroups);
    }
    auto fail = [permanent](const char* fmt, const char* reason) {
        if (reason)
            QV_LOG(Log::ERR, Log::Category::Default, fmt, reason);
        else
            QV_LOG(Log::ERR, Log::Category::Default, "%s", fmt);
        // Never go on half switched: put the thread back as it was.
        if (!permanent) restoreUser();
        return false;
    };

    if (eu == 0) {
        // Root's own supplementary groups must not stay with the new user.
        int rc = permanent ? setgroups(1, &gid) : threadSetgroups(1, &gid);
        if (rc == -1) return fail("Can't set supplementary groups: %s", strerror(errno));
    }

    if (permanent) {
        if (!(gid == eg && gid == getgid()) && setresgid(gid, gid, gid) == -1)
            return fail("Can't change group id: %s", strerror(errno));
        if (!(uid == eu && uid == getuid()) && setresuid(uid, uid, uid) == -1)
            return fail("Can't change user id: %s", strerror(errno));
        // A permanent drop must not be reversible.
        if (gid != eg && (setegid(eg) == 0 || getegid() != gid)) return fail("GID change failed", nullptr);
        if (uid != eu && (seteuid(eu) == 0 || geteuid() != uid)) return fail("UID change failed", nullptr);
        return true;
    }

    if (gid != eg && threadSetresgid(gid_t(-1), gid, gid) == -1)
        return fail("Can't change group id: %s", strerror(errno));
    if (uid != eu && threadSetresuid(uid_t(-1), uid, uid) == -1)
        return fail("Can't change user id: %s", strerror(errno));
    if (gid != eg && getegid() != gid) return fail("GID change failed", nullptr);
    if (uid != eu && geteuid() != uid) return fail("UID change failed", nullptr);
    return true;
}

bool Daemon::changeUser(bool permanent, const std::string& user, const std::string& group) {
    struct passwd pw;
    bool found = false;
    int rc = growingLookup(_SC_GETPW_R_SIZE_MAX, pw, found, [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(user.c_str(), e, b, n, r);
    });
    if (!found) {
        QV_LOG(Log::ERR, Log::Category::Default, "Can't get user id for user '%s': %s", user.c_str(),
               rc ? strerror(rc) : "user not found");
        return false;
    }
    uid_t uid = pw.pw_uid;
    gid_t gid = pw.pw_gid;
    if (!group.empty()) {
        struct group gr;
        rc = growingLookup(_SC_GETGR_R_SIZE_MAX, gr, found,
                           [&](struct group* e, char* b, size_t n, struct group** r) {
                               return getgrnam_r(group.c_str(), e, b, n, r);
                           });
        if (!found) {
            QV_LOG(Log::ERR, Log::Category::Default, "Can't get group id for group '%s': %s", group.c_str(),
                   rc ? strerror(rc) : "group not found");
            return false;
        }
        gid = gr.gr_gid;
    }
    return changeUser(permanent, uid, gid);
}

bool Daemon::restoreUser() {
    if (geteuid() != _origUid) {
        if (threadSetresuid(_origUid, _origUid, _origUid) == -1 || geteuid() != _origUid) return false;
    }
    if (getegid() != _origGid) {
        if (threadSetresgid(_origGid, _origGid, _origGid) == -1 || getegid() != _origGid) return false;
    }
    if (_origUid == 0 && _origNgroups >= 0) threadSetgroups(size_t(_origNgroups), _origGroups);
    return true;
}
