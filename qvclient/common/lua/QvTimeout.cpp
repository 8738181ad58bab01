/*
 * Keeps one list of named time-outs for the whole process. Setting a name arms its record and
 * renews its last time; a poll fires the first due record that is armed, and drops disarmed ones
 * whose maximum has passed. A fired record stays listed for a while, so that a name set again soon
 * is held back longer.
 */
#include "common/lua/QvTimeout.h"

#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <atomic>
#include <climits>
#include <ctime>
#include <list>
#include <mutex>

namespace {

struct QvTimeoutRecord {
    std::string name;
    int64_t created;  // creation or last firing
    int64_t last;     // last set or firing
    int32_t idle;
    int32_t max;
    bool armed;
};

struct Timeouts {
    std::mutex lock;
    std::list<QvTimeoutRecord> list;  // newest first
};

Timeouts& timeouts() {
    static Timeouts t;
    return t;
}

int64_t systemClock() {
    return static_cast<int64_t>(time(nullptr));
}

std::atomic<int64_t (*)()> clockFn{systemClock};

void setTimeout(std::string&& name, int32_t idle, int32_t max) {
    int64_t now = clockFn.load()();
    Timeouts& t = timeouts();
    std::lock_guard<std::mutex> lk(t.lock);
    QvTimeoutRecord* rec = nullptr;
    for (auto& r : t.list)
        if (r.name == name) {
            rec = &r;
            break;
        }
    if (!rec) {
        // The record starts disarmed with both times at now; the shared lines below arm it.
        t.list.push_front({std::move(name), now, now, idle, max, false});
        rec = &t.list.front();
    }
    // An existing time-out keeps its periods.
    rec->armed = true;
    // created stays as it was, so repeated sets cannot push the firing past created + max.
    rec->last = now;
}

int32_t checkSeconds(lua_State* L, int arg) {
    lua_Integer v = luaL_checkinteger(L, arg);
    luaL_argcheck(L, v >= 0 && v <= INT32_MAX, arg, "seconds out of range");
    return static_cast<int32_t>(v);
}

int luaSet(lua_State* L) {
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    // Both checks can raise a Lua error, so they run before the std::string exists.
    int32_t idle = checkSeconds(L, 2);
    int32_t max = checkSeconds(L, 3);
    setTimeout(std::string(s, len), idle, max);
    return 0;
}

const luaL_Reg timeoutFunctions[] = {{"set", luaSet}, {nullptr, nullptr}};

}  // namespace

void qv_timeout_open(lua_State* L) {
    qvLuaOpenLib(L, "QV.timeout", timeoutFunctions);
}

std::optional<std::string> qv_timeout_expired(int64_t now) {
    Timeouts& t = timeouts();
    std::lock_guard<std::mutex> lk(t.lock);
    for (auto it = t.list.begin(); it != t.list.end();) {
        QvTimeoutRecord& r = *it;
        // With idle 10 and max 60, created at 100 and last set at 155, this is due at 160, not
        // 165. A now of zero or less makes every record due.
        bool due = now <= 0 || now >= r.last + r.idle || now >= r.created + r.max;
        if (!due) {
            ++it;
            continue;
        }
        if (r.armed) {
            r.armed = false;
            r.created = now;
            r.last = now;
            // Fired at 10 with max 60 and set again at 20, the name is next due at 70.
            r.idle = r.max;  // from now on the quiet period is the maximum
            return r.name;
        }
        if (r.created + r.max < now) {
            bool first = it == t.list.begin();
            it = t.list.erase(it);
            if (first) return std::nullopt;
            continue;
        }
        ++it;
    }
    return std::nullopt;
}

void qv_timeout_cleanup() {
    Timeouts& t = timeouts();
    std::lock_guard<std::mutex> lk(t.lock);
    t.list.clear();
}

unsigned qv_timeout_count() {
    Timeouts& t = timeouts();
    std::lock_guard<std::mutex> lk(t.lock);
    return static_cast<unsigned>(t.list.size());
}

void qv_timeout_set_clock(int64_t (*clock)()) {
    clockFn.store(clock ? clock : systemClock);
}
