/*
 * Holds the shared tables as native entry lists and shows them to Lua as empty proxy tables that
 * carry only a numeric id. Each access reads the id, finds the table in the index under the mutex
 * and copies the result into a Snapshot, so Lua values are pushed only after the mutex is
 * released. A write first copies the Lua value into a detached tree, then links that tree into the
 * index and unlinks the one it replaces. An id that has left the index reads as nil, and writes to
 * it are dropped.
 */
#include "common/lua/QvsTable.h"

#include "common/lua/QvLua.h"
#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct QvsTable;

// Booleans, numbers and strings; any other Lua type is recorded by its type
// number only and never matches.
struct QvsKey {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
};

// type selects the one member that counts. The value owns its table, so destroying an entry frees
// the whole subtree; its ids must leave the index first.
struct QvsValue {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
    std::unique_ptr<QvsTable> table;
};

struct QvsEntry {
    QvsKey key;
    QvsValue value;
};

struct QvsTable {
    // Stays -1 while the table is a detached copy; link() assigns the real id, and the root has 0.
    int64_t id = -1;
    std::list<QvsEntry> entries;  // insertion order
};

// What crosses back into Lua once the mutex is released: plain copies.
struct Snapshot {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
    int64_t table = -1;
};

struct Store {
    std::mutex mutex;
    std::unique_ptr<QvsTable> root;
    // The pointers do not own anything: the tables belong to the tree under root, so a table must
    // be unlinked before it is freed.
    std::unordered_map<int64_t, QvsTable*> index;  // every linked table by id
    // Never reset, not even by qvs_cleanup(), so a proxy left over from a dropped table cannot
    // reach a newer one by its id. 0 is kept for the root.
    int64_t nextId = 1;
};

Store& store() {
    static Store s;
    return s;
}

const char kError[] = "###ERROR###";

// The type is tested before lua_tolstring(), which would turn a number into a string in place and
// so confuse a running lua_next().
QvsKey readKey(lua_State* L, int idx) {
    QvsKey k;
    k.type = lua_type(L, idx);
    switch (k.type) {
        case LUA_TBOOLEAN:
            k.b = lua_toboolean(L, idx) != 0;
            break;
        case LUA_TNUMBER:
            k.n = lua_tonumber(L, idx);
            break;
        case LUA_TSTRING: {
            size_t len;
            const char* s = lua_tolstring(L, idx, &len);
            k.s.assign(s, len);
            break;
        }
        default:
            break;
    }
    return k;
}

// Numbers compare as doubles, so 1 and 1.0 are the same key.
bool matches(const QvsKey& a, const QvsKey& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case LUA_TBOOLEAN:
            return a.b == b.b;
        case LUA_TNUMBER:
            return a.n == b.n;  // NaN never matches
        case LUA_TSTRING:
            return a.s == b.s;
        default:
            return false;
    }
}

bool usable(int valueType) {
    return valueType == LUA_TBOOLEAN || valueType == LUA_TNUMBER || valueType == LUA_TSTRING ||
           valueType == LUA_TTABLE;
}

// Calls readValue() for each value, which calls back here for nested tables. path holds the
// addresses of the tables open on the current branch.
std::unique_ptr<QvsTable> copyTable(lua_State* L, int idx, std::vector<const void*>& path);

// Reads the Lua value at idx into v (a table as a detached deep copy).
void readValue(lua_State* L, int idx, QvsValue& v, std::vector<const void*>& path) {
    v.type = lua_type(L, idx);
    switch (v.type) {
        case LUA_TBOOLEAN:
            v.b = lua_toboolean(L, idx) != 0;
            break;
        case LUA_TNUMBER:
            v.n = lua_tonumber(L, idx);
            break;
        case LUA_TSTRING: {
            size_t len;
            const char* s = lua_tolstring(L, idx, &len);
            v.s.assign(s, len);
            break;
        }
        case LUA_TTABLE:
            v.table = copyTable(L, idx, path);
            break;
        default:
            break;
    }
}

// Raw traversal: a proxy inside copies as an empty table. Throws
// std::runtime_error for a table that contains itself or nests too deeply.
std::unique_ptr<QvsTable> copyTable(lua_State* L, int idx, std::vector<const void*>& path) {
    // The pushes below would shift a relative index such as the -1 that readValue() passes.
    idx = lua_absindex(L, idx);
    const void* self = lua_topointer(L, idx);
    // Only ancestors are in path, so {a = t, b = t} is accepted and stores two separate copies of
    // t.
    if (std::find(path.begin(), path.end(), self) != path.end())
        throw std::runtime_error("QVS: cannot store a table that contains itself");
    if (path.size() >= static_cast<size_t>(QvLua::kMaxDepth))
        throw std::runtime_error("QVS: cannot store a table nested this deeply");
    // Every nesting level leaves its key and value on the Lua stack while the level below is read.
    if (!lua_checkstack(L, 4)) throw std::runtime_error("QVS: Lua stack exhausted");
    path.push_back(self);
    auto t = std::make_unique<QvsTable>();
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        QvsEntry e;
        e.key = readKey(L, -2);
        if (e.key.type != LUA_TBOOLEAN && e.key.type != LUA_TNUMBER && e.key.type != LUA_TSTRING)
            puts("UNKNOWN KEY...");
        try {
            readValue(L, -1, e.value, path);
        } catch (...) {
            // Removes this level's key and value, so the stack is balanced again when the
            // exception reaches storeValue().
            lua_pop(L, 2);
            throw;
        }
        if (!usable(e.value.type)) puts("UNKNOWN VALUE...");
        t->entries.push_back(std::move(e));
        // Drops the value but leaves the key, which lua_next() needs for the next step.
        lua_pop(L, 1);
    }
    path.pop_back();
    return t;
}

// Caller holds the mutex.
void link(Store& s, QvsTable* t) {
    t->id = s.nextId++;
    s.index[t->id] = t;
    for (auto& e : t->entries)
        if (e.value.table) link(s, e.value.table.get());
}

// Caller holds the mutex. Proxies of the tables find nothing afterwards.
void unlink(Store& s, QvsTable* t) {
    s.index.erase(t->id);
    for (auto& e : t->entries)
        if (e.value.table) unlink(s, e.value.table.get());
}

QvsTable* findTable(Store& s, int64_t id) {
    auto it = s.index.find(id);
    return it == s.index.end() ? nullptr : it->second;
}

Snapshot snapshotKey(const QvsKey& k) {
    Snapshot r;
    r.type = k.type;
    if (k.type == LUA_TBOOLEAN)
        r.b = k.b;
    else if (k.type == LUA_TNUMBER)
        r.n = k.n;
    else if (k.type == LUA_TSTRING)
        r.s = k.s;
    else {
        r.type = LUA_TSTRING;
        r.s = kError;
    }
    return r;
}

// errorForUnusable decides what a value of an unsupported type becomes: the error text, as a
// traversal asks for, or nil.
Snapshot snapshotValue(const QvsValue& v, bool errorForUnusable) {
    Snapshot r;
    r.type = v.type;
    switch (v.type) {
        case LUA_TBOOLEAN:
            r.b = v.b;
            break;
        case LUA_TNUMBER:
            r.n = v.n;
            break;
        case LUA_TSTRING:
            r.s = v.s;
            break;
        case LUA_TTABLE:
            r.table = v.table ? v.table->id : -1;
            break;
        default:
            if (errorForUnusable) {
                r.type = LUA_TSTRING;
                r.s = kError;
            } else {
                r.type = LUA_TNIL;
            }
    }
    return r;
}

void pushProxy(lua_State* L, int64_t id);

void pushSnapshot(lua_State* L, const Snapshot& v) {
    switch (v.type) {
        case LUA_TBOOLEAN:
            lua_pushboolean(L, v.b);
            break;
        case LUA_TNUMBER:
            lua_pushnumber(L, v.n);
            break;
        case LUA_TSTRING:
            lua_pushlstring(L, v.s.data(), v.s.size());
            break;
        case LUA_TTABLE:
            pushProxy(L, v.table);
            break;
        default:
            lua_pushnil(L);
    }
}

// The shared-table id of the proxy at idx, or -1 for any other value.
int64_t proxyId(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) return -1;
    lua_pushstring(L, "__tid");
    lua_rawget(L, -2);
    int64_t id = lua_type(L, -1) == LUA_TNUMBER ? static_cast<int64_t>(lua_tonumber(L, -1)) : -1;
    lua_pop(L, 2);
    return id;
}

// One traversal step under the mutex: false at the end.
bool step(int64_t id, const QvsKey& prev, Snapshot& key, Snapshot& value) {
    Store& s = store();
    std::lock_guard<std::mutex> lk(s.mutex);
    QvsTable* t = findTable(s, id);
    if (!t) return false;
    auto it = t->entries.begin();
    if (prev.type != LUA_TNIL) {
        it = std::find_if(t->entries.begin(), t->entries.end(),
                          [&](const QvsEntry& e) { return matches(e.key, prev); });
        if (it == t->entries.end()) return false;
        ++it;
    }
    if (it == t->entries.end()) return false;
    key = snapshotKey(it->key);
    value = snapshotValue(it->value, true);
    return true;
}

// Pushes key and value and returns 2, or nil and 1 at the end.
int pushStep(lua_State* L, int64_t id, const QvsKey& prev) {
    Snapshot key, value;
    if (!step(id, prev, key, value)) {
        lua_pushnil(L);
        return 1;
    }
    pushSnapshot(L, key);
    pushSnapshot(L, value);
    return 2;
}

// The inner scope ends before the push, because pushing can raise a Lua memory error, which must
// not happen while the mutex is held.
int luaIndex(lua_State* L) {
    int64_t id = proxyId(L, 1);
    Snapshot v;
    {
        QvsKey key = readKey(L, 2);
        Store& s = store();
        std::lock_guard<std::mutex> lk(s.mutex);
        if (QvsTable* t = findTable(s, id)) {
            for (auto& e : t->entries)
                if (matches(e.key, key) && usable(e.value.type)) {
                    v = snapshotValue(e.value, false);
                    break;
                }
        }
    }
    pushSnapshot(L, v);
    return 1;
}

// Returns an error text, empty on success; no Lua error is raised here so
// that every C++ object is gone before the caller raises one.
std::string storeValue(lua_State* L) {
    int64_t id = proxyId(L, 1);
    QvsKey key = readKey(L, 2);
    QvsValue value;
    try {
        std::vector<const void*> path;
        // The deep copy is made before the lock is taken, so a large table does not hold up other
        // states and a refused one leaves the store unchanged.
        readValue(L, 3, value, path);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Must be declared before lk: locals are destroyed in reverse order, so the lock goes first.
    std::unique_ptr<QvsTable> old;  // freed after the mutex is released
    Store& s = store();
    std::lock_guard<std::mutex> lk(s.mutex);
    QvsTable* t = findTable(s, id);
    if (!t) return {};
    auto it = std::find_if(t->entries.begin(), t->entries.end(),
                           [&](const QvsEntry& e) { return matches(e.key, key); });
    // The index takes the raw table pointer, which stays valid when the unique_ptr is moved into
    // the entry below.
    if (value.table) link(s, value.table.get());
    if (it != t->entries.end()) {
        if (it->value.table) {
            unlink(s, it->value.table.get());
            old = std::move(it->value.table);
        }
        // Assigning nil removes the entry. Any other value replaces the old one in place, so the
        // key keeps its position in the traversal order.
        if (value.type == LUA_TNIL)
            t->entries.erase(it);
        else
            it->value = std::move(value);
    } else if (value.type != LUA_TNIL) {
        if (key.type != LUA_TBOOLEAN && key.type != LUA_TNUMBER && key.type != LUA_TSTRING) key.s.clear();
        t->entries.push_back({std::move(key), std::move(value)});
    }
    return {};
}

int luaNewIndex(lua_State* L) {
    // A plain buffer outlives the std::string, which must be destroyed before luaL_error() jumps
    // out. Longer texts are cut to 255 characters.
    char err[256] = "";
    {
        std::string e = storeValue(L);
        snprintf(err, sizeof err, "%s", e.c_str());
    }
    if (err[0]) return luaL_error(L, "%s", err);
    return 0;
}

int luaIterate(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Makes a missing second argument nil, which starts the traversal.
    lua_settop(L, 2);
    int64_t id = proxyId(L, 1);
    int n;
    {
        QvsKey prev = readKey(L, 2);
        n = pushStep(L, id, prev);
    }
    return n;
}

// Returns the triple a generic for expects: luaIterate as the iterator, the proxy as its state and
// nil as the first key.
int luaPairs(lua_State* L) {
    luaL_getmetafield(L, 1, "__next");
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// Counts all entries, unlike # on a plain table: one holding x = 1 and [1] = 2 gives 2. A table
// that is gone gives nil, an empty one 0.
int luaLen(lua_State* L) {
    int64_t id = proxyId(L, 1);
    long long n = -1;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lk(s.mutex);
        if (QvsTable* t = findTable(s, id)) n = static_cast<long long>(t->entries.size());
    }
    if (n < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, n);
    return 1;
}

// The outer table must stay empty, since __index and __newindex run only for absent keys. Each
// call builds a new proxy, so two reads of the same shared table give proxies that do not compare
// equal.
void pushProxy(lua_State* L, int64_t id) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 6);
    qvLuaPushFunction(L, luaIndex);
    lua_setfield(L, -2, "__index");
    qvLuaPushFunction(L, luaNewIndex);
    lua_setfield(L, -2, "__newindex");
    qvLuaPushFunction(L, luaIterate);
    lua_setfield(L, -2, "__next");
    qvLuaPushFunction(L, luaPairs);
    lua_setfield(L, -2, "__pairs");
    lua_pushnumber(L, static_cast<lua_Number>(id));
    lua_setfield(L, -2, "__tid");
    qvLuaPushFunction(L, luaLen);
    lua_setfield(L, -2, "__len");
    lua_setmetatable(L, -2);
}

}  // namespace

void qvs_open(lua_State* L) {
    {
        Store& s = store();
        std::lock_guard<std::mutex> lk(s.mutex);
        if (!s.root) {
            s.root = std::make_unique<QvsTable>();
            // Set directly instead of through link(), which would hand out a number from nextId.
            // As the root is always 0, older root proxies work again after a cleanup and a new
            // qvs_open().
            s.root->id = 0;
            s.index[0] = s.root.get();
        }
    }
    pushProxy(L, 0);
    lua_setglobal(L, "QVS");
}

int qvs_next(lua_State* L, int index) {
    // Fixed before the key is popped, which would shift a relative index.
    index = lua_absindex(L, index);
    int64_t id = proxyId(L, index);
    if (id < 0) return lua_next(L, index);
    int n;
    {
        QvsKey prev = readKey(L, -1);
        lua_pop(L, 1);
        n = pushStep(L, id, prev);
    }
    // pushStep() marks the end with a single nil; it is popped so that the stack ends up as after
    // lua_next().
    if (n == 1) {
        lua_pop(L, 1);
        return 0;
    }
    return 1;
}

void qvs_cleanup() {
    // Declared before the lock, so the tree is freed after the mutex is released.
    std::unique_ptr<QvsTable> root;
    Store& s = store();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.index.clear();
    root = std::move(s.root);
}
