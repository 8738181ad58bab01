/*
 * Measures the Lua bridge in two ways: calling a small handler with a JSON payload, and taking
 * about 1 MiB of JSON text into Lua tables and back. The round trip runs once through QvLua's own
 * conversion and once through lua-cjson, both on the same cached text, so their byte rates compare
 * directly. Each benchmark builds its interpreter and input before the timed loop.
 */
#include "common/lua/QvLua.h"
#include "common/lua/QvsTable.h"

#include <benchmark/benchmark.h>
#include <glob.h>
#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::json;

namespace {

// About 1 MiB of the kind of JSON the agent exchanges with its scripts.
const std::string& document() {
    static const std::string text = [] {
        json doc = json::array();
        // Measuring the size serialises the whole array, so it is done once per 100 entries; the
        // text may therefore pass 1 MiB by up to one batch.
        for (int i = 0; doc.dump().size() < (1 << 20) && i < 100000; i += 100)
            for (int j = i; j < i + 100; ++j)
                doc.push_back({{"id", j},
                               {"name", "web" + std::to_string(j) + ".example.org"},
                               {"quota", j * 1.5},
                               {"enabled", j % 2 == 0},
                               {"aliases", {"www.web" + std::to_string(j), "mail.web" + std::to_string(j)}},
                               {"limits", {{"cpu", 100}, {"memory", 1 << 30}, {"processes", 64}}}});
        return doc.dump();
    }();
    return text;
}

std::string cjsonLibrary() {
    glob_t g;
    std::string path;
    // The path is copied out before globfree releases the match list; with no match it stays
    // empty, which the caller takes as not installed.
    if (glob("/usr/lib/*/lua/5.2/cjson.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) path = g.gl_pathv[0];
    globfree(&g);
    return path;
}

}  // namespace

// Lua command handlers per second with a small payload.
static void BM_CallLuaHandler(benchmark::State& state) {
    QvLua lua;
    lua.runString("QV.web = {configure = function(p) return p.name ~= nil and p.quota > 0 end}");
    // Looked up once here, so the loop times the call and not the table lookups.
    QvLua::Ref handler = QvLua::Ref(lua, "QV")["web"]["configure"];
    const json payload = {{"name", "web1"}, {"quota", 1024}, {"php", "8.2"}};
    for (auto _ : state) {
        json reply = json::object();
        // The payload is copied on each pass, and that copy is part of the measured time.
        benchmark::DoNotOptimize(callLuaHandler(reply, "QV.web.configure()", handler, json(payload)));
    }
    state.SetItemsProcessed(state.iterations());
    qvs_cleanup();
}
BENCHMARK(BM_CallLuaHandler);

// JSON text -> Lua table -> JSON text through our conversion.
static void BM_JsonLuaJson1MiB(benchmark::State& state) {
    const std::string& text = document();
    QvLua lua;
    for (auto _ : state) {
        QvLua::StackGuard g(lua);
        lua.pushJson(json::parse(text));
        benchmark::DoNotOptimize(lua.toJson(lua.getTop()).dump());
    }
    // Counts the input once per pass, although a pass both parses and writes it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    qvs_cleanup();
}
BENCHMARK(BM_JsonLuaJson1MiB)->Unit(benchmark::kMillisecond);

// The same round trip by lua-cjson inside the same interpreter.
static void BM_CjsonLuaJson1MiB(benchmark::State& state) {
    std::string lib = cjsonLibrary();
    if (lib.empty()) {
        state.SkipWithError("lua-cjson is not installed");
        return;
    }
    const std::string& text = document();
    QvLua lua;
    // loadlib returns the library's open function, and the trailing () runs it to get the module
    // table. Loading by full path leaves package.cpath out of it.
    lua.runString("cjson = package.loadlib('" + lib +
                  "', 'luaopen_cjson')() "
                  "function roundtrip(s) return cjson.encode(cjson.decode(s)) end");
    for (auto _ : state) {
        QvLua::StackGuard g(lua);
        // The function goes on the stack before its argument; the call then replaces both with the
        // one result, read at -1.
        lua.getGlobal("roundtrip");
        lua.pushString(text);
        lua.call(1, 1);
        benchmark::DoNotOptimize(lua.toString(-1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    qvs_cleanup();
}
BENCHMARK(BM_CjsonLuaJson1MiB)->Unit(benchmark::kMillisecond);
