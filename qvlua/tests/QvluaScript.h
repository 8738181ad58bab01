#pragma once

#include "support/TestSupport.h"

#include <string>
#include <vector>

namespace qvtest {

// Runs `script` (Lua source, written to a file in dir) with qvlua and the
// given arguments. The environment is exactly `env` ("NAME=value" entries)
// plus QV_LUA_PATH=<dir> unless env names it.
inline CommandResult runQvlua(const TempDir& dir, const std::string& script,
                              const std::vector<std::string>& args = {},
                              const std::vector<std::string>& env = {}, const std::string& input = "") {
    std::string path = dir.write("script.lua", script);
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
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

}  // namespace qvtest
