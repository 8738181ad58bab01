#pragma once

#include "support/TestSupport.h"

#include <string>
#include <vector>

namespace qvtest {

// Runs `script` (Lua source, written to a file in dir) with qvlua and the
// given arguments, ended after two minutes. The environment is exactly `env` ("NAME=value" entries)
// plus QV_LUA_PATH=<dir> unless env names it.
inline CommandResult runQvlua(const TempDir& dir, const std::string& script,
                              const std::vector<std::string>& args = {},
                              const std::vector<std::string>& env = {}, const std::string& input = "") {
    std::string path = dir.write("script.lua", script);
    // A hanging script fails the test instead of stopping the suite.
    std::vector<std::string> argv{"/usr/bin/timeout", "120", "/usr/bin/env", "-i"};
    bool luaPath = false;
    for (const auto& e : env) {
        argv.push_back(e);
        if (e.rfind("QV_LUA_PATH=", 0) == 0) luaPath = true;
    }
    if (!luaPath) argv.push_back("QV_LUA_PATH=" + dir.path());
    argv.push_back(QV_QVLUA);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

// runQvlua, with io.write of the script going to a file whose content
// becomes `out`: qvlua's console log shares the real standard output.
inline CommandResult runLuaResult(const TempDir& dir, const std::string& script,
                                  const std::vector<std::string>& args = {},
                                  const std::vector<std::string>& env = {}) {
    std::string result = dir.file("result.out");
    std::string prelude = "do local f = assert(io.open('" + result +
                          "', 'w')) io.write = function(...) f:write(...) f:flush() end end ";
    CommandResult r = runQvlua(dir, prelude + script, args, env);
    r.out = readFile(result);
    return r;
}

// A Lua prelude defining show(...), which prints every result of a call as
// "[type:value]".
inline const char* kShowResults =
    "local function show(...) local n = select('#', ...) local t = {} "
    "for i = 1, n do local v = select(i, ...) t[#t + 1] = '[' .. type(v) .. ':' .. tostring(v) .. ']' end "
    "io.write(table.concat(t), '\\n') end\n";

}  // namespace qvtest
