/*
 * Checks QVS, a table kept outside the Lua states and shared by them, so that what one state or
 * thread stores another can read. Values are copied in when they are assigned, and nested tables
 * are read back through proxies that look into the shared data. The tests follow this through key
 * types, traversal, JSON conversion, refused values, cleanup and concurrent use. Results come back
 * from eval as text, which is why counts are compared as strings.
 */
#include "common/lua/QvsTable.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using json = nlohmann::json;
using qvtest::eval;

namespace {

class QvsTableTest : public qvtest::LuaTest {
protected:
    QvLua a, b;
};

TEST_F(QvsTableTest, StatesShareKeysByTypeAndValue) {
    eval(a, "QVS.a = 1 QVS[1] = 'number' QVS['1'] = 'string' QVS[true] = 'yes' QVS.s = 'x\\0y'");
    EXPECT_EQ(eval(b, "return QVS.a"), "1");
    EXPECT_EQ(eval(b, "return QVS[1] .. ' ' .. QVS['1'] .. ' ' .. QVS[true]"), "number string yes");
    // The embedded zero byte counts: x, the zero and y make three, so the value is not cut off as
    // a C string would be.
    EXPECT_EQ(eval(b, "return #QVS.s"), "3");
    EXPECT_EQ(eval(b, "return QVS[false]"), "nil");
    // The keys a, 1, '1', true and s: the number and the string of the same look are separate
    // entries.
    EXPECT_EQ(eval(b, "return #QVS"), "5");
    // Storing nil removes an entry and does nothing for an absent one, so the count falls from 5
    // to 4.
    eval(b, "QVS.a = nil QVS.absent = nil");
    EXPECT_EQ(eval(a, "return #QVS"), "4");
    // The Lua-side table itself stays empty; entries are reached through its metatable, so raw
    // access finds nothing.
    EXPECT_EQ(eval(a, "return rawget(QVS, 'a') == nil and next(QVS) == nil"), "true");
}

TEST_F(QvsTableTest, TablesAreDeepCopiesReadThroughNewProxies) {
    eval(a, "local t = {1, 2, y = 3, n = {z = 'deep'}} QVS.t = t t.y = 99 t.n.z = 'changed'");
    // The script changed t after storing it, but the copy was made at the assignment.
    EXPECT_EQ(eval(b, "return QVS.t.y .. QVS.t.n.z"), "3deep");
    EXPECT_EQ(eval(b, "return #QVS.t"), "4");  // every entry counts, not a border
    // Each read makes a new proxy, so even two reads of one entry differ by identity.
    EXPECT_EQ(eval(b, "return QVS.t == QVS.t"), "false");
    EXPECT_EQ(eval(b, "return QVS.t.n.missing"), "nil");
    // A proxy is copied raw: an empty table.
    eval(a, "QVS.copy = QVS.t");
    EXPECT_EQ(eval(b, "return #QVS.copy"), "0");
    // A proxy of a deleted or replaced table reads nothing and ignores stores.
    eval(a, "old = QVS.t.n QVS.t = 5 old.w = 1");
    // old stood for the nested table that went away with the former QVS.t. Even its length is nil
    // rather than 0.
    EXPECT_EQ(eval(a, "return tostring(old.z) .. tostring(old.w) .. tostring(#old)"), "nilnilnil");
    EXPECT_EQ(eval(a, "local n = 0 for _ in pairs(old) do n = n + 1 end return n"), "0");
}

TEST_F(QvsTableTest, PairsWalksInsertionOrderAndIpairsSeesNothing) {
    eval(a, "QVS.z = 1 QVS.a = 2 QVS[3] = 3 QVS.m = {}");
    EXPECT_EQ(eval(b,
                   "local s = '' for k, v in pairs(QVS) do s = s .. tostring(k) .. '=' .. type(v) .. ' ' end "
                   "return s"),
              "z=number a=number 3=number m=table ");
    EXPECT_EQ(eval(b, "local n = 0 for _ in ipairs(QVS) do n = n + 1 end return n"), "0");
    // Deleting the current key ends the walk.
    EXPECT_EQ(eval(b, "local n = 0 for k in pairs(QVS) do n = n + 1 QVS[k] = nil end return n"), "1");
    // The walk above removed 'z' and stopped, which leaves three of the four entries.
    EXPECT_EQ(eval(a, "return #QVS"), "3");
}

TEST_F(QvsTableTest, UnsupportedValuesReadNilAndTraverseAsErrorMarker) {
    eval(a, "QVS.f = print");
    EXPECT_EQ(eval(b, "return QVS.f"), "nil");
    // The entry exists although reading it gives nil, so the count and a traversal show a key that
    // plain indexing cannot tell from an absent one.
    EXPECT_EQ(eval(b, "return #QVS"), "1");
    EXPECT_EQ(eval(b, "for k, v in pairs(QVS) do return k .. '=' .. v end"), "f=###ERROR###");
    // The iterator refuses anything but a table.
    std::string err = qvtest::errorText([&] { eval(b, "getmetatable(QVS).__next(1)"); });
    EXPECT_NE(err.find("bad argument #1"), std::string::npos) << err;
}

TEST_F(QvsTableTest, ConvertsToJsonLikeOrdinaryTables) {
    b.getGlobal("QVS");
    // An empty table does not tell a list from an object, and it is written as a list.
    EXPECT_EQ(b.toJson(b.getTop()).dump(), "[]");
    b.pop(1);
    eval(a, "QVS.a = 1 QVS.b = 'x' QVS.list = {10, 20} QVS.f = print");
    b.getGlobal("QVS");
    // The raw table is empty, so the conversion has to walk the shared data. Keys 1 and 2 make a
    // JSON list, while the text keys make an object.
    EXPECT_EQ(b.toJson(b.getTop()), json::parse(R"({"a":1,"b":"x","list":[10,20],"f":"###ERROR###"})"));
    b.pop(1);
    EXPECT_EQ(QvLua::Ref(b, "QVS")["list"].asJson(), json::parse("[10,20]"));
}

TEST_F(QvsTableTest, RefusesSelfReferenceAndStoresNothing) {
    // The cycle runs through a second table, t.me[1] being t, so comparing a value only with its
    // direct parent would miss it.
    std::string err = qvtest::errorText([&] { eval(a, "local t = {x = 1} t.me = {t} QVS.t = t"); });
    EXPECT_NE(err.find("QVS: cannot store a table that contains itself"), std::string::npos) << err;
    err = qvtest::errorText(
        [&] { eval(a, "local d = {} local c = d for i = 1, 10000 do c.n = {} c = c.n end QVS.d = d"); });
    EXPECT_NE(err.find("QVS: cannot store a table nested this deeply"), std::string::npos) << err;
    // Neither failing store left a key behind, not even the harmless x = 1 of the first table.
    EXPECT_EQ(eval(b, "return #QVS"), "0");
    // The same table twice is no cycle.
    eval(a, "local s = {1} QVS.pair = {s, s}");
    EXPECT_EQ(eval(b, "return QVS.pair[2][1]"), "1");
}

TEST_F(QvsTableTest, CleanupEmptiesAndTheNextStateStartsAFreshRoot) {
    eval(a, "QVS.a = {1}");
    qvs_cleanup();
    // A state that was alive during the cleanup reads nil instead of reaching for freed data.
    EXPECT_EQ(eval(a, "return QVS.a"), "nil");
    QvLua c;
    EXPECT_EQ(eval(c, "QVS.x = 1 return #QVS"), "1");
}

TEST_F(QvsTableTest, WrittenOnOneThreadReadOnAnother) {
    std::thread writer([] {
        // This state is destroyed when its thread ends, before the reader starts, so the data has
        // to outlive its writer.
        QvLua lua;
        eval(lua, "QVS.cfg = {name = 'web1', ports = {80, 443}}");
    });
    writer.join();
    std::string got;
    std::thread reader([&] {
        QvLua lua;
        got = eval(lua, "return QVS.cfg.name .. QVS.cfg.ports[2]");
    });
    reader.join();
    // The join makes the other thread's write to got visible here. The second port, 443, is
    // appended to web1.
    EXPECT_EQ(got, "web1443");
}

TEST_F(QvsTableTest, ConcurrentWritersAndReadersKeepEveryEntry) {
    constexpr int kThreads = 4, kKeys = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            QvLua lua;
            // An exception that left the thread function would end the whole process, so it is
            // turned into a test failure here.
            try {
                // Keys carry the thread number, so no two threads write the same one and 4 * 100 =
                // 400 entries must remain. Every tenth step walks the whole table while the others
                // insert.
                eval(lua, "local t = " + std::to_string(t) + " for i = 1, " + std::to_string(kKeys) +
                              " do QVS['k' .. t .. '_' .. i] = {i} "
                              "if i % 10 == 0 then for _ in pairs(QVS) do end end "
                              "assert(QVS['k' .. t .. '_' .. i][1] == i) end");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(eval(a, "return #QVS"), std::to_string(kThreads * kKeys));
}

TEST_F(QvsTableTest, CleanupOnAnotherThreadWhileAStateReadsAndWrites) {
    eval(a, "QVS.t = {1, 2, 3}");
    std::thread user([&] {
        // A cleanup may strike between any two steps, so t can be nil, or turn into a proxy of a
        // deleted table during the walk. Neither may raise an error, as nothing on this thread
        // would catch it.
        eval(b,
             "for i = 1, 2000 do local t = QVS.t if t then local n = 0 for _ in pairs(t) do n = n + 1 end "
             "QVS.t = {i, n} end end");
    });
    for (int i = 0; i < 50; ++i) {
        qvs_cleanup();
        QvLua fresh;  // a new root for the next round
    }
    user.join();
    // The timing of the rounds is open, so the test asks only that a new state can still store and
    // read afterwards.
    QvLua c;
    eval(c, "QVS.after = 1");
    EXPECT_EQ(eval(c, "return QVS.after"), "1");
}

}  // namespace
