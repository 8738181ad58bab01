/*
 * Provides the QV.util table: two hexadecimal formatters and the removal of an entry from a
 * separated path list. The Lua wrapper for the list only converts arguments and result; the work
 * is in qvRemovePath, which C++ callers can use without a Lua state.
 */
#include "common/lua/modules/QvUtil.h"

#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int int2hex(lua_State* L) {
    // Only the low 32 bits are kept. 10 becomes "A" and is padded to "0A"; 4095 becomes "0FFF".
    auto v = uint32_t(int64_t(luaL_checkinteger(L, 1)));
    char buf[16];
    snprintf(buf, sizeof buf, "%X", v);
    // At most four digits, then an even count.
    size_t digits = std::min<size_t>(strlen(buf), 4);
    buf[digits] = '\0';
    lua_pushfstring(L, "%s%s", digits % 2 ? "0" : "", buf);
    return 1;
}

int str2hex(lua_State* L) {
    const char* s = luaL_checkstring(L, 1);
    std::string out;
    char buf[3];
    for (; *s; ++s) {
        // Without the unsigned char cast a byte above 7F could be sign-extended and print as FF.
        // "AZ" gives "415A".
        snprintf(buf, sizeof buf, "%02X", unsigned(static_cast<unsigned char>(*s)));
        out += buf;
    }
    lua_pushstring(L, out.c_str());
    return 1;
}

int removePath(lua_State* L) {
    // All arguments before the first C++ object: a bad one raises a Lua
    // error, which would skip its destructor.
    const char* list = luaL_checkstring(L, 1);
    const char* sep = luaL_checkstring(L, 2);
    const char* element = luaL_checkstring(L, 3);
    std::string result = qvRemovePath(list, sep, element);
    lua_pushlstring(L, result.data(), result.size());
    return 1;
}

}  // namespace

std::string qvRemovePath(const std::string& list, const std::string& sepText, const std::string& element) {
    const char sep = sepText.empty() ? ':' : sepText[0];
    std::string s;
    for (char c : list)
        if (!(c == '/' && !s.empty() && s.back() == '/')) s += c;
    // An empty element would match everywhere and never move the search on.
    size_t pos = 0;
    // With "/a//b:/c" and "/a/b", the list is first reduced to "/a/b:/c", then the match and its
    // separator go, leaving "/c". A match may carry one trailing slash. After an erase pos stays,
    // so an adjacent duplicate is found next.
    while (!element.empty() && (pos = s.find(element, pos)) != std::string::npos) {
        size_t end = pos + element.size();
        bool starts = pos == 0 || s[pos - 1] == sep;
        size_t cut = std::string::npos;  // end of the text to remove
        if (end == s.size())
            cut = end;
        else if (s[end] == sep)
            cut = end + 1;
        else if (s[end] == '/' && end + 1 == s.size())
            cut = end + 1;
        else if (s[end] == '/' && s[end + 1] == sep)
            cut = end + 2;
        if (starts && cut != std::string::npos) {
            s.erase(pos, cut - pos);
        } else {
            // Only part of an entry matched, such as "/a" within "/ab"; the search moves past it.
            pos = end;
        }
    }
    // Removing the last entry leaves its separator behind: "/x:/a" without "/a" is "/x:" until
    // here.
    if (!s.empty() && s.back() == sep) s.pop_back();
    return s;
}

void qv_util_open(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"int2hex", int2hex},
        {"str2hex", str2hex},
        {"remove_path", removePath},
        {nullptr, nullptr},
    };
    qvLuaOpenLib(L, "QV.util", functions);
}
