// Reads arbitrary bytes as an INI file through QV.fs.parse_ini and checks
// the trimming rules on every pair it returns.
#include "FuzzFile.h"

#include "common/lua/QvLua.h"
#include "common/lua/QvLuaLog.h"

#include <lua.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Passes the input's path to the Lua function and walks the table it returns, aborting when a key
// or value breaks a trimming rule. One Lua state, made on first use, serves all inputs, so each
// run has to leave its stack as it found it.
QvLua& state() {
    static QvLua* lua = [] {
        auto* l = new QvLua();
        // The missing-'=' lines would flood the output.
        qv_log_set_bridge([](int, const char*) {});
        return l;
    }();
    return *lua;
}

bool blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file("fuzz_parseini", data, size);
    if (file.path().empty()) abort();
    lua_State* L = state().getState();
    int top = lua_gettop(L);
    lua_getglobal(L, "QV");
    lua_getfield(L, -1, "fs");
    lua_getfield(L, -1, "parse_ini");
    lua_pushstring(L, file.path().c_str());
    if (lua_pcall(L, 1, 2, 0) != LUA_OK) abort();
    // Two results were asked for: the table or nil lies at -2, and an error text at -1 has to
    // accompany a nil.
    if (lua_istable(L, -2)) {
        lua_pushnil(L);
        // The key on top moves the table from -2 to -3.
        while (lua_next(L, -3)) {
            size_t klen, vlen;
            const char* k = lua_tolstring(L, -2, &klen);
            const char* v = lua_tolstring(L, -1, &vlen);
            if (!k || !v) abort();
            if (klen > 0 && (blank(k[0]) || blank(k[klen - 1]) || k[0] == ';')) abort();
            if (vlen > 0 && (blank(v[0]) || blank(v[vlen - 1]))) abort();
            if (memchr(k, '\n', klen) || memchr(v, '\n', vlen)) abort();
            // Drops only the value, since lua_next needs the key to go on.
            lua_pop(L, 1);
        }
    } else if (!lua_isnil(L, -2) || !lua_isstring(L, -1)) {
        abort();
    }
    lua_settop(L, top);
    return 0;
}
