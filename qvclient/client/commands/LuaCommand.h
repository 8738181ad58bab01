#pragma once

#include "client/link/CommandReply.h"
#include "common/lua/QvClientJobQueueWorker.h"
#include "common/lua/QvLua.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QvcpRequest;

// One argument of a Lua command call. A std::string is pushed with its exact
// bytes (embedded NUL included), a const char* up to its terminating zero, a
// JSON value by QvLua::pushJson (null as nil, object/array as a new table), a
// bool as a boolean, nullptr as nil.
class LuaArg {
public:
    struct Bytes {
        std::string value;
    };
    struct CString {
        const char* value;
    };
    struct Json {
        nlohmann::json value;
    };
    struct Nil {};
    using Value = std::variant<Bytes, CString, Json, bool, Nil>;

    LuaArg(const std::string& s) : _value(Bytes{s}) {}
    LuaArg(std::string&& s) : _value(Bytes{std::move(s)}) {}
    LuaArg(const char* s) : _value(s ? Value(CString{s}) : Value(Nil{})) {}
    LuaArg(const nlohmann::json& j) : _value(Json{j}) {}
    LuaArg(nlohmann::json&& j) : _value(Json{std::move(j)}) {}
    LuaArg(bool b) : _value(b) {}
    LuaArg(std::nullptr_t) : _value(Nil{}) {}

    // Pushes exactly one value, or none for a discarded JSON value; returns
    // how many it pushed.
    int push(lua_State* L) const;

    const Value& value() const { return _value; }

private:
    Value _value;
};

using LuaArgs = std::vector<LuaArg>;

// Calls `function` with `args` on its own state and applies the command
// result convention: reply["status"] from the boolean first result,
// reply["msg"] from a message string after false or from a Lua error; logs
// "<callName> OK", " ERROR: <msg>", " ERROR", " Lua ERROR: <msg>" and
// " LUA Stacktrace: <tb>". Returns the status (false after a Lua error).
// The function is resolved anew on every call. Only QvLua::exception is
// caught: no result (json out_of_range 401) or a non-boolean first result
// (json type_error 302) leaves the call, for the QVCP error path.
// `results`, when given, receives every result as a JSON array (empty after
// a Lua error). Call on the thread that owns the function's QvLua.
bool callLuaCommand(nlohmann::json& reply, const std::string& callName, const QvLua::Ref& function,
                    const LuaArgs& args, nlohmann::json* results = nullptr);
