#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class Pid;

// Process identity and start-up of every program: a clean start, the double
// fork into the background, stopping a running daemon, user switches and
// signal masks. All static; the data is set up when the library is loaded.
class Daemon {
public:
    // Refuses a set-uid start, sets umask 077, closes every descriptor from 3
    // up and puts missing standard descriptors on /dev/null. False with the
    // reason in getError(). Main thread, before other threads exist.
    static bool safeInit();
    static const std::string& getError();

    // Replaces the environment by IFS and PATH defaults plus the listed
    // variables that are set. Main thread, before other threads exist.
    static void cleanEnv(const std::vector<std::string>& names);
    // Gives back the environment from before cleanEnv, then closes 0, 1, 2.
    static void cleanup();
    // Closes every open descriptor from lowest up that is not kept. Neither
    // allocates nor locks, so a child may call it between fork and exec.
    static void closeFds(int lowest, const std::vector<int>& keep = {});

    // Double fork. True only in the daemon, which owns the pid file from
    // here on. The starter returns false once the daemon called detachDone;
    // it throws std::runtime_error when the daemon ended before that. The
    // intermediate process returns false at once. Other failures throw
    // std::runtime_error in the process that failed. Main thread only.
    static bool detach(Pid& pid);
    // In the daemon when its start-up is complete: releases the starter and
    // puts 0 to 2 on /dev/null. Throws std::runtime_error when the pid
    // cannot be reported.
    static void detachDone(Pid& pid);
    // SIGINT (interrupt) or SIGTERM, then up to 15 s for the process to go.
    // Throws std::runtime_error when the signal cannot be sent.
    static bool shutdown(pid_t pid, bool interrupt);
    // Blocks the signals in the calling thread and whatever it creates later.
    static void ignoreSignals(const std::vector<int>& signals);
    // Raises the soft descriptor limit to the hard one, for daemons whose
    // local clients each hold a descriptor (the soft limit is often 1024);
    // children inherit it. A failure is logged, not thrown.
    static void raiseDescriptorLimit();

    static bool isParent();
    static pid_t parentPid();
    static void resetMainThreadId();

    // A temporary switch (permanent false) changes only the calling thread's
    // effective user and group and its supplementary groups (the target group
    // alone, or the groups given); real and saved ids stay as they were, so a root agent stays
    // root to the kernel's signal and trace checks, and a non-zero effective
    // user leaves the thread no effective capabilities. Each step is read
    // back. Undone by restoreUser on the same thread; a thread holds one
    // temporary switch at a time (a second one is refused). A permanent
    // change sets every user and group id and the groups of the calling
    // thread, and is meant for single-threaded processes and children before
    // their exec; a switched thread's child first takes root back through
    // its real id. False (logged at ERR) when any step fails; a failed
    // temporary switch is rolled back.
    static bool changeUser(bool permanent, uid_t uid, gid_t gid);
    // The same with the given supplementary groups instead of gid alone (as
    // accountGroups() makes them; empty: gid alone).
    static bool changeUser(bool permanent, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    // An empty group takes the user's primary group.
    static bool changeUser(bool permanent, const std::string& user, const std::string& group);
    // Back to the ids and groups the calling thread had before its temporary
    // switch; true when it was not switched.
    static bool restoreUser();
    // The calling thread's temporary switch target, if it is switched.
    static std::optional<std::pair<uid_t, gid_t>> switchedIds();
    // Its supplementary groups (sorted); empty when it is not switched.
    static std::vector<gid_t> switchedGroups();
    // The groups a process of account uid gets with gid as its group, as
    // initgroups makes them: gid and every group the account (looked up by
    // uid, or by name when one is given) is a member of, sorted, at most
    // MAX_GROUPS. Never a group merely named like the account: membership
    // is what the group database lists. gid alone for a uid without an
    // account or when the lookup fails (fewer groups never grant more).
    static constexpr size_t MAX_GROUPS = 1024;
    static std::vector<gid_t> accountGroups(uid_t uid, gid_t gid, const std::string& name = "");
    // The permanent change without logging, allocation or locks, for a child
    // between fork and exec: 0 when done, else the failed step (errno set),
    // see PermanentStep.
    enum PermanentStep {
        PermanentDone = 0,
        PermanentGroups,
        PermanentGid,
        PermanentUid,
        PermanentGidCheck,
        PermanentUidCheck
    };
    static int makePermanent(uid_t uid, gid_t gid) noexcept;
    // With the supplementary groups groups[0..count) (sorted, at most
    // MAX_GROUPS; none: gid alone).
    static int makePermanent(uid_t uid, gid_t gid, const gid_t* groups, size_t count) noexcept;

    static pid_t _mainPid;
    // The program's main thread; other classes compare against it.
    static std::thread::id _mainThreadId;

private:
    static std::string _error;
    static int _pfds[2];
    static char** _origEnv;
    static char** _newEnv;
};
