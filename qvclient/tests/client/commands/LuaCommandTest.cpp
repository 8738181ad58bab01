/*
 * Runs callLuaCommand against small Lua functions and checks what they receive, how their results
 * become the returned boolean and the JSON reply, and what is logged. The fixture supplies a Lua
 * state with a table QV.t, where a test defines its function and takes a reference to it.
 * Arguments are checked through the global SEEN, which the recorder fills and the test reads back.
 * Errors raised inside Lua should give a false status with a message, while results that break the
 * return convention should leave as JSON exceptions.
 */
#include "client/commands/LuaCommand.h"

#include "common/lua/QvLua.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// Every argument as "<type>[:<length>:<bytes>]" or "table{k=v,...}" (sorted
// keys), joined by "|", with the count first; kept in the global SEEN.
const char* const kLuaCommandRecorder = R"(
QV.t = {}
local function describe(v)
    if type(v) == "string" then return "string:" .. #v .. ":" .. v end
    if type(v) == "table" then
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = tostring(k) end
        table.sort(keys)
        local parts = {}
        for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. describe(v[k] == nil and v[tonumber(k)] or v[k]) end
        return "table{" .. table.concat(parts, ",") .. "}"
    end
    return type(v) .. ":" .. tostring(v)
end
function QV.t.rec(...)
    local parts = {tostring(select("#", ...))}
    for i = 1, select("#", ...) do parts[#parts + 1] = describe((select(i, ...))) end
    SEEN = table.concat(parts, "|")
    return true
end
)";

struct LuaCommandFixture : ::testing::Test {
    QvLua lua;
    void SetUp() override { lua.runString(kLuaCommandRecorder); }
    std::string seen() { return QvLua::Ref(lua, "SEEN").asString(); }
    QvLua::Ref fn(const char* name) { return QvLua::Ref(lua, "QV")["t"][name]; }
};

TEST_F(LuaCommandFixture, PushesEachArgumentKindAsItsLuaValue) {
    json reply = json::object();
    // The length 4 is passed because the constructor without it would stop at the embedded NUL and
    // keep only the a.
    std::string withNul("a\0b\n", 4);
    // The null member is expected to vanish, as a Lua table cannot hold nil; the list arrives with
    // the keys 1 and 2.
    json object = {{"name", "x"}, {"gone", nullptr}, {"n", 3}, {"list", {1, "two"}}};
    int top = lua.getTop();
    EXPECT_TRUE(
        callLuaCommand(reply, "rec()", fn("rec"),
                       {withNul, "c\0d", object, json(nullptr), true, false, nullptr, std::string()}));
    EXPECT_EQ(lua.getTop(), top);
    using namespace std::string_literals;
    // The s suffix makes the expected text a std::string that keeps what follows the NUL. withNul
    // arrives with all four bytes, but the second argument is taken as a C string and ends after
    // c.
    EXPECT_EQ(seen(),
              "8|string:4:a\0b\n|string:1:c|table{list=table{1=number:1,2=string:3:two},"s
              "n=number:3,name=string:1:x}|nil:nil|boolean:true|boolean:false|nil:nil|string:0:"s);
    EXPECT_EQ(reply, json({{"status", true}}));
}

TEST_F(LuaCommandFixture, ResultConventionSetsStatusMessageAndLogLines) {
    struct Case {
        const char* body;
        json reply;
        std::vector<std::string> lines;
    };
    // A second result becomes msg only if the status is false and the result is a string: 'disk
    // full' is used, while the number 3, the 'x' after true and the third result 'more' are
    // dropped.
    const std::vector<Case> cases = {
        {"return true", {{"status", true}}, {"INFO f(a) OK"}},
        {"return true, 'x'", {{"status", true}}, {"INFO f(a) OK"}},
        {"return false", {{"status", false}}, {"ERR f(a) ERROR"}},
        {"return false, 3", {{"status", false}}, {"ERR f(a) ERROR"}},
        {"return false, 'disk full', 'more'",
         {{"status", false}, {"msg", "disk full"}},
         {"ERR f(a) ERROR: disk full"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        lua.runString(std::string("function QV.t.f() ") + c.body + " end");
        qvtest::LogCapture log;
        json reply = json::object();
        bool status = callLuaCommand(reply, "f(a)", fn("f"), {});
        EXPECT_EQ(status, c.reply["status"].get<bool>());
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(log.got, c.lines);
        for (const std::string& w : log.where) EXPECT_EQ(w, "");
    }
}

TEST_F(LuaCommandFixture, LuaErrorGivesFalseWithMessageAndTraceback) {
    lua.runString("function QV.t.f() error('boom') end");
    qvtest::LogCapture log;
    json reply = json::object();
    int top = lua.getTop();
    EXPECT_FALSE(callLuaCommand(reply, "f()", fn("f"), {json::object()}));
    EXPECT_EQ(lua.getTop(), top);
    EXPECT_FALSE(reply["status"].get<bool>());
    EXPECT_NE(reply["msg"].get<std::string>().find("boom"), std::string::npos);
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0].rfind("ERR f() Lua ERROR: ", 0), 0u);
    EXPECT_NE(log.got[0].find("boom"), std::string::npos);
    EXPECT_EQ(log.got[1].rfind("INFO f() LUA Stacktrace: ", 0), 0u);
}

TEST_F(LuaCommandFixture, MissingModuleOrFunctionIsALuaFailureNotAThrow) {
    // Indexing through the absent nomodule must not fail while the reference is built; the failure
    // belongs to the call.
    for (QvLua::Ref ref : {QvLua::Ref(lua, "QV")["nomodule"]["f"], fn("absent")}) {
        json reply = json::object();
        EXPECT_FALSE(callLuaCommand(reply, "g()", ref, {"x"}));
        EXPECT_FALSE(reply["status"].get<bool>());
        EXPECT_TRUE(reply["msg"].is_string());
    }
}

TEST_F(LuaCommandFixture, NoResultOrNonBooleanFirstLeavesForTheErrorPath) {
    int top = lua.getTop();
    lua.runString("function QV.t.f() end");
    // Both calls share this reply, so the last check shows that neither wrote a status before its
    // exception left.
    json reply = json::object();
    try {
        callLuaCommand(reply, "f()", fn("f"), {});
        FAIL() << "no result accepted";
    } catch (const json::out_of_range& e) {
        // 401 is the JSON library's id for an array index out of range: there is no first result
        // to read.
        EXPECT_EQ(e.id, 401);
    }
    lua.runString("function QV.t.f() return 'x', true end");
    try {
        callLuaCommand(reply, "f()", fn("f"), {});
        FAIL() << "string status accepted";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
    EXPECT_EQ(lua.getTop(), top);
    EXPECT_FALSE(reply.contains("status"));
}

TEST_F(LuaCommandFixture, FunctionIsLookedUpAnewAtEachCall) {
    // Taken before QV.t.f exists; this one reference must then reach both of the definitions made
    // later.
    QvLua::Ref ref = fn("f");
    lua.runString("function QV.t.f() return true end");
    json reply = json::object();
    EXPECT_TRUE(callLuaCommand(reply, "f()", ref, {}));
    lua.runString("function QV.t.f() return false, 'changed' end");
    EXPECT_FALSE(callLuaCommand(reply, "f()", ref, {}));
    EXPECT_EQ(reply["msg"], "changed");
}

}  // namespace
