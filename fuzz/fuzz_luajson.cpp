// JSON payloads into a Lua state and back. Whatever comes back once must
// survive a second trip unchanged.
#include "common/lua/QvLua.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QvLua lua;
    json in = json::parse(data, data + size, nullptr, false);
    if (in.is_discarded()) return 0;
    QvLua::StackGuard guard(lua);
    json once;
    try {
        lua.pushJson(in);
        once = lua.toJson(lua.getTop());
    } catch (const json::type_error&) {
        return 0;  // arrays with holes do not come back
    } catch (const std::runtime_error&) {
        return 0;  // nested too deeply
    }
    guard.restore();
    lua.pushJson(once);
    if (lua.toJson(lua.getTop()) != once) abort();
    return 0;
}
