#include "common/lua/QvNamedMutex.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"
#include "common/process/QvChild.h"

#include <lua.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A named mutex is a flag with an owner, waited on with a condition
// variable under the list lock: it may then be forced open from any thread,
// and a state can be told that it already holds the name instead of
// deadlocking.
struct QvNamedMutex {
    explicit QvNamedMutex(std::string n) : name(std::move(n)) {}
    std::string name;
    lua_State* owner = nullptr;
    unsigned waiters = 0;
    std::condition_variable freed;
};

struct Registry {
    std::mutex lock;
    // Creation order; records are never removed before cleanup, so a waiter
    // may keep its pointer while the lock is released.
    std::list<std::unique_ptr<QvNamedMutex>> list;
    std::atomic<bool> debug{false};
};

Registry& registry() {
    static Registry r;
    return r;
}

QvNamedMutex* find(Registry& r, const std::string& name) {
    for (auto& m : r.list)
        if (m->name == name) return m.get();
    return nullptr;
}

enum class LockResult { Ok, AlreadyHeld };

LockResult lockNamed(lua_State* L, const std::string& name) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.lock);
    QvNamedMutex* m = find(r, name);
    bool debug = r.debug.load();
    if (!m) {
        r.list.push_back(std::make_unique<QvNamedMutex>(name));
        m = r.list.back().get();
        if (debug) qv_log_message(7, "QV.mutex.lock('%s') (creating new mutex)", name.c_str());
    } else {
        if (debug) qv_log_message(7, "QV.mutex.lock('%s')", name.c_str());
        if (m->owner == L) return LockResult::AlreadyHeld;
    }
    ++m->waiters;
    m->freed.wait(lk, [m] { return m->owner == nullptr; });
    --m->waiters;
    m->owner = L;
    return LockResult::Ok;
}

enum class UnlockResult { Ok, Unknown, NotHeld };

UnlockResult unlockNamed(lua_State* L, const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.lock);
    QvNamedMutex* m = find(r, name);
    bool debug = r.debug.load();
    if (!m) {
        if (debug)
            qv_log_message(7, "QV.mutex.unlock('%s') FAILED: no mutex known with that name", name.c_str());
        return UnlockResult::Unknown;
    }
    if (m->owner != L) return UnlockResult::NotHeld;
    if (debug) qv_log_message(7, "QV.mutex.unlock('%s')", name.c_str());
    m->owner = nullptr;
    m->freed.notify_all();
    return UnlockResult::Ok;
}

// The owner is the state, not the thread running: a mutex locked inside a
// coroutine must be released with the state's other mutexes.
lua_State* ownerOf(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main ? main : L;
}

// Lua entry points keep no C++ object alive across a Lua error.
int luaLock(lua_State* L) {
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    if (lockNamed(ownerOf(L), std::string(s, len)) == LockResult::AlreadyHeld)
        return luaL_error(L, "QV.mutex.lock('%s'): this state already holds the mutex", s);
    return 0;
}

int luaUnlock(lua_State* L) {
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    if (unlockNamed(ownerOf(L), std::string(s, len)) == UnlockResult::NotHeld)
        return luaL_error(L, "QV.mutex.unlock('%s'): this state does not hold the mutex", s);
    return 0;
}

int luaDebug(lua_State* L) {
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    registry().debug.store(lua_toboolean(L, 1) != 0);
    return 0;
}

const luaL_Reg functions[] = {
    {"lock", luaLock}, {"unlock", luaUnlock}, {"debug", luaDebug}, {nullptr, nullptr}};

}  // namespace

void qv_mutex_open(lua_State* L) {
    // A child forked while another thread changes the list would inherit
    // its lock taken.
    QvChild::setForkLock(qv_mutex_list_lock, qv_mutex_list_unlock);
    qvLuaOpenLib(L, "QV.mutex", functions);
}

void qv_mutex_unlock_all(lua_State* L) {
    L = ownerOf(L);
    Registry& r = registry();
    std::vector<std::string> forced;
    {
        std::lock_guard<std::mutex> lk(r.lock);
        for (auto& m : r.list) {
            if (m->owner != L) continue;
            m->owner = nullptr;
            m->freed.notify_all();
            forced.push_back(m->name);
        }
    }
    for (auto& name : forced) qv_log_message(3, "QV.mutex: forcing unlock of mutex '%s'", name.c_str());
}

void qv_mutex_cleanup() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.lock);
    while (!r.list.empty()) {
        QvNamedMutex* m = r.list.front().get();
        m->freed.wait(lk, [m] { return m->owner == nullptr && m->waiters == 0; });
        r.list.pop_front();
    }
}

void qv_mutex_list_lock() {
    registry().lock.lock();
}

void qv_mutex_list_unlock() {
    registry().lock.unlock();
}

unsigned qv_mutex_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.lock);
    return static_cast<unsigned>(r.list.size());
}
