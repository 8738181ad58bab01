#include "Util/Daemon.h"

#include "Util/Log.h"
#include "Util/Pid.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

extern char** environ;

std::string Daemon::_error;
pid_t Daemon::_mainPid = getpid();
std::thread::id Daemon::_mainThreadId = std::this_thread::get_id();
int Daemon::_pfds[2] = {-1, -1};
char** Daemon::_origEnv = nullptr;
char** Daemon::_newEnv = nullptr;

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

// The calling thread's temporary switch: what it had before and where it went.
struct ThreadSwitch {
    bool active = false;
    uid_t origUid = 0;
    gid_t origGid = 0;
    std::vector<gid_t> origGroups;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
thread_local ThreadSwitch tSwitch;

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
    if (pipe2(_pfds, O_CLOEXEC) == -1) throw sysError("pipe() failed: ");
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

namespace {

// Gone, or ended and waiting for its parent to reap it: a zombie still
// answers kill(pid, 0), but it has stopped for good.
bool processEnded(pid_t pid) {
    if (kill(pid, 0) == -1 && errno == ESRCH) return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "re");
    if (!f) return errno == ENOENT;
    char buf[512];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": the name may hold blanks and parentheses.
    const char* close = strrchr(buf, ')');
    if (!close || close[1] != ' ') return false;
    return close[2] == 'Z' || close[2] == 'X';
}

}  // namespace

bool Daemon::shutdown(pid_t pid, bool interrupt) {
    if (kill(pid, interrupt ? SIGINT : SIGTERM) == -1) throw sysError("kill() failed: ");
    for (int i = 0; i < 15; ++i) {
        sleep(1);
        if (processEnded(pid)) return true;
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

namespace {

// Whether the calling thread's supplementary groups are exactly want[0..n)
// (sorted, as the kernel keeps them). No allocation: a child between fork
// and exec may call it.
bool groupsAre(const gid_t* want, size_t n) noexcept {
    gid_t now[Daemon::MAX_GROUPS + 1];
    int got = getgroups(int(Daemon::MAX_GROUPS + 1), now);
    if (got < 0 || size_t(got) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (now[i] != want[i]) return false;
    return true;
}

}  // namespace

namespace {

// What the group database is read from, as last seen: a change to any of
// them (a new member, a new source) makes every cached membership stale.
struct GroupStamp {
    struct File {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const File& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
                   ctime.tv_nsec == o.ctime.tv_nsec;
        }
    };
    File files[3];
    bool operator==(const GroupStamp& o) const {
        return files[0] == o.files[0] && files[1] == o.files[1] && files[2] == o.files[2];
    }
    // Every file last changed more than a second ago: a change within the
    // file system's clock tick of the read could not be told apart later.
    bool settled() const {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        for (const File& f : files)
            if (f.mtime.tv_sec >= wall.tv_sec - 1 || f.ctime.tv_sec >= wall.tv_sec - 1) return false;
        return true;
    }
    static GroupStamp now() {
        GroupStamp stamp;
        const char* paths[3] = {"/etc/group", "/etc/passwd", "/etc/nsswitch.conf"};
        for (int i = 0; i < 3; ++i) {
            struct stat st {};
            if (::stat(paths[i], &st) != 0) continue;
            stamp.files[i] = File{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        }
        return stamp;
    }
};

// Memberships already looked up: reading a large group database costs
// milliseconds, and every customer command switches to its customer. Read
// again when one of the files changes, and at least once a minute for
// sources that are no file. Any thread; the lock covers the table only,
// never a lookup.
struct GroupCache {
    static constexpr size_t maxEntries = 4096;
    std::mutex mutex;
    GroupStamp stamp;
    std::chrono::steady_clock::time_point readAt;
    std::map<std::tuple<uid_t, gid_t, std::string>, std::vector<gid_t>> entries;
};
// Never destroyed: a detached thread may still switch users while the
// process exits.
GroupCache& groupCache = *new GroupCache;

std::vector<gid_t> lookUpAccountGroups(uid_t uid, gid_t gid, const std::string& name);

}  // namespace

std::vector<gid_t> Daemon::accountGroups(uid_t uid, gid_t gid, const std::string& name) {
    const auto key = std::make_tuple(uid, gid, name);
    const GroupStamp stamp = GroupStamp::now();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(groupCache.mutex);
        if (!(groupCache.stamp == stamp) || now - groupCache.readAt > std::chrono::minutes(1)) {
            groupCache.entries.clear();
            groupCache.stamp = stamp;
            groupCache.readAt = now;
        }
        auto it = groupCache.entries.find(key);
        if (it != groupCache.entries.end()) return it->second;
    }
    std::vector<gid_t> groups = lookUpAccountGroups(uid, gid, name);
    std::lock_guard<std::mutex> lock(groupCache.mutex);
    // Kept only when the files did not change while they were read.
    if (groupCache.stamp == stamp && stamp.settled() && GroupStamp::now() == stamp) {
        if (groupCache.entries.size() >= GroupCache::maxEntries) groupCache.entries.clear();
        groupCache.entries.emplace(key, groups);
    }
    return groups;
}

namespace {

std::vector<gid_t> lookUpAccountGroups(uid_t uid, gid_t gid, const std::string& name) {
    std::vector<gid_t> groups{gid};
    std::string account = name;
    if (account.empty()) {
        struct passwd pw;
        bool found = false;
        // The name lives in the lookup's buffer, which goes with the call.
        growingLookup(_SC_GETPW_R_SIZE_MAX, pw, found, [&](passwd* e, char* b, size_t n, passwd** r) {
            const int rc = getpwuid_r(uid, e, b, n, r);
            if (rc == 0 && *r) account = (*r)->pw_name;
            return rc;
        });
    }
    if (!account.empty()) {
        // getgrouplist puts gid first and adds what the group database lists
        // the account in; a group only named like the account is not one.
        int count = 64;
        std::vector<gid_t> list(static_cast<size_t>(count));
        while (getgrouplist(account.c_str(), gid, list.data(), &count) < 0 && count > int(list.size()) &&
               list.size() < Daemon::MAX_GROUPS * 64)
            list.resize(size_t(count));
        if (count > 0 && size_t(count) <= list.size()) groups.assign(list.begin(), list.begin() + count);
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    if (groups.size() > Daemon::MAX_GROUPS) {
        QV_LOG(Log::WARNING, Log::Category::Default,
               "Account %u is in %zu groups; only the first %zu are given to its processes", unsigned(uid),
               groups.size(), Daemon::MAX_GROUPS);
        // Its own group stays among them.
        groups.resize(Daemon::MAX_GROUPS);
        if (!std::binary_search(groups.begin(), groups.end(), gid)) {
            groups.back() = gid;
            std::sort(groups.begin(), groups.end());
        }
    }
    return groups;
}

}  // namespace

int Daemon::makePermanent(uid_t uid, gid_t gid) noexcept {
    return makePermanent(uid, gid, &gid, 1);
}

int Daemon::makePermanent(uid_t uid, gid_t gid, const gid_t* groups, size_t count) noexcept {
    if (count == 0 || count > MAX_GROUPS) {
        groups = &gid;
        count = 1;
    }
    // A child of a switched thread still has root as its real id: take it
    // back, so that the groups can be set and nothing of root is left after.
    if (geteuid() != 0) threadSetresuid(uid_t(-1), 0, uid_t(-1));
    bool root = geteuid() == 0;
    if (root && threadSetgroups(count, groups) == -1) return PermanentGroups;
    if (threadSetresgid(gid, gid, gid) == -1) return PermanentGid;
    if (threadSetresuid(uid, uid, uid) == -1) return PermanentUid;
    gid_t rg, eg, sg;
    uid_t ru, eu, su;
    errno = EPERM;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return PermanentGidCheck;
    if (root && !groupsAre(groups, count)) return PermanentGidCheck;
    if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid) return PermanentUidCheck;
    // A drop must not be reversible.
    if (uid != 0 && threadSetresuid(uid_t(-1), 0, uid_t(-1)) == 0) {
        errno = EPERM;
        return PermanentUidCheck;
    }
    return PermanentDone;
}

bool Daemon::changeUser(bool permanent, uid_t uid, gid_t gid) {
    return changeUser(permanent, uid, gid, {gid});
}

bool Daemon::changeUser(bool permanent, uid_t uid, gid_t gid, const std::vector<gid_t>& given) {
    std::vector<gid_t> groups = given.empty() ? std::vector<gid_t>{gid} : given;
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    if (groups.size() > MAX_GROUPS) {
        QV_LOG(Log::ERR, Log::Category::Default, "Can't set supplementary groups: %zu groups", groups.size());
        return false;
    }
    if (permanent) {
        int step = makePermanent(uid, gid, groups.data(), groups.size());
        const char* reason = strerror(errno);
        switch (step) {
            case PermanentDone:
                return true;
            case PermanentGroups:
                QV_LOG(Log::ERR, Log::Category::Default, "Can't set supplementary groups: %s", reason);
                break;
            case PermanentGid:
                QV_LOG(Log::ERR, Log::Category::Default, "Can't change group id: %s", reason);
                break;
            case PermanentUid:
                QV_LOG(Log::ERR, Log::Category::Default, "Can't change user id: %s", reason);
                break;
            case PermanentGidCheck:
                QV_LOG(Log::ERR, Log::Category::Default, "GID change failed");
                break;
            default:
                QV_LOG(Log::ERR, Log::Category::Default, "UID change failed");
                break;
        }
        return false;
    }

    if (tSwitch.active) {
        QV_LOG(Log::ERR, Log::Category::Default, "Can't change user id: thread already switched to %u:%u",
               unsigned(tSwitch.uid), unsigned(tSwitch.gid));
        return false;
    }
    uid_t eu = geteuid();
    gid_t eg = getegid();
    tSwitch.origUid = eu;
    tSwitch.origGid = eg;
    int n = getgroups(0, nullptr);
    tSwitch.origGroups.assign(size_t(std::max(n, 0)), 0);
    n = getgroups(int(tSwitch.origGroups.size()), tSwitch.origGroups.data());
    tSwitch.origGroups.resize(size_t(std::max(n, 0)));
    tSwitch.uid = uid;
    tSwitch.gid = gid;
    tSwitch.groups = groups;
    tSwitch.active = true;
    auto fail = [](const char* fmt, const char* reason) {
        if (reason)
            QV_LOG(Log::ERR, Log::Category::Default, fmt, reason);
        else
            QV_LOG(Log::ERR, Log::Category::Default, "%s", fmt);
        // Never go on half switched: put the thread back as it was.
        restoreUser();
        return false;
    };

    if (eu == 0) {
        // Root's own supplementary groups must not stay with the new user.
        if (threadSetgroups(groups.size(), groups.data()) == -1)
            return fail("Can't set supplementary groups: %s", strerror(errno));
        if (!groupsAre(groups.data(), groups.size())) return fail("GID change failed", nullptr);
    }
    // Effective ids only: the real and saved ids stay, so that the customer
    // can neither signal nor trace this process, and the way back is open.
    if (gid != eg && threadSetresgid(gid_t(-1), gid, gid_t(-1)) == -1)
        return fail("Can't change group id: %s", strerror(errno));
    if (getegid() != gid) return fail("GID change failed", nullptr);
    if (uid != eu && threadSetresuid(uid_t(-1), uid, uid_t(-1)) == -1)
        return fail("Can't change user id: %s", strerror(errno));
    if (geteuid() != uid) return fail("UID change failed", nullptr);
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
    if (!tSwitch.active) return true;
    // The user first: as root again the thread may set its group and groups.
    if (geteuid() != tSwitch.origUid &&
        (threadSetresuid(uid_t(-1), tSwitch.origUid, uid_t(-1)) == -1 || geteuid() != tSwitch.origUid))
        return false;
    if (getegid() != tSwitch.origGid &&
        (threadSetresgid(gid_t(-1), tSwitch.origGid, gid_t(-1)) == -1 || getegid() != tSwitch.origGid))
        return false;
    if (tSwitch.origUid == 0) {
        const auto& want = tSwitch.origGroups;
        if (threadSetgroups(want.size(), want.data()) == -1) return false;
        std::vector<gid_t> now(want.size() + 1);
        int n = getgroups(int(now.size()), now.data());
        if (n < 0 || !std::equal(want.begin(), want.end(), now.begin(), now.begin() + n)) return false;
    }
    tSwitch.active = false;
    return true;
}

std::optional<std::pair<uid_t, gid_t>> Daemon::switchedIds() {
    if (!tSwitch.active) return std::nullopt;
    return std::make_pair(tSwitch.uid, tSwitch.gid);
}

std::vector<gid_t> Daemon::switchedGroups() {
    if (!tSwitch.active) return {};
    return tSwitch.groups;
}

void Daemon::raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Could not raise the descriptor limit from %llu: %s", (unsigned long long)old,
                     strerror(errno));
    else
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Descriptor limit raised from %llu to %llu",
                     (unsigned long long)old, (unsigned long long)limit.rlim_cur);
}
