// Lua <-> JSON conversion of QvLua.
#include "common/lua/QvLua.h"

#include "Socket/Qvcp/Qvcp.h"
#include "common/lua/QvsTable.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

using json = nlohmann::json;

// Payloads and Lua values share one nesting bound.
static_assert(QvLua::kMaxDepth == Qvcp::MAX_JSON_DEPTH);

namespace {

// Each open table keeps its place on the Lua stack while its members are converted, so every
// nested level reserves its own room before it pushes. lua_checkstack reports failure by its
// result, which becomes a C++ exception here.
void needStack(lua_State* L, int n) {
    if (!lua_checkstack(L, n)) throw std::runtime_error("Lua stack exhausted while converting JSON");
}

int push(lua_State* L, const json& v, int depth);

int pushObject(lua_State* L, const json& object, int depth) {
    if (depth > QvLua::kMaxDepth) throw std::runtime_error("JSON value nested too deeply for Lua");
    needStack(L, 4);
    lua_createtable(L, 0, 0);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        lua_pushlstring(L, key.data(), key.size());
        if (push(L, it.value(), depth + 1) == 0) {
            // push added nothing, so only the key lies above the table and has to go before the
            // next member.
            lua_pop(L, 1);
            continue;
        }
        lua_rawset(L, -3);  // a null member stores nil: no entry
    }
    return 1;
}

int pushArray(lua_State* L, const json& array, int depth) {
    if (depth > QvLua::kMaxDepth) throw std::runtime_error("JSON value nested too deeply for Lua");
    needStack(L, 4);
    lua_createtable(L, 0, 0);
    int i = 1;
    for (const json& e : array) {
        if (push(L, e, depth + 1)) lua_rawseti(L, -2, i);  // a null element leaves a hole
        // Advances for a skipped element too, so the others keep their places: [1, null, 3] fills
        // indexes 1 and 3.
        ++i;
    }
    return 1;
}

// Returns how many values it pushed, 1 or 0; after 0 the stack is unchanged and there is no value
// to store. depth counts the containers around v, and scalars ignore it.
int push(lua_State* L, const json& v, int depth) {
    switch (v.type()) {
        case json::value_t::null:
            lua_pushnil(L);
            return 1;
        case json::value_t::object:
            return pushObject(L, v, depth);
        case json::value_t::array:
            return pushArray(L, v, depth);
        case json::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            lua_pushlstring(L, s.data(), s.size());
            return 1;
        }
        case json::value_t::boolean:
            lua_pushboolean(L, v.get<bool>());
            return 1;
        case json::value_t::number_float:
            lua_pushnumber(L, v.get<double>());
            return 1;
        // Lua 5.2 numbers are doubles: exact up to 2^53, never wrapped.
        case json::value_t::number_integer:
            lua_pushnumber(L, static_cast<lua_Number>(v.get<int64_t>()));
            return 1;
        case json::value_t::number_unsigned:
            // Above 2^53 the nearest double is stored: 9007199254740993 arrives in Lua as
            // 9007199254740992.
            lua_pushnumber(L, static_cast<lua_Number>(v.get<uint64_t>()));
            return 1;
        case json::value_t::binary:
            QvLua::throwNotImplemented();
        case json::value_t::discarded:
            return 0;
    }
    return 0;
}

json numberToJson(lua_Number d) {
    // A whole number inside the signed 64-bit range is an integer.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return json(static_cast<int64_t>(d));
    return json(d);
}

// Table members of other types, such as functions, are left out by table(), whereas value() gives
// null for them.
bool convertible(int type) {
    return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING ||
           type == LUA_TTABLE;
}

using Path = std::vector<const void*>;

json table(lua_State* L, int index, Path& path);

json value(lua_State* L, int index, Path& path) {
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN:
            return json(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER:
            return numberToJson(lua_tonumber(L, index));
        case LUA_TSTRING: {
            size_t len;
            const char* s = lua_tolstring(L, index, &len);
            return json(std::string(s, len));
        }
        case LUA_TTABLE:
            return table(L, index, path);
        default:
            return json();
    }
}

// Works in two passes: the first looks only at the keys to choose between array and object, the
// second converts the values. index must count from the bottom of the stack, since the pushes in
// here would shift one that is relative to the top. path holds the tables now being converted,
// outermost first, and serves both the cycle test and the depth test.
json table(lua_State* L, int index, Path& path) {
    const void* self = lua_topointer(L, index);
    if (std::find(path.begin(), path.end(), self) != path.end())
        throw std::runtime_error("Lua table contains itself: cannot convert it to JSON");
    if (path.size() >= static_cast<size_t>(QvLua::kMaxDepth))
        throw std::runtime_error("Lua table nested too deeply to convert to JSON");
    needStack(L, 4);
    QvLua::StackGuard guard(L);
    path.push_back(self);
    // Only a table with a metatable can be a shared-table proxy.
    bool maybeShared = lua_getmetatable(L, index) != 0;
    if (maybeShared) lua_pop(L, 1);
    auto nextPair = [&] { return maybeShared ? qvs_next(L, index) : lua_next(L, index); };

    // Keys exactly 1..n make an array; the empty table is one too.
    bool object = false;
    size_t count = 0;
    double largest = 0;
    lua_pushnil(L);
    while (nextPair()) {
        lua_Number k = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
        if (lua_type(L, -2) != LUA_TNUMBER || std::trunc(k) != k || k < 1) {
            lua_pop(L, 2);
            object = true;
            break;
        }
        ++count;
        largest = std::max(largest, k);
        lua_pop(L, 1);
    }
    guard.restore();

    json result;
    // Table keys are distinct, so count reaches largest only without gaps. Keys 1, 2, 3 give 3 >=
    // 3, an array; keys 1, 2, 4 give 3 >= 4, which is false and leads to the object branch.
    if (!object && static_cast<double>(count) >= largest) {
        // Placed by key, so the order does not depend on the traversal.
        std::vector<std::optional<json>> slots(count);
        lua_pushnil(L);
        while (nextPair()) {
            int top = lua_gettop(L);
            size_t k = lua_type(L, -2) == LUA_TNUMBER ? static_cast<size_t>(lua_tonumber(L, -2)) : 0;
            // Another thread may add to a shared table between the passes.
            if (k >= 1 && k <= count && convertible(lua_type(L, top))) slots[k - 1] = value(L, top, path);
            lua_pop(L, 1);
        }
        result = json::array();
        result.get_ref<json::array_t&>().reserve(count);
        // Empty slots are closed up: a list of 1, a function and 3 becomes [1, 3].
        for (auto& s : slots)
            if (s) result.push_back(std::move(*s));
    } else {
        result = json::object();
        lua_pushnil(L);
        while (nextPair()) {
            int top = lua_gettop(L);
            if (convertible(lua_type(L, top))) {
                json v = value(L, top, path);
                // The type is tested first because lua_tolstring would turn a numeric key into a
                // string in place, which confuses the next traversal step.
                if (lua_type(L, top - 1) == LUA_TSTRING) {
                    size_t len;
                    const char* s = lua_tolstring(L, top - 1, &len);
                    result[std::string(s, len)] = std::move(v);
                } else {
                    // An object takes no numeric index: the JSON library's
                    // type error 305 reports the mixed table.
                    lua_Number k = lua_type(L, top - 1) == LUA_TNUMBER ? lua_tonumber(L, top - 1) : 0;
                    result[static_cast<json::size_type>(k > 0 ? k : 0)] = std::move(v);
                }
            }
            lua_pop(L, 1);
        }
    }
    // Only open ancestors count as a cycle; without this a table referenced by two siblings would
    // be refused.
    path.pop_back();
    guard.restore();
    return result;
}

}  // namespace

void QvLua::throwNotImplemented() {
    throw std::runtime_error("not yet implemented!");
}

// If a nested value throws, the tables built so far stay on the stack, so a caller that catches
// the exception must reset the top itself.
int QvLua::pushJson(lua_State* L, const json& value) {
    needStack(L, 2);
    return push(L, value, 0);
}

int QvLua::pushJsonObject(lua_State* L, const json& object) {
    return pushObject(L, object, 0);
}

int QvLua::pushJsonArray(lua_State* L, const json& array) {
    return pushArray(L, array, 0);
}

json QvLua::toJson(lua_State* L, int index) {
    Path path;
    return value(L, index, path);
}

// Skips the type switch of value(), so the caller has to make sure that a table lies at index.
json QvLua::tableToJson(lua_State* L, int index) {
    Path path;
    return table(L, index, path);
}

int QvLua::pushJson(const json& value) {
    return pushJson(_state, value);
}

json QvLua::toJson(int index) {
    return toJson(_state, index);
}
