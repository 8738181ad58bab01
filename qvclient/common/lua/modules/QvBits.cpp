/*
 * Gives Lua four bitwise functions on 32-bit values. Each checks its operands with haveOperands(),
 * cuts them to 32 bits with operand() and returns the outcome through result().
 */
#include "common/lua/modules/QvBits.h"

#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>

namespace {

// The operand cut to 32 bits; numbers beyond the 64-bit range are reduced
// first so the conversion stays defined.
uint32_t operand(lua_State* L, int index) {
    double d = luaL_checknumber(L, index);
    if (!std::isfinite(d)) return 0;
    // The divisor is 2^32, so the remainder keeps the low 32 bits.
    if (std::fabs(d) >= 9.0e18) d = std::fmod(d, 4294967296.0);
    // Going through int64_t drops the fraction and lets negatives wrap: -1.5 becomes -1, then
    // 0xffffffff.
    return uint32_t(int64_t(d));
}

// Missing operands raise the argument error, nil ones give nil.
bool haveOperands(lua_State* L, int count) {
    bool nil = false;
    for (int i = 1; i <= count; ++i) {
        // The argument is known to be absent, so this call raises the error and does not return.
        if (lua_type(L, i) == LUA_TNONE) luaL_checknumber(L, i);
        if (lua_type(L, i) == LUA_TNIL) nil = true;
    }
    return !nil;
}

// Bit 31 becomes the sign: bnot(0) yields 0xffffffff and returns -1.
int result(lua_State* L, uint32_t v) {
    lua_pushinteger(L, lua_Integer(int32_t(v)));
    return 1;
}

int nilResult(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

int band(lua_State* L) {
    if (!haveOperands(L, 2)) return nilResult(L);
    return result(L, operand(L, 1) & operand(L, 2));
}

int bor(lua_State* L) {
    if (!haveOperands(L, 2)) return nilResult(L);
    return result(L, operand(L, 1) | operand(L, 2));
}

int bxor(lua_State* L) {
    if (!haveOperands(L, 2)) return nilResult(L);
    return result(L, operand(L, 1) ^ operand(L, 2));
}

int bnot(lua_State* L) {
    if (!haveOperands(L, 1)) return nilResult(L);
    return result(L, ~operand(L, 1));
}

}  // namespace

void qv_bits_open(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"band", band}, {"bor", bor}, {"bxor", bxor}, {"bnot", bnot}, {nullptr, nullptr},
    };
    qvLuaOpenLib(L, "QV.bits", functions);
}
