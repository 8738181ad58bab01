/*
 * Gives the calling thread an account's effective ids and takes them back. The constructors only
 * look up ids and groups, lock() switches through Daemon::changeUser, and unlock(), which the
 * destructor calls for a locked guard, returns through Daemon::restoreUser. The thread's
 * tSwitchHeld and the guard's _locked are set and cleared together.
 */
#include "common/process/UserSwitchLock.h"

#include "Util/Daemon.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// Whether the calling thread holds a locked guard.
thread_local bool tSwitchHeld = false;

std::string idsText(uint32_t uid, uint32_t gid) {
    return std::to_string(uid) + ":" + std::to_string(gid);
}

}  // namespace

UserSwitchLock::UserSwitchLock(const std::string& user, const std::string& group) {
    auto ids = Util::getpwnam(user);
    _uid = ids.first;
    _gid = group.empty() ? ids.second : Util::getgrnam(group);
    _groups = Daemon::accountGroups(_uid, _gid, user);
}

UserSwitchLock::UserSwitchLock(uint32_t uid, uint32_t gid)
    : _uid(uid), _gid(gid), _groups(Daemon::accountGroups(uid, gid)) {}

UserSwitchLock::~UserSwitchLock() {
    if (!_locked) return;
    if (_owner != std::this_thread::get_id()) {
        // The locking thread is still switched and nothing here can switch it
        // back.
        QV_LOG(Log::CRIT, Log::Category::Default,
               "user switch lock for %u:%u destroyed on another thread; that thread stays switched", _uid,
               _gid);
        // The locking thread's tSwitchHeld stays set too, so a later lock() there throws.
        return;
    }
    // An exception leaving a destructor would end the process, so a failed switch back is only
    // logged.
    try {
        unlock();
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, e.what());
    }
}

bool UserSwitchLock::lock() {
    if (_locked || tSwitchHeld)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "user switch lock");
    uid_t realUid = getuid();
    // Real user 0 may switch to any account; real user 1000 passes only when _uid is 1000.
    if (realUid != 0 && realUid != _uid) throw std::runtime_error("not root can't switch user");
    if (!Daemon::changeUser(false, _uid, _gid, _groups)) {
        // changeUser rolls back what it changed; make sure of it.
        Daemon::restoreUser();
        throw std::runtime_error("Failed to switch to user " + idsText(_uid, _gid));
    }
    // Set only after the switch succeeded, so the destructor of a guard whose lock() threw does
    // nothing.
    _locked = true;
    tSwitchHeld = true;
    _owner = std::this_thread::get_id();
    return true;
}

void UserSwitchLock::unlock() {
    if (!_locked) return;
    if (_owner != std::this_thread::get_id())
        throw std::logic_error("user switch lock for " + idsText(_uid, _gid) +
                               " must be unlocked by the thread that locked it");
    uid_t realUid = getuid();
    if (realUid != 0 && realUid != _uid) throw std::runtime_error("not root can't switch user");
    bool restored = Daemon::restoreUser();
    // Cleared before the throw below, so the destructor does not try the failed restore again.
    _locked = false;
    tSwitchHeld = false;
    if (!restored) throw std::runtime_error("Failed to switch back from user " + idsText(_uid, _gid));
}
