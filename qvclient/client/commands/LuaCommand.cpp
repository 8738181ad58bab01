/*
 * Calls a stored Lua function with C++ arguments and turns its return values into a JSON array.
 * callLuaCommand gives luaResultConvention a callable that does the call, together with the reply
 * and the optional results pointer. Everything passes over the stack of the function's own Lua
 * state, so the function must be pushed before its arguments.
 */
#include "client/commands/LuaCommand.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Log.h"
#include "client/link/ServerLink.h"
#include "common/lua/QvClientJobQueueWorker.h"

#include <lua.hpp>

#include <stdexcept>

using json = nlohmann::json;

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas given to it.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

int LuaArg::push(lua_State* L) const {
    return std::visit(Overload{
                          [L](const Bytes& b) {
                              // The explicit length keeps zero bytes inside the value.
                              lua_pushlstring(L, b.value.data(), b.value.size());
                              return 1;
                          },
                          [L](const CString& s) {
                              // Copies up to the first zero byte; a null pointer becomes nil.
                              lua_pushstring(L, s.value);
                              return 1;
                          },
                          [L](const Json& j) { return QvLua::pushJson(L, j.value); },
                          [L](bool b) {
                              lua_pushboolean(L, b ? 1 : 0);
                              return 1;
                          },
                          [L](const Nil&) {
                              lua_pushnil(L);
                              return 1;
                          },
                      },
                      _value);
}

namespace {
json runLuaCommand(QvLua& lua, const QvLua::Ref& function, const LuaArgs& args) {
    lua_State* L = lua.getState();
    QvLua::StackGuard guard(lua);
    function.push();
    // The function's own slot: pcall replaces function and arguments with the results, so the
    // first result lands here. With base 3, two results sit at 3 and 4; with none the top is 2 and
    // the array stays empty.
    int base = lua.getTop();
    int nargs = 0;
    for (const LuaArg& arg : args) {
        luaL_checkstack(L, 2, "too many arguments");
        nargs += arg.push(L);
    }
    lua.pcall(nargs, LUA_MULTRET);
    json results = json::array();
    for (int i = base; i <= lua_gettop(L); ++i) results.push_back(QvLua::toJson(L, i));
    return results;
}
}  // namespace

bool callLuaCommand(json& reply, const std::string& callName, const QvLua::Ref& function, const LuaArgs& args,
                    json* results) {
    return luaResultConvention(
        reply, callName, [&] { return runLuaCommand(function.lua(), function, args); }, results);
}
