#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Scoped switch of the calling thread's effective user and group to a
// customer's, serialised behind one process-wide mutex:
//
//     UserSwitchLock guard(user, "");
//     guard.lock();      // throws when the switch cannot be made
//     ... work as the customer; a child forked by this thread inherits the ids
//     // the destructor (or unlock()) switches back and releases the mutex
//
// Only the locking thread changes ids (Daemon::changeUser with permanent
// false, raw per-thread system calls); the other threads of the process stay
// root. The real and effective ids become the target's and the supplementary
// groups the target group alone; only the saved user id stays root, which is
// the way back and which an exec replaces, so a program run under the guard
// has no root id left. A thread started by a switched thread starts with the
// customer's ids: start threads before switching.
//
// Threads: a guard belongs to one thread at a time. lock(), unlock() and the
// destruction of a locked guard happen on the thread that locked it: the
// switch belongs to that thread, and so does the mutex. unlock() on another
// thread throws std::logic_error and leaves the guard locked; destroying a
// locked guard on another thread logs the misuse and keeps the mutex held,
// so no other switch can start while the locking thread is still switched.
// A guard that is not locked may be destroyed anywhere. A thread must not
// lock a second guard while it holds one: the mutex is not recursive.
class UserSwitchLock {
public:
    // Ids from the user database: the user's id and primary group, or the
    // named group's id when group is not empty. Throws the lookup's
    // std::runtime_error ("user not found", "group not found", ...). Nothing
    // is locked.
    UserSwitchLock(const std::string& user, const std::string& group);
    UserSwitchLock(uint32_t uid, uint32_t gid);
    ~UserSwitchLock();
    UserSwitchLock(const UserSwitchLock&) = delete;
    UserSwitchLock& operator=(const UserSwitchLock&) = delete;

    // Takes the process-wide mutex (waits while another guard holds it), then
    // switches this thread. Returns true once switched. A guard that already
    // holds the mutex throws std::system_error (EDEADLK). A switch that cannot
    // be made throws std::runtime_error "Failed to switch to user <uid>:<gid>"
    // after restoring the thread's ids and releasing the mutex, so a caller
    // never goes on as root by mistake. A process whose real user is neither
    // root nor the target throws "not root can't switch user"; the guard then
    // holds the mutex until unlock or destruction.
    bool lock();
    // Switches back and releases the mutex; nothing when the guard does not
    // hold it. Throws "not root can't switch user" (guard stays locked) like
    // lock(), and std::runtime_error "Failed to switch back from user
    // <uid>:<gid>" when the old ids cannot be restored (the mutex is released).
    void unlock();
    bool ownsLock() const { return _lock.owns_lock(); }

    uint32_t uid() const { return _uid; }
    uint32_t gid() const { return _gid; }

private:
    // Every guard of the process shares it, held from lock() to unlock().
    static std::mutex _mutex;

    std::unique_lock<std::mutex> _lock;
    uint32_t _uid;
    uint32_t _gid;
    // The thread whose ids were switched; meaningful while locked.
    std::thread::id _owner;
};
