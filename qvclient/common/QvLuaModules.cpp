#include "common/QvLuaModules.h"

#include "common/QvBits.h"
#include "common/QvCrypt.h"
#include "common/QvExec.h"
#include "common/QvExpect.h"
#include "common/QvFs.h"
#include "common/QvNamedMutex.h"
#include "common/QvPopen.h"
#include "common/QvSys.h"
#include "common/QvTimeout.h"
#include "common/QvUtil.h"
#include "common/QvsTable.h"

#include <lua.hpp>

const std::vector<QvLuaModule>& qvLuaModules() {
    // Scripts rely on this order only through what each registration
    // creates; modules are added at their place in it:
    //   QV.exec, then the "QV.expect" metatable and QV.expect, then QVS,
    //   then the "QV.popen" metatable and QV.popen, then QV.bits, QV.crypt,
    //   QV.fs, QV.mutex, QV.sys, QV.timeout, QV.util.
    // One registration a line, so that modules are added without touching
    // their neighbours.
    // clang-format off
    static const std::vector<QvLuaModule> modules = {
        {"QV.exec", qv_exec_open},
        {"QV.expect", qv_expect_open},
        {"QVS", qvs_open},
        {"QV.popen", qv_popen_open},
        {"QV.bits", qv_bits_open},
        {"QV.crypt", qv_crypt_open},
        {"QV.fs", qv_fs_open},
        {"QV.mutex", qv_mutex_open},
        {"QV.sys", qv_sys_open},
        {"QV.timeout", qv_timeout_open},
        {"QV.util", qv_util_open},
    };
    // clang-format on
    return modules;
}

void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions) {
    luaL_openlib(L, name, functions, 0);
    lua_pop(L, 1);
}
