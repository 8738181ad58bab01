// The agent's main Lua script run by qvlua as the agent loads it: every
// function and value the agent core, the host facts and the diagnostics call
// exists and answers in the shape they read.

#include "QvluaScript.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Loads the main Lua script in a temporary setup and checks the shape of what it offers, not the
// values, since these depend on the machine. The Lua part collects the name of each failed check
// in bad and writes "ok" or that list; the C++ part compares the text and looks at the file left
// behind. A detect() that returns nil passes, so no service has to be installed. sysconfdir must
// be set before dofile, so that the main script already finds the temporary directory when it
// loads.
const char* const kMainScriptContract = R"lua(
QV.quelvane.sysconfdir = arg[1]
dofile(arg[2])
local bad = {}
local function check(ok, what) if not ok then bad[#bad + 1] = what end end
local function isString(v) return type(v) == "string" end

for _, f in ipairs({"name", "codename", "family", "version", "description"}) do
    check(isString(QV.distribution[f]), "distribution." .. f)
end
for _, kind in ipairs({"web", "dns", "smtp", "popimap", "db", "ftp"}) do
    local found = QV[kind].detect()
    check(found == nil or type(found) == "table", kind)
    for name, e in pairs(found or {}) do
        local where = kind .. "." .. tostring(name)
        check(type(e) == "table" and isString(e.type) and isString(e.binversion) and isString(e.pkgversion)
              and (e.config ~= nil or e.configfile ~= nil), where)
        if kind == "smtp" then check(type(e.dane) == "boolean", where .. ".dane") end
        if kind == "dns" then check(type(e.features) == "number", where .. ".features") end
        if kind == "web" and e.modules ~= nil then
            for _, m in ipairs(e.modules) do check(isString(m), where .. ".modules") end
        end
    end
end
local php = QV.web.getPHP()
check(type(php) == "table", "getPHP")
for i, e in ipairs(php) do
    check(isString(e.version) and isString(e.code) and isString(e.bin) and type(e.prio) == "number"
          and type(e.api) == "number", "php." .. i)
end
check(type(QVS.web.phpVersions) == "table" and #QVS.web.phpVersions == #php, "QVS.web.phpVersions")
check(QV.web.PHPCLI == nil or isString(QV.web.PHPCLI), "PHPCLI")
for _, name in ipairs({"spamassassin", "dkim"}) do
    local r = QV[name].detect()
    check(r == nil or (isString(r.pkgversion) and type(r.configured) == "boolean"), name)
end
QV.backup.detect()
check(type(QV.quelvane.getSysconfig()) == "table", "getSysconfig")
check(type(QV.quelvane.getSysconfig("sysconfig.web")) == "table", "getSysconfig web")
check(QV.quelvane.updateSysconfig() == true, "updateSysconfig")
io.write(#bad == 0 and "ok" or table.concat(bad, " "))
)lua";

TEST(QvluaMainScriptTest, MainScriptKeepsItsContract) {
    qvtest::TempDir dir;
    std::string lua = qvtest::sourceDir() + "/lua";
    // The script gets the temporary directory as arg[1] and the main script as arg[2]. QV_LUA_PATH
    // points to the same source directory and is one of the names qvluaRun passes to cleanEnv.
    auto r = qvtest::runLuaResult(dir, kMainScriptContract, {dir.path(), lua + "/quelvane.lua"},
                                  {"QV_LUA_PATH=" + lua, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // On failure the output lists the checks that did not hold, such as "web.phpVersions" or
    // "getPHP".
    EXPECT_EQ(r.out, "ok") << r.err;
    // updateSysconfig returning true is not enough: the file must be in the temporary directory
    // and contain the distribution entry.
    EXPECT_NE(qvtest::readFile(dir.file("sysconfig")).find("distribution = "), std::string::npos);
}

}  // namespace
