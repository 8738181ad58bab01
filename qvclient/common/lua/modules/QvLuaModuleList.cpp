#include "common/lua/QvLuaModuleList.h"

#include "common/lua/QvNamedMutex.h"
#include "common/lua/QvTimeout.h"
#include "common/lua/QvsTable.h"
#include "common/lua/modules/QvBits.h"
#include "common/lua/modules/QvCrypt.h"
#include "common/lua/modules/QvExec.h"
#include "common/lua/modules/QvExpect.h"
#include "common/lua/modules/QvFs.h"
#include "common/lua/modules/QvOsIo.h"
#include "common/lua/modules/QvPopen.h"
#include "common/lua/modules/QvSys.h"
#include "common/lua/modules/QvUtil.h"

const std::vector<QvLuaModule>& qvLuaModules() {
    // Scripts rely on this order only through what each registration
    // creates; modules are added at their place in it:
    //   QV.exec, then the "QV.expect" metatable and QV.expect, then QVS,
    //   then the "QV.popen" metatable and QV.popen, then QV.bits, QV.crypt,
    //   QV.fs, QV.mutex, QV.sys, QV.timeout, QV.util, then the agent's own
    //   os.execute, io.popen, io.open and io.lines in place of Lua's.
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
        {"os/io", qv_os_io_open},
    };
    // clang-format on
    return modules;
}
