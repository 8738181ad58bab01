/*
 * Wraps a Lua interpreter: builds its environment, loads and runs chunks, and turns Lua errors
 * into C++ exceptions. Construction prepares the libraries, the QV table and the log, and enters
 * the state in a process-wide registry as its last step. Every run goes through pcall(), whose
 * message handler uses that registry to get from the bare lua_State back to the wrapper and stores
 * the error text and traceback there, from where pcall() throws them. Most other methods are thin
 * calls on the state's stack and follow Lua's index rules.
 */
#include "common/lua/QvLua.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModuleList.h"
#include "common/lua/QvNamedMutex.h"

#include <lua.hpp>

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Every live state and its wrapper, so that code that only gets the
// lua_State (the message handler) can reach the QvLua.
struct StateRegistry {
    // Guards both states and live.
    std::mutex mutex;
    std::map<lua_State*, QvLua*> states;
    size_t live = 0;
};

StateRegistry& stateRegistry() {
    static StateRegistry r;
    return r;
}

// No throw: called from inside a failing Lua call.
QvLua* findWrapper(lua_State* L) {
    StateRegistry& r = stateRegistry();
    std::lock_guard<std::mutex> lk(r.mutex);
    auto it = r.states.find(L);
    return it == r.states.end() ? nullptr : it->second;
}

// A null value marks the entry that the constructor fills with the Lua directory in use.
const char* const kFacts[][2] = {
    {"datadir", "/usr/share/quelvane"},
    {"libdir", "/usr/lib/quelvane"},
    {"libexecdir", "/usr/lib/quelvane"},
    {"localstatedir", "/var"},
    {"lua_path", nullptr},
    {"project_name", "quelvane"},
    {"runstatedir", "/run"},
    {"sysconfdir", "/etc/quelvane"},
    {"version", "3.3.0"},
};

// Leaves the stack as it found it: lua_setfield() takes the value and the pop takes the package
// table.
void setPackagePath(lua_State* L, const char* field, const std::string& value) {
    lua_getglobal(L, "package");
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

}  // namespace

std::string QvLua::luaDirectory() {
    const char* env = getenv("QV_LUA_PATH");
    return env ? env : "/usr/lib/quelvane/lua";
}

QvLua::QvLua() {
    // Closed again should the set-up below throw.
    std::unique_ptr<lua_State, void (*)(lua_State*)> owner(luaL_newstate(), lua_close);
    if (!owner) throw exception("Failed to initialize lua state!", "");
    lua_State* L = owner.get();
    // Creates the package table that setPackagePath() writes to, so it has to come first.
    luaL_openlibs(L);

    // Only the system's directory: a root process must never pick up a
    // module from its working directory.
    std::string dir = luaDirectory();
    setPackagePath(L, "path", dir + "/?.lua");
    setPackagePath(L, "cpath", dir + "/?.so");

    // The outer table becomes QV and the inner one QV.quelvane.
    lua_newtable(L);
    lua_newtable(L);
    lua_setfield(L, -2, "quelvane");
    // require("QV") finds the same table the modules fill.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
    // Pushes a second reference to the QV table, not a copy, so the global and the loaded module
    // stay one table.
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "QV");
    lua_pop(L, 1);
    lua_setglobal(L, "QV");

    // The modules are opened once QV is reachable as a global. The facts follow, so a fact
    // replaces a field of the same name that a module may have set.
    for (const QvLuaModule& m : qvLuaModules()) m.open(L);

    lua_getglobal(L, "QV");
    lua_getfield(L, -1, "quelvane");
    for (auto& fact : kFacts) {
        if (fact[1])
            lua_pushstring(L, fact[1]);
        else
            lua_pushlstring(L, dir.data(), dir.size());
        lua_setfield(L, -2, fact[0]);
    }
    lua_pop(L, 2);

    qv_log_open(L);
    qv_log_set_bridge(qv_log_bridge);

    StateRegistry& r = stateRegistry();
    std::lock_guard<std::mutex> lk(r.mutex);
    // The map insertion can throw, so owner gives up the state only after it; until then a failure
    // still closes the state.
    r.states[L] = this;
    ++r.live;
    _state = owner.release();
}

// The delegated constructor has completed, so a throwing runFile() runs the
// destructor, which closes the state and removes it from the registry.
QvLua::QvLua(const std::string& path) : QvLua() {
    runFile(path);
}

QvLua::~QvLua() {
    if (!_state) return;
    // A mutex held outside a protected call would otherwise stay locked for
    // good, owned by a pointer a later state may reuse.
    qv_mutex_unlock_all(_state);
    StateRegistry& r = stateRegistry();
    std::lock_guard<std::mutex> lk(r.mutex);
    // The entry goes before the state is closed, so no stale key is left to match a later state
    // allocated at the same address.
    for (auto it = r.states.begin(); it != r.states.end();) {
        if (it->first == _state)
            it = r.states.erase(it);
        else
            ++it;
    }
    lua_close(_state);
    _state = nullptr;
    --r.live;
}

QvLua& QvLua::fromState(lua_State* L) {
    StateRegistry& r = stateRegistry();
    std::lock_guard<std::mutex> lk(r.mutex);
    return *r.states.at(L);
}

size_t QvLua::liveStates() {
    StateRegistry& r = stateRegistry();
    std::lock_guard<std::mutex> lk(r.mutex);
    return r.live;
}

void QvLua::loadStatus(int status) {
    if (status == LUA_OK) return;
    // lua_tolstring() returns null for anything but a string or number, so the type is checked
    // before assigning.
    if (lua_type(_state, -1) == LUA_TSTRING || lua_type(_state, -1) == LUA_TNUMBER) {
        size_t len;
        const char* s = lua_tolstring(_state, -1, &len);
        error.assign(s, len);
    }
    const char* fallback;
    switch (status) {
        case LUA_ERRSYNTAX:
            fallback = "syntax error during precompilation";
            break;
        case LUA_ERRMEM:
            fallback = "memory allocation error";
            break;
        case LUA_ERRGCMM:
            fallback = "error while running a __gc metamethod";
            break;
        case LUA_ERRFILE:
            fallback = "File not found or not readable!";
            break;
        default:
            throw exception("Unknown error occured!", "");
    }
    // The fallback text is used only when error is empty.
    throw exception(error.empty() ? fallback : error, "");
}

void QvLua::loadFile(const std::string& path) {
    loadStatus(luaL_loadfilex(_state, path.c_str(), nullptr));
}

void QvLua::loadString(const std::string& chunk) {
    loadStatus(luaL_loadstring(_state, chunk.c_str()));
}

void QvLua::runFile(const std::string& path) {
    loadFile(path);
    // The loaded chunk is itself a function without arguments; LUA_MULTRET keeps whatever it
    // returns.
    pcall(0, LUA_MULTRET);
}

void QvLua::runString(const std::string& chunk) {
    loadString(chunk);
    pcall(0, LUA_MULTRET);
}

// Lua calls this at the point of failure, before the stack unwinds, which is why a traceback can
// still be taken. The error value is at index 1 and is the single result. Without a registered
// wrapper it is passed through untouched.
int QvLua::messageHandler(lua_State* L) {
    QvLua* lua = findWrapper(L);
    if (!lua) return 1;
    int t = lua_type(L, 1);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        size_t len;
        const char* s = lua_tolstring(L, 1, &len);
        lua->error.assign(s, len);
    } else {
        // Not a text: record what it was rather than keep an older message.
        lua->error.assign("(error object is a ");
        lua->error.append(lua_typename(L, t));
        lua->error.append(" value)");
    }
    // Scripts can replace debug or debug.traceback, so both are checked before use; without them
    // only the message is recorded.
    lua_getglobal(L, "debug");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_settop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (lua_isfunction(L, -1)) {
        // A nil message yields the bare traceback, and level 2 leaves this handler out of it.
        lua_pushnil(L);
        lua_pushinteger(L, 2);
        lua_call(L, 2, 1);
        if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
            size_t len;
            const char* s = lua_tolstring(L, -1, &len);
            lua->traceback.assign(s, len);
        }
    }
    // The error value itself goes back.
    lua_settop(L, 1);
    return 1;
}

void QvLua::pcall(int nargs, int nresults) {
    lua_State* L = _state;
    // Index of the function. With the function at 3 and two arguments, the top is 5 and base is 3;
    // the handler is inserted at 3 and the function moves to 4. Results, or the error value, then
    // start at 4, and removing the handler shifts them down to 3.
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, messageHandler);
    lua_insert(L, base);
    int status = lua_pcallk(L, nargs, nresults, base, 0, nullptr);
    lua_remove(L, base);
    // Comes before the throw so that a failed call releases its mutexes too.
    qv_mutex_unlock_all(L);
    if (status != LUA_OK) throw exception(error, traceback);
}

void QvLua::unlockMutexes() {
    qv_mutex_unlock_all(_state);
}

int QvLua::getTop() const {
    return lua_gettop(_state);
}

void QvLua::pushString(const char* s) {
    lua_pushstring(_state, s);
}
void QvLua::pushString(const std::string& s) {
    lua_pushlstring(_state, s.data(), s.size());
}
void QvLua::pushInteger(int n) {
    lua_pushinteger(_state, n);
}
void QvLua::pushNumber(double n) {
    lua_pushnumber(_state, n);
}
void QvLua::pushBoolean(bool b) {
    lua_pushboolean(_state, b);
}
void QvLua::pushNil() {
    lua_pushnil(_state);
}

// Gives an empty string for a value that is neither string nor number. lua_tolstring() turns a
// number into a string in place on the stack, so do not use this on a numeric key during a next()
// traversal.
std::string QvLua::toString(int index) {
    size_t len = 0;
    const char* s = lua_tolstring(_state, index, &len);
    return s ? std::string(s, len) : std::string();
}
// Gives 0 for a value that does not convert, as toNumber() does; use isNumber() to tell that from
// a real 0.
int64_t QvLua::toInteger(int index) {
    return lua_tointegerx(_state, index, nullptr);
}
double QvLua::toNumber(int index) {
    return lua_tonumberx(_state, index, nullptr);
}
bool QvLua::toBoolean(int index) {
    return lua_toboolean(_state, index) != 0;
}
// Follows Lua's conversion rules: a number counts as a string here, and a numeric string as a
// number in isNumber(). isBoolean(), isNil() and isFunction() test the exact type.
bool QvLua::isString(int index) {
    return lua_isstring(_state, index) != 0;
}
bool QvLua::isNumber(int index) {
    return lua_isnumber(_state, index) != 0;
}
bool QvLua::isBoolean(int index) {
    return lua_type(_state, index) == LUA_TBOOLEAN;
}
bool QvLua::isNil(int index) {
    return lua_type(_state, index) == LUA_TNIL;
}
bool QvLua::isFunction(int index) {
    return lua_type(_state, index) == LUA_TFUNCTION;
}
bool QvLua::isCFunction(int index) {
    return lua_iscfunction(_state, index) != 0;
}
bool QvLua::isUserdata(int index) {
    return lua_isuserdata(_state, index) != 0;
}
bool QvLua::isUserdataOf(const char* typeName, int index) {
    // The pushes below would shift a relative index, so it is made absolute first.
    index = lua_absindex(_state, index);
    // lua_getmetatable() pushes nothing when there is no metatable, so this return leaves the
    // stack balanced.
    if (!lua_isuserdata(_state, index) || !lua_getmetatable(_state, index)) return false;
    luaL_getmetatable(_state, typeName);
    // The raw comparison checks identity without running an __eq metamethod. An unregistered
    // typeName pushes nil and so compares unequal.
    bool same = lua_rawequal(_state, -1, -2) != 0;
    lua_pop(_state, 2);
    return same;
}

std::string QvLua::checkString(int index) {
    size_t len;
    const char* s = luaL_checklstring(_state, index, &len);
    return std::string(s, len);
}
int64_t QvLua::checkInteger(int index) {
    return luaL_checkinteger(_state, index);
}
double QvLua::checkNumber(int index) {
    return luaL_checknumber(_state, index);
}

void QvLua::getGlobal(const char* name) {
    lua_getglobal(_state, name);
}
void QvLua::setGlobal(const char* name) {
    lua_setglobal(_state, name);
}
void QvLua::newTable() {
    lua_createtable(_state, 0, 0);
}
// Expects the value on top and the key below it, and pops both; a negative index counts them as
// well.
void QvLua::setTable(int index) {
    lua_settable(_state, index);
}

void QvLua::setField(const std::string& key, const std::string& value, int index) {
    // The two pushes below move the table down by two, so -1 becomes -3 and -2 becomes -4. 0 gives
    // -3 as well, and positive indexes do not move.
    if (index == 0)
        index = -3;
    else if (index < 0)
        index -= 2;
    pushString(key);
    pushString(value);
    lua_settable(_state, index);
}

int QvLua::type(int index) {
    return lua_type(_state, index);
}
std::string QvLua::typeName(int index) {
    return lua_typename(_state, lua_type(_state, index));
}
void QvLua::pop(int n) {
    lua_pop(_state, n);
}
// Takes the previous key off the top and pushes the next key and value; at the end it returns 0
// and pushes nothing. Start with nil as the key.
int QvLua::next(int index) {
    return lua_next(_state, index);
}

std::pair<int, std::string> QvLua::callerInfo() {
    lua_Debug ar;
    // Level 0 is the running native function, level 1 its caller. "S" fills short_src and "l"
    // fills currentline.
    if (!lua_getstack(_state, 1, &ar) || !lua_getinfo(_state, "Sl", &ar)) return {0, ""};
    std::string src = ar.short_src;
    auto slash = src.rfind('/');
    if (slash != std::string::npos) src.erase(0, slash + 1);
    return {ar.currentline, src};
}

QvLua::StackGuard::StackGuard(QvLua& lua) : StackGuard(lua.getState()) {}

// Saving the exception count lets the destructor recognise an exception thrown during the guard's
// own lifetime, even when the guard is created while another is already unwinding.
QvLua::StackGuard::StackGuard(lua_State* L)
    : _L(L), _top(lua_gettop(L)), _uncaught(std::uncaught_exceptions()) {}

// With a saved top of 2, a top of 5 is cut back to 2. A top of 1 throws, because values that
// belonged to the surrounding code are gone and cannot be put back.
void QvLua::StackGuard::restore() {
    int top = lua_gettop(_L);
    if (top > _top)
        lua_settop(_L, _top);
    else if (top < _top)
        throw std::runtime_error("Lua stack top lower then expected. stack possibly compromised!");
}

// Destructors are noexcept by default, so noexcept(false) is needed for restore() to throw. During
// unwinding a second exception would end the process, so there extra values are dropped and a
// stack that is too low is passed over.
QvLua::StackGuard::~StackGuard() noexcept(false) {
    if (std::uncaught_exceptions() > _uncaught) {
        if (lua_gettop(_L) > _top) lua_settop(_L, _top);
        return;
    }
    restore();
}
