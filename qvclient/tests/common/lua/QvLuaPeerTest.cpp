// Plain Lua behaves in a QvLua as in Debian's lua5.2 interpreter.
#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <sstream>

namespace {

class QvLuaPeerTest : public qvtest::LuaTest {
protected:
    void SetUp() override { QV_REQUIRE_PROGRAM("lua5.2"); }

    // The text of what the script returns, in the interpreter.
    std::string peer(const std::string& script) {
        // tostring keeps only the script's first result, and io.write adds no newline, so the
        // output can be compared byte for byte with what ours() returns.
        std::string driver = dir.write("driver.lua", "io.write(tostring(dofile(...)))");
        auto r = qvtest::run({"lua5.2", driver, script});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    // A new state for each script matches the new interpreter process in peer(): globals or
    // metatables changed by one script cannot affect the next.
    std::string ours(const std::string& script) {
        QvLua lua;
        lua.runFile(script);
        return lua.toString(-1);
    }
    qvtest::TempDir dir;
};

// Each returns a string that sums up what it exercised.
const char* const kScripts[] = {
    // numbers and their text
    "return table.concat({tostring(2^53), tostring(1/3), tostring(10/2), tostring(-0.0), tostring(1e300 * "
    "10),"
    " string.format('%5.2f|%d|%x', math.pi, 42, 255), tostring(math.floor(-3.5)), tostring(7 % -3),"
    " tostring(2^63), tostring(0.1 + 0.2)}, ' ')",
    // strings with NUL bytes, patterns, byte-level functions
    "local s = 'a\\0b' local out = {#s, s:byte(2), ('x'):rep(3, ','), select('#', ('a,b,,c'):gsub(',', ';'))}"
    " for w in ('one two  three'):gmatch('%a+') do out[#out + 1] = w end"
    " out[#out + 1] = ('%q'):format('q\\n\\0') return table.concat(out, '|')",
    // the 5.1 compatibility functions and bit32
    "return table.concat({type(unpack), type(loadstring), type(table.unpack), type(module),"
    " tostring(bit32.band(0xff, 0x0f)), tostring(bit32.lshift(1, 31)), tostring(math.log10(1000))}, ' ')",
    // errors as values, levels and messages
    "local r = {} local ok, e = pcall(error, {code = 7}) r[#r + 1] = tostring(ok) .. e.code"
    " ok, e = pcall(error, 'plain', 0) r[#r + 1] = e"
    " ok, e = pcall(function() local t = nil return t.x end) r[#r + 1] = e"
    " ok, e = pcall(function() return 1 + {} end) r[#r + 1] = e"
    " ok, e = pcall(string.rep) r[#r + 1] = e"
    " return table.concat(r, '\\n')",
    // metatables, pairs/len metamethods, goto, coroutines, varargs
    "local t = setmetatable({}, {__index = function(_, k) return k .. '!' end, __len = function() return 9 "
    "end,"
    " __pairs = function(t) return function(_, k) if not k then return 1, 'one' end end, t, nil end})"
    " local r = {t.x, #t} for k, v in pairs(t) do r[#r + 1] = k .. v end"
    " for i = 1, 3 do if i == 2 then goto done end r[#r + 1] = i end ::done::"
    " local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)"
    " r[#r + 1] = co(1) r[#r + 1] = co(5)"
    " r[#r + 1] = select('#', (function(...) return ... end)(nil, nil))"
    " return table.concat(r, ' ')",
    // sorting and table functions
    "local t = {5, 2, 9, 1} table.sort(t, function(a, b) return a > b end) table.insert(t, 2, 7)"
    " table.remove(t) return table.concat(t, ',') .. ' ' .. #{1, 2, 3}",
};

TEST_F(QvLuaPeerTest, ScriptsReturnWhatTheInterpreterReturns) {
    int i = 0;
    for (const char* body : kScripts) {
        // Both sides run the same file, so the file name and line number that Lua puts into error
        // messages agree as well.
        std::string script = dir.write("s" + std::to_string(i++) + ".lua", std::string(body) + "\n");
        EXPECT_EQ(ours(script), peer(script)) << body;
    }
}

TEST_F(QvLuaPeerTest, RuntimeErrorMessageAndFramesMatchTheInterpreter) {
    std::string script =
        dir.write("fail.lua",
                  "local function inner(n)\n  error('boom ' .. n)\nend\nlocal function outer()\n"
                  "  inner(3)\n  return 1\nend\nouter()\n");
    auto r = qvtest::run({"lua5.2", script});
    ASSERT_NE(r.exitCode, 0);
    std::istringstream err(r.err);
    std::string first;
    // The message line is taken off first. It names fail.lua too and would otherwise be counted as
    // a frame by the filter below.
    std::getline(err, first);
    std::vector<std::string> peerFrames;
    // Keeps the frames of the script itself. The C frames around them depend on the program that
    // hosts Lua, so they are left out on both sides.
    for (std::string line; std::getline(err, line);)
        if (line.find("fail.lua:") != std::string::npos) peerFrames.push_back(line);

    QvLua lua;
    try {
        lua.runFile(script);
        FAIL() << "no error";
    } catch (const QvLua::exception& e) {
        // The stand-alone interpreter puts its program name in front of the message; the exception
        // carries the message alone.
        EXPECT_EQ("lua5.2: " + std::string(e.what()), first);
        std::istringstream tb(e.traceback);
        std::vector<std::string> frames;
        for (std::string line; std::getline(tb, line);)
            if (line.find("fail.lua:") != std::string::npos) frames.push_back(line);
        EXPECT_EQ(frames, peerFrames) << e.traceback << "\n---\n" << r.err;
        // Two empty lists would also compare equal, so the count makes sure that the frames of
        // inner, outer and the main chunk were really found.
        EXPECT_EQ(frames.size(), 3u);
    }
}

}  // namespace
