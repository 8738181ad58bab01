/*
 * Exercises QvLua::Ref, a path of keys into a Lua state, and callLuaHandler, which calls the
 * function at such a path and turns its results into reply members and log lines. Building a path
 * looks nothing up; that happens when it is read or called, so errors appear there, or in the
 * reply when a handler is called. Each test also compares the stack height with the one taken in
 * SetUp, because neither success nor failure may leave values behind.
 */
#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

class QvLuaRefTest : public qvtest::LuaTest {
protected:
    void SetUp() override {
        lua.runString(R"(
            list = {'a', 'b', 'c'}
            QV.web = {
                ok = function(p) return true, 'ignored' end,
                refuse = function(p) return false, 'quota of ' .. p.name .. ' is ' .. p.quota end,
                bare = function() return false end,
                falseNumber = function() return false, 7 end,
                boom = function() error('disk full') end,
                nothing = function() end,
                number = function() return 1 end,
                mixed = function() return {[1] = 1, [3] = 3} end,
                three = function() return 1, nil, 'x' end,
                echo = function(...) return select('#', ...), ... end,
            }
        )");
        top = lua.getTop();
    }
    QvLua lua;
    // Initialised before SetUp has created QV.web, which works because the path is resolved at
    // each use. It refers to `lua` and so has to be declared after it.
    QvLua::Ref qv{lua, "QV"};
    int top = 0;
};

TEST_F(QvLuaRefTest, ResolvesPathsAndReadsValues) {
    EXPECT_EQ(qv["quelvane"]["version"].asString(), "3.3.0");
    EXPECT_EQ(QvLua::Ref(lua, "list")[2].asString(), "b");
    // 3.0 finds the same element as 3. The difference shows only in error texts, where a
    // floating-point key is spelled with six decimals, as in 'list.2.000000'.
    EXPECT_EQ(QvLua::Ref(lua, "list")[3.0].asString(), "c");
    EXPECT_EQ(qv["quelvane"].asJson()["project_name"], "quelvane");
    EXPECT_TRUE(qv["nothing"].asJson().is_null());
    // call() gives an array with one entry for each result and keeps a nil in the middle as null.
    // callFirst() gives the first result alone, or null where call() gives an empty array.
    EXPECT_EQ(qv["web"]["three"].call(), json::parse(R"([1,null,"x"])"));
    EXPECT_EQ(qv["web"]["three"].callFirst(), 1);
    EXPECT_TRUE(qv["web"]["nothing"].callFirst().is_null());
    EXPECT_EQ(qv["web"]["nothing"].call(), json::array());
    EXPECT_EQ(lua.getTop(), top);
}

TEST_F(QvLuaRefTest, ErrorsNameThePathAndRestoreTheStack) {
    struct Case {
        std::function<void()> use;
        std::string error;
    } cases[] = {
        {[&] { qv["nothing"]["x"].asString(); }, "'QV.nothing' is not indexable"},
        {[&] { qv["quelvane"]["version"]["x"].asJson(); }, "'QV.quelvane.version' is not indexable"},
        {[&] { QvLua::Ref(lua, "list")[2.0]["x"].asString(); }, "'list.2.000000' is not indexable"},
        {[&] { QvLua::Ref(lua, "list")[1]["x"].asString(); }, "'list.1' is not indexable"},
        {[&] { qv["web"].asString(); }, "Value table not convertible to string"},
        {[&] { qv["web"]["ok"].asJson(); }, "Value function not convertible to json"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(qvtest::errorText(c.use), c.error);
        EXPECT_EQ(lua.getTop(), top) << c.error;
    }
    // A missing function resolves to nil and fails only when called.
    std::string err = qvtest::errorText([&] { qv["web"]["missing"].call(); });
    EXPECT_NE(err.find("attempt to call a nil value"), std::string::npos) << err;
    EXPECT_EQ(lua.getTop(), top);
}

TEST_F(QvLuaRefTest, RaisingIndexMetamethodIsAnExceptionNotAnAbort) {
    // Level 0 keeps the position out of the message, so the texts can be compared exactly. With
    // these metamethods a mere lookup can raise, and a Lua error outside a protected call would
    // end the process.
    lua.runString(
        "strict = setmetatable({}, {__index = function(_, k) error('no key ' .. k, 0) end}) "
        "setmetatable(_G, {__index = function(_, k) error('undefined global ' .. k, 0) end})");
    EXPECT_EQ(qvtest::errorText([&] { QvLua::Ref(lua, "strict")["x"].asString(); }), "no key x");
    EXPECT_EQ(qvtest::errorText([&] { QvLua::Ref(lua, "nope").asJson(); }), "undefined global nope");
    json reply = json::object();
    EXPECT_FALSE(callLuaHandler(reply, "x", QvLua::Ref(lua, "nope")["f"], json()));
    EXPECT_EQ(reply["msg"], "undefined global nope");
    EXPECT_EQ(lua.getTop(), top);
}

TEST_F(QvLuaRefTest, CallPassesTheJsonValueAsOneArgument) {
    auto echo = qv["web"]["echo"];
    // echo returns its argument count first, so element 0 is the number of arguments passed: null
    // still counts as one nil argument, while a discarded value passes none.
    EXPECT_EQ(echo.call(json::parse("[1,2]"))[0], 1);  // one table, not two arguments
    EXPECT_EQ(echo.call(json(nullptr))[0], 1);
    EXPECT_EQ(echo.call(json(json::value_t::discarded))[0], 0);
    EXPECT_EQ(echo.call(json::parse(R"({"name":"web1","quota":5})"))[1],
              json::parse(R"({"name":"web1","quota":5})"));
    EXPECT_EQ(lua.getTop(), top);
}

TEST_F(QvLuaRefTest, HandlerResultsBecomeReplyMembersAndLogLines) {
    // With true, a second result is ignored. With false it becomes msg if it is a string, so the 7
    // from falseNumber is dropped. The id shows that members already in the reply survive.
    struct Case {
        const char* function;
        bool result;
        json reply;
        std::vector<std::string> log;
    } cases[] = {
        {"ok", true, {{"id", 9}, {"status", true}}, {"INFO QV.web.x() OK"}},
        {"refuse",
         false,
         {{"id", 9}, {"status", false}, {"msg", "quota of web1 is 5"}},
         {"ERR QV.web.x() ERROR: quota of web1 is 5"}},
        {"bare", false, {{"id", 9}, {"status", false}}, {"ERR QV.web.x() ERROR"}},
        {"falseNumber", false, {{"id", 9}, {"status", false}}, {"ERR QV.web.x() ERROR"}},
    };
    for (auto& c : cases) {
        qvtest::LogCapture log;
        json reply = {{"id", 9}};
        json payload = {{"name", "web1"}, {"quota", 5}};
        EXPECT_EQ(callLuaHandler(reply, "QV.web.x()", qv["web"][c.function], std::move(payload)), c.result);
        EXPECT_EQ(reply, c.reply) << c.function;
        EXPECT_EQ(log.got, c.log) << c.function;
        // Moving from a json value leaves null behind, so this shows that the payload was handed
        // over and not copied.
        EXPECT_TRUE(payload.is_null());
    }
    EXPECT_EQ(lua.getTop(), top);
}

TEST_F(QvLuaRefTest, HandlerLuaErrorIsReportedWithItsTraceback) {
    qvtest::LogCapture log;
    json reply = json::object();
    EXPECT_FALSE(callLuaHandler(reply, "QV.web.boom()", qv["web"]["boom"], json::object()));
    EXPECT_EQ(reply["status"], false);
    std::string msg = reply["msg"];
    // Searched for, not compared, because error() puts the script position in front of the text.
    EXPECT_NE(msg.find("disk full"), std::string::npos) << msg;
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0], "ERR QV.web.boom() Lua ERROR: " + msg);
    EXPECT_EQ(log.got[1].rfind("INFO QV.web.boom() LUA Stacktrace: stack traceback:", 0), 0u) << log.got[1];

    // An unresolvable path: reported, no traceback line.
    log.got.clear();
    reply = json::object();
    EXPECT_FALSE(callLuaHandler(reply, "QV.none.f()", qv["none"]["f"], json::object()));
    EXPECT_EQ(reply, json::parse(R"({"status":false,"msg":"'QV.none' is not indexable"})"));
    EXPECT_EQ(log.got, std::vector<std::string>{"ERR QV.none.f() Lua ERROR: 'QV.none' is not indexable"});
    EXPECT_EQ(lua.getTop(), top);
}

// These errors are thrown to the caller and not written into the reply. No result at all gives
// 401, a first result that is not a boolean gives 302, and a table with keys 1 and 3, which is
// neither a list nor an object, gives 305.
TEST_F(QvLuaRefTest, HandlerResultsThatAreNotAStatusPassOnAsJsonErrors) {
    struct Case {
        const char* function;
        const char* error;
    } cases[] = {
        {"nothing", "[json.exception.out_of_range.401]"},
        {"number", "[json.exception.type_error.302] type must be boolean, but is number"},
        {"mixed", "[json.exception.type_error.305]"},
    };
    for (auto& c : cases) {
        json reply = json::object();
        std::string err =
            qvtest::errorText([&] { callLuaHandler(reply, "x", qv["web"][c.function], json()); });
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.function << ": " << err;
        EXPECT_FALSE(reply.contains("status"));
        EXPECT_EQ(lua.getTop(), top);
    }
}

}  // namespace
