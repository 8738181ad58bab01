#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;
using qvtest::eval;

namespace {

class QvLuaJsonTest : public qvtest::LuaTest {
protected:
    // The JSON form of a Lua expression, as compact text.
    std::string luaToJson(const std::string& expr) {
        QvLua::StackGuard g(lua);
        lua.runString("return " + expr);
        return lua.toJson(lua.getTop()).dump();
    }
    // Pushes a JSON value as the global v and evaluates a Lua check of it.
    std::string jsonToLua(const json& value, const std::string& check) {
        {
            QvLua::StackGuard g(lua);
            EXPECT_EQ(lua.pushJson(value), 1);
            lua.setGlobal("v");
        }
        return eval(lua, "return " + check);
    }
    QvLua lua;
};

// lua: a Lua expression whose JSON form must be `json`; check: a Lua
// expression over v = the Lua form of `json` that must be true. Rows with
// both are checked in both directions.
struct Row {
    const char* lua;
    const char* json;
    const char* check;
};

const Row kRows[] = {
    {"{}", "[]", "next(v) == nil"},
    {nullptr, "{}", "type(v) == 'table' and next(v) == nil"},
    {"{10, 20, 30}", "[10,20,30]", "#v == 3 and v[1] == 10 and v[3] == 30"},
    {"{x = 1, y = true}", R"({"x":1,"y":true})", "v.x == 1 and v.y == true"},
    {"{a = {b = {1, 2, {c = 'd'}}}}", R"({"a":{"b":[1,2,{"c":"d"}]}})", "v.a.b[3].c == 'd' and #v.a.b == 3"},
    {"{{}, {{}}}", "[[],[[]]]", "#v == 2 and next(v[1]) == nil and next(v[2][1]) == nil"},
    // Numbers: whole numbers are integers, exact up to 2^53; never wrapped.
    {"3", "3", "v == 3"},
    {"-1", "-1", "v == -1"},
    {"3.5", "3.5", "v == 3.5"},
    {"0.1", "0.1", "v == 0.1"},
    {"2^24 + 1", "16777217", "v == 2^24 + 1"},
    {"2^31", "2147483648", "v == 2^31"},
    {"2^32 + 5", "4294967301", "v == 2^32 + 5"},
    {"-(2^32 + 5)", "-4294967301", "v == -(2^32 + 5)"},
    {"2^53", "9007199254740992", "v == 2^53"},
    {nullptr, "18446744073709551615", "v == 2^64"},
    {"1e300", "1e+300", "v == 1e300"},
    {"2^63", "9.223372036854776e+18", "v == 2^63"},
    {"true", "true", "v == true"},
    {"'plain'", R"("plain")", "v == 'plain'"},
    // NUL bytes survive both ways.
    {"'a\\0b'", R"("a\u0000b")", "#v == 3 and v == 'a\\0b'"},
    {"{k = 'x\\0y'}", R"({"k":"x\u0000y"})", "#v.k == 3"},
    // Nulls leave holes; unsupported values are skipped or null.
    {nullptr, "[1,null,3]", "v[1] == 1 and v[2] == nil and v[3] == 3"},
    {nullptr, R"({"a":null,"b":[1,null]})",
     "v.a == nil and v.b[1] == 1 and v.b[2] == nil and next(v, 'b') == nil"},
    {"nil", "null", "v == nil"},
    {"print", "null", nullptr},
    {"{x = print}", "{}", nullptr},
    {"{1, print, 3}", "[1,3]", nullptr},
};

TEST_F(QvLuaJsonTest, ConvertsBothWays) {
    for (const Row& r : kRows) {
        if (r.lua) {
            EXPECT_EQ(luaToJson(r.lua), r.json) << "Lua " << r.lua;
        }
        if (r.check) {
            EXPECT_EQ(jsonToLua(json::parse(r.json), r.check), "true") << "JSON " << r.json;
        }
        if (r.lua && r.check) {
            // And back again, from the Lua form of the JSON.
            EXPECT_EQ(luaToJson("v"), r.json) << "round trip " << r.json;
        }
    }
    EXPECT_EQ(lua.getTop(), 0);
}

TEST_F(QvLuaJsonTest, MixedKeyTablesFailWithTheJsonTypeErrorAndKeepTheStack) {
    for (const char* expr : {"{[1] = 1, [3] = 3}", "{1, 2, x = 3}", "{[true] = 1}", "{[1.5] = 1}"}) {
        lua.pushInteger(7);
        std::string err = qvtest::errorText([&] { luaToJson(expr); });
        EXPECT_NE(err.find("[json.exception.type_error.305]"), std::string::npos) << expr << ": " << err;
        EXPECT_EQ(lua.getTop(), 1) << expr;
        lua.pop(1);
    }
    // A value that cannot be converted under a number key is just skipped.
    EXPECT_EQ(luaToJson("{[2] = print, x = 1}"), R"({"x":1})");
}

TEST_F(QvLuaJsonTest, SelfReferenceAndDeepNestingFailInsteadOfOverflowing) {
    lua.runString(
        "t = {} t.self = t u = {{}} u[1][1] = u deep = {} local c = deep "
        "for i = 1, 100000 do c.n = {} c = c.n end");
    for (const char* expr : {"t", "u", "{a = t}"}) {
        std::string err = qvtest::errorText([&] { luaToJson(expr); });
        EXPECT_EQ(err, "Lua table contains itself: cannot convert it to JSON") << expr;
        EXPECT_EQ(lua.getTop(), 0);
    }
    EXPECT_EQ(qvtest::errorText([&] { luaToJson("deep"); }),
              "Lua table nested too deeply to convert to JSON");
    // The same table twice side by side is no cycle.
    EXPECT_EQ(luaToJson("(function() local s = {1} return {s, s} end)()"), "[[1],[1]]");

    json nested = json::array();
    for (int i = 0; i < 100000; ++i) nested = json::array({std::move(nested)});
    EXPECT_EQ(qvtest::errorText([&] { lua.pushJson(nested); }), "JSON value nested too deeply for Lua");
    lua.pop(lua.getTop());
}

TEST_F(QvLuaJsonTest, ByteArraysAndDiscardedValues) {
    EXPECT_EQ(qvtest::errorText([&] { lua.pushJson(json::binary({1, 2})); }), "not yet implemented!");
    lua.pop(lua.getTop());
    json obj = {{"a", 1}, {"b", json::binary({1})}};
    EXPECT_EQ(qvtest::errorText([&] { lua.pushJson(obj); }), "not yet implemented!");
    lua.pop(lua.getTop());
    EXPECT_EQ(lua.pushJson(json(json::value_t::discarded)), 0);
    EXPECT_EQ(lua.getTop(), 0);
}

TEST_F(QvLuaJsonTest, ToJsonOfAnEmptySlotIsNull) {
    EXPECT_TRUE(lua.toJson(lua.getTop() + 1).is_null());
}

}  // namespace
