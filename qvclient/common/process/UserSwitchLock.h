#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Scoped switch of the calling thread's effective user and group to a
// customer's:
//
//     UserSwitchLock guard(user, "");
//     guard.lock();      // throws when the switch cannot be made
//     ... work as the customer; Process and the Lua modules' children run
//     ... as the customer for good
//     // the destructor (or unlock()) switches back
//
// Only the locking thread changes, and only its effective user, group and
// supplementary groups (Daemon::changeUser with permanent false, raw
// per-thread system calls); real and saved ids stay root, so no process of
// the customer may signal or trace the agent, and the switched thread has no
// effective capabilities (quotas and the file system's root reserve apply).
// Switches of different threads run side by side: nothing process-wide is
// held, so a customer's slow file holds up nobody else.
//
// A child forked under the switch would still have root as its real id:
// start children through Process or QvChild, which make the switch's ids
// permanent before the program runs. A thread started by a switched thread
// starts with the customer's effective ids: start threads before switching.
//
// Threads: a guard belongs to one thread at a time. lock(), unlock() and the
// destruction of a locked guard happen on the thread that locked it.
// unlock() on another thread throws std::logic_error and leaves the guard
// locked; destroying a locked guard on another thread logs the misuse (the
// locking thread stays switched). A guard that is not locked may be
// destroyed anywhere. A thread holds one locked guard at a time.
class UserSwitchLock {
public:
    // Ids from the user database: the user's id and primary group, or the
    // named group's id when group is not empty (a service identity, never
    // one derived from a customer's name). Throws the lookup's
    // std::runtime_error ("user not found", "group not found", ...). Nothing
    // is locked.
    UserSwitchLock(const std::string& user, const std::string& group);
    UserSwitchLock(uint32_t uid, uint32_t gid);
    // Either way the thread, and every child it starts while switched, gets
    // the account's supplementary groups as initgroups gives them with that
    // group (Daemon::accountGroups), so a process of hers has her groups and
    // no group that is only named like her.
    ~UserSwitchLock();
    UserSwitchLock(const UserSwitchLock&) = delete;
    UserSwitchLock& operator=(const UserSwitchLock&) = delete;

    // Switches this thread; never waits. Returns true once switched. A
    // guard that is already locked, or a thread that holds another locked
    // guard, throws std::system_error (EDEADLK). A switch that cannot be made
    // throws std::runtime_error "Failed to switch to user <uid>:<gid>" after
    // restoring the thread's ids, so a caller never goes on as root by
    // mistake. A process whose real user is neither root nor the target
    // throws "not root can't switch user"; the guard stays unlocked.
    bool lock();
    // Switches back; nothing when the guard is not locked. Throws "not root
    // can't switch user" (guard stays locked) like lock(), and
    // std::runtime_error "Failed to switch back from user <uid>:<gid>" when
    // the old ids cannot be restored (the guard counts as unlocked then).
    void unlock();
    bool ownsLock() const { return _locked; }

    uint32_t uid() const { return _uid; }
    uint32_t gid() const { return _gid; }
    const std::vector<gid_t>& groups() const { return _groups; }

private:
    bool _locked = false;
    uint32_t _uid;
    uint32_t _gid;
    std::vector<gid_t> _groups;
    // The thread whose ids were switched; meaningful while locked.
    std::thread::id _owner;
};
