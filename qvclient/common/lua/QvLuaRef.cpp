// QvLua::Ref and the Lua command handler.
#include "common/lua/QvLua.h"

#include "Util/Log.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>

using json = nlohmann::json;

// Works on a copy, so the Ref it is called on keeps its path and can serve as the base of several
// longer ones.
QvLua::Ref QvLua::Ref::with(Key key) const {
    Ref r(*this);
    r._keys.push_back(std::move(key));
    return r;
}

namespace {

// Lookups run in protected mode: an __index metamethod that raises (a
// strict-globals script, say) must not take the process down.
int getGlobalStep(lua_State* L) {
    // Runs as the function called by lua_pcall, with the name as its argument at index 1. A Lua
    // error leaves by longjmp, so no C++ object may live in these steps.
    lua_getglobal(L, lua_tostring(L, 1));
    return 1;
}

int getTableStep(lua_State* L) {
    // The table is at index 1 and the key on top; lua_gettable replaces the key with the value,
    // running __index if there is one.
    lua_gettable(L, 1);
    return 1;
}

// After a failed step: the error text, with the stack set back to top.
std::string stepError(lua_State* L, int top) {
    size_t len = 0;
    const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    std::string msg = s ? std::string(s, len) : std::string("error while resolving a Lua path");
    lua_settop(L, top);
    return msg;
}

}  // namespace

// Resolves the path from the global downwards, leaving out the last drop keys. On success the
// intermediate tables remain below the value, so callers in need of a balanced stack hold a
// StackGuard; on failure the top is reset before the exception leaves.
void QvLua::Ref::push(size_t drop) const {
    lua_State* L = _lua->getState();
    int top = lua_gettop(L);
    // The comparison keeps the unsigned subtraction from wrapping: with 3 keys, drop 1 applies 2,
    // and drop 5 applies none and yields the global itself.
    size_t apply = drop >= _keys.size() ? 0 : _keys.size() - drop;
    if (!lua_checkstack(L, static_cast<int>(apply) + 4)) throw exception("Lua stack exhausted", "");
    lua_pushcfunction(L, getGlobalStep);
    lua_pushstring(L, _name.c_str());
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw exception(stepError(L, top), "");
    std::string path = _name;
    for (size_t i = 0; i < apply; ++i) {
        // path names the part resolved so far: if cfg.a is a number, looking up cfg.a.b reports
        // 'cfg.a'. A missing last key is no error and gives nil.
        if (!lua_istable(L, -1)) {
            lua_settop(L, top);
            char msg[1024];
            snprintf(msg, sizeof msg, "'%s' is not indexable", path.c_str());
            throw exception(msg, "");
        }
        lua_pushcfunction(L, getTableStep);
        lua_pushvalue(L, -2);
        const Key& k = _keys[i];
        path += '.';
        if (auto s = std::get_if<std::string>(&k)) {
            lua_pushlstring(L, s->data(), s->size());
            path += *s;
        } else if (auto d = std::get_if<double>(&k)) {
            lua_pushnumber(L, *d);
            char buf[64];
            snprintf(buf, sizeof buf, "%f", *d);
            path += buf;
        } else {
            int n = std::get<int>(k);
            lua_pushinteger(L, n);
            path += std::to_string(n);
        }
        // The table stays below its value.
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) throw exception(stepError(L, top), "");
    }
}

// lua_tolstring converts a number in place, but only in the stack copy, so the script's variable
// stays a number.
std::string QvLua::Ref::asString() const {
    StackGuard guard(*_lua);
    push();
    lua_State* L = _lua->getState();
    int t = lua_type(L, -1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER)
        throw std::runtime_error(std::string("Value ") + lua_typename(L, t) + " not convertible to string");
    size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    if (!s) throw exception("Conversion to string failed!", "");
    return std::string(s, len);
}

json QvLua::Ref::asJson() const {
    StackGuard guard(*_lua);
    push();
    lua_State* L = _lua->getState();
    int t = lua_type(L, -1);
    // Checked here because toJson would silently turn a function or userdata into null.
    if (t != LUA_TNIL && t != LUA_TBOOLEAN && t != LUA_TNUMBER && t != LUA_TSTRING && t != LUA_TTABLE)
        throw std::runtime_error(std::string("Value ") + lua_typename(L, t) + " not convertible to json");
    return QvLua::toJson(L, lua_gettop(L));
}

json QvLua::Ref::results(int base) const {
    lua_State* L = _lua->getState();
    json r = json::array();
    for (int i = base; i <= lua_gettop(L); ++i) r.push_back(QvLua::toJson(L, i));
    return r;
}

json QvLua::Ref::callFirst() const {
    StackGuard guard(*_lua);
    push();
    int base = _lua->getTop();
    _lua->pcall(0, LUA_MULTRET);
    // The call replaces the function at base with its results, so base is the first of them. If
    // there are none, base lies above the top and the answer is null.
    return QvLua::toJson(_lua->getState(), base);
}

json QvLua::Ref::call() const {
    StackGuard guard(*_lua);
    push();
    int base = _lua->getTop();
    _lua->pcall(0, LUA_MULTRET);
    return results(base);
}

json QvLua::Ref::call(const json& arg) const {
    StackGuard guard(*_lua);
    push();
    // Taken before the argument is pushed, because the call consumes function and argument and its
    // results start at the function's place.
    int base = _lua->getTop();
    int nargs = _lua->pushJson(arg);
    _lua->pcall(nargs, LUA_MULTRET);
    return results(base);
}

// The called function returns a boolean status first and, on failure, optionally a message string
// second. Only QvLua::exception is turned into a reply; other exceptions pass to the caller.
bool luaResultConvention(json& reply, const std::string& logName, const std::function<json()>& call,
                         json* resultsOut) {
    json local;
    json& results = resultsOut ? *resultsOut : local;
    // Cleared first, so that after a failed call the caller finds an empty array and not earlier
    // contents.
    results = json::array();
    try {
        results = call();
    } catch (const QvLua::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, logName + " Lua ERROR: " + e.what());
        if (!e.traceback.empty())
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, logName + " LUA Stacktrace: " + e.traceback);
        reply["status"] = false;
        reply["msg"] = e.what();
        return false;
    }
    // With no result, or a first one that is not boolean, the JSON library throws here, before
    // reply is changed.
    bool status = results.at(0).get<bool>();
    reply["status"] = status;
    if (status) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, logName + " OK");
        return true;
    }
    if (results.size() > 1 && results[1].is_string()) {
        const std::string& msg = results[1].get_ref<const std::string&>();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, logName + " ERROR: " + msg);
        reply["msg"] = msg;
    } else {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, logName + " ERROR");
    }
    return false;
}

// arg keeps the payload alive for the whole call, while the caller's variable is already null when
// the function runs.
bool callLuaHandler(json& reply, const std::string& logName, const QvLua::Ref& function, json&& payload) {
    json arg = std::move(payload);
    payload = nullptr;
    return luaResultConvention(reply, logName, [&] { return function.call(arg); });
}
