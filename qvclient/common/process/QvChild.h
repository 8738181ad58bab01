#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

struct lua_State;

// What QV.exec, QV.popen and QV.expect share about the children they start:
// the user/group/env options, the fork under the process-wide locks, the
// user switch in the child and the reaping through the event loop's table of
// ignored pids (so that a loop thread reaping every child cannot take the
// status away).
//
// Threads: everything may be called from any thread; the fork holds the
// registered fork lock and the loop's reaping lock, nothing else is shared.
// Between fork and exec the child calls only switchUser(), closeDescriptors()
// and system calls: the parent may have other threads whose locks the child
// inherits taken.
class QvChild {
public:
    struct Options {
        bool haveUser = false;
        uid_t uid = 0;
        gid_t gid = 0;
        // The user's groups with gid (Daemon::accountGroups), made before
        // the fork.
        std::vector<gid_t> groups;
        // Environment entries after the process's own; only when haveEnv.
        bool haveEnv = false;
        std::vector<std::string> env;
    };

    // Reads the option table at `index`. Returns 0 when it was read, else the
    // number of results it pushed (nil, message[, error number]) for the
    // caller to return. A value that is not a table gives nil and "Second
    // parameter is not a table".
    static int readOptions(lua_State* L, int index, Options& options);

    // The process's environment followed by the options' entries; the
    // pointers stay valid while `options` and the environment are unchanged.
    static std::vector<char*> environment(const Options& options);

    // fork() with the registered fork lock and the loop's reaping lock held
    // across it; in the parent the child is registered as an ignored pid.
    // With pidfd, the child's pidfd (close-on-exec) is opened under the same
    // lock, before anyone can reap the child; -1 there when that failed.
    // -1 with errno on failure.
    static pid_t fork(int* pidfd = nullptr);
    // A lock held around every fork() beside the loop's reaping lock, so that
    // no child inherits it taken. The Lua runtime registers its named-mutex
    // list lock here (the process code knows nothing of Lua). Idempotent; any
    // thread.
    static void setForkLock(void (*lock)(), void (*unlock)()) noexcept;
    // Runs fn(arg) in a new child that must end in exec or _exit. Outside the
    // sanitizer builds the child shares this process's memory until then
    // (vfork semantics, this thread waits): no page tables are copied, which
    // is most of a fork's cost in a large process. fn may therefore change
    // nothing but its own stack, and runs with the signals blocked at first.
    // The child is registered as an ignored pid and held (EventLoop::holdPid):
    // the loop's reaper never takes it, so its pid, and the id of a group it
    // leads, stay its own until the caller reaps it and releases both. -1
    // with errno on failure.
    static pid_t spawn(int (*fn)(void*), void* arg, size_t stackSize, int* pidfd);

    // In the child: the user's groups with her group (or the given one),
    // then every group and user id, for good (becomeUser()). Nothing without
    // a user. False when a step failed; the child must then exit 71 without
    // running anything.
    static bool switchUser(const Options& options) noexcept;
    // In a child that is to run as another user: a session of its own (no
    // controlling terminal, so it cannot push input into its caller's with
    // TIOCSTI), then the ids for good (Daemon::makePermanent). False with
    // errno when a step failed.
    static bool becomeUser(uid_t uid, gid_t gid) noexcept;
    // The same with the supplementary groups groups[0..count) (sorted).
    static bool becomeUser(uid_t uid, gid_t gid, const gid_t* groups, size_t count) noexcept;
    // Before the fork: a thread switched to a customer (UserSwitchLock) gives
    // its children the customer's ids and groups unless options name a user.
    static void inheritSwitch(Options& options);
    // In the child: closes every descriptor from 3 up but those in keep (made
    // before the fork), so that a command run for a customer does not
    // inherit the agent's sockets and files.
    static void closeDescriptors(const std::vector<int>& keep = {}) noexcept;
    // In the child: default handling and no blocked signals, whatever the
    // forking thread had (the agent's threads block and ignore several).
    static void resetSignals() noexcept;

    // In the child: fd onto target (only the close-on-exec flag dropped when
    // it is already there). False on failure, errno set.
    static bool dupTo(int fd, int target) noexcept;

    // In the child: the texts and err's description as one line on
    // descriptor 2, without allocating.
    static void writeError(std::initializer_list<const char*> parts, int err) noexcept;

    enum class State { Running, Ended, Gone };
    // Polls (block false) or waits for a child started by fork() or spawn().
    // Ended gives the wait status; Ended and Gone release the pid's
    // registration. Any other wait error returns Gone with errno set and
    // *error true. When the loop reaped the child first but kept no status
    // for it (it was not registered), the result is Gone and *lost says why.
    static State reap(pid_t pid, bool block, int& status, bool* error = nullptr, std::string* lost = nullptr);

private:
    static pid_t forkChild(int* pidfd, bool hold);
};
