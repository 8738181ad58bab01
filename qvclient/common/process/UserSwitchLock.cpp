#include "common/process/UserSwitchLock.h"

#include "Util/Daemon.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <stdexcept>

std::mutex UserSwitchLock::_mutex;

namespace {

std::string idsText(uint32_t uid, uint32_t gid) {
    return std::to_string(uid) + ":" + std::to_string(gid);
}

}  // namespace

UserSwitchLock::UserSwitchLock(const std::string& user, const std::string& group)
    : _lock(_mutex, std::defer_lock) {
    auto ids = Util::getpwnam(user);
    _uid = ids.first;
    _gid = group.empty() ? ids.second : Util::getgrnam(group);
}

UserSwitchLock::UserSwitchLock(uint32_t uid, uint32_t gid)
    : _lock(_mutex, std::defer_lock), _uid(uid), _gid(gid) {}

UserSwitchLock::~UserSwitchLock() {
    if (!_lock.owns_lock()) return;
    if (_owner != std::this_thread::get_id()) {
        // The locking thread is still switched and nothing here can switch it
        // back; keeping the mutex stops every later switch instead of letting
        // one run beside it.
        QV_LOG(Log::CRIT, Log::Category::Default,
               "user switch lock for %u:%u destroyed on another thread; switches stay blocked", _uid, _gid);
        _lock.release();
        return;
    }
    try {
        unlock();
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, e.what());
    }
    if (_lock.owns_lock()) _lock.unlock();
}

bool UserSwitchLock::lock() {
    _lock.lock();
    _owner = std::this_thread::get_id();
    uid_t realUid = getuid();
    if (realUid != 0 && realUid != _uid) throw std::runtime_error("not root can't switch user");
    bool switched = Daemon::changeUser(false, _uid, _gid);
    // The real ids follow, so that a program run under the guard cannot take
    // root back through them (an exec copies the effective ids into the saved
    // ones). The saved user id stays root: that is the way back.
    if (switched && realUid == 0 &&
        (syscall(SYS_setresgid, gid_t(_gid), gid_t(-1), gid_t(-1)) == -1 ||
         syscall(SYS_setresuid, uid_t(_uid), uid_t(-1), uid_t(0)) == -1)) {
        QV_LOG(Log::ERR, Log::Category::Default, "Can't change real ids: %s", strerror(errno));
        switched = false;
    }
    if (!switched) {
        // changeUser rolls back what it changed; make sure of it before
        // another guard may start.
        Daemon::restoreUser();
        _lock.unlock();
        throw std::runtime_error("Failed to switch to user " + idsText(_uid, _gid));
    }
    return true;
}

void UserSwitchLock::unlock() {
    if (!_lock.owns_lock()) return;
    if (_owner != std::this_thread::get_id())
        throw std::logic_error("user switch lock for " + idsText(_uid, _gid) +
                               " must be unlocked by the thread that locked it");
    uid_t realUid = getuid();
    if (realUid != 0 && realUid != _uid) throw std::runtime_error("not root can't switch user");
    bool restored = Daemon::restoreUser();
    _lock.unlock();
    if (!restored) throw std::runtime_error("Failed to switch back from user " + idsText(_uid, _gid));
}
