#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct lua_State;

// One embedded Lua 5.2 interpreter with the system's environment: the
// standard libraries, a module path limited to the system's Lua directory,
// the QV table with the native modules and installation facts, QV.log and
// the shared-table proxy QVS.
//
// Threads: a QvLua and its state belong to one thread at a time; the class
// takes no lock for the state. It may be handed to another thread between
// uses, and is destroyed by whichever thread holds it then (its owner: a
// job-queue worker at its end, the worker process after start-up); mutexes
// it still holds are forced open. fromState() and liveStates() may be
// called from any thread. What all states of a process
// share (QVS, named mutexes, time-outs, the log bridge, the registry of
// states) is locked by its own module.
class QvLua {
public:
    // A failed load, run or call. traceback is empty unless the failure was a
    // Lua runtime error.
    class exception : public std::runtime_error {
    public:
        exception(const std::string& message, std::string tb)
            : std::runtime_error(message), traceback(std::move(tb)) {}
        std::string traceback;
    };

    // Brackets native code that touches a Lua stack: restores the top saved
    // at construction. A stack found below that top throws
    // std::runtime_error (from the destructor only while no other exception
    // is in flight).
    class StackGuard {
    public:
        explicit StackGuard(QvLua& lua);
        explicit StackGuard(lua_State* L);
        ~StackGuard() noexcept(false);
        StackGuard(const StackGuard&) = delete;
        StackGuard& operator=(const StackGuard&) = delete;
        void restore();

    private:
        lua_State* _L;
        int _top;
        int _uncaught;
    };

    // A path to a Lua value: a global name followed by keys. Resolved on each
    // use; the QvLua must outlive the reference. Use it on the thread that
    // owns the QvLua.
    class Ref {
    public:
        using Key = std::variant<std::string, double, int>;

        Ref(QvLua& lua, std::string name) : _lua(&lua), _name(std::move(name)) {}

        Ref operator[](const char* key) const { return with(std::string(key)); }
        Ref operator[](const std::string& key) const { return with(key); }
        Ref operator[](int key) const { return with(key); }
        Ref operator[](double key) const { return with(key); }

        // Pushes the global, every intermediate table and, on top, the value,
        // leaving the last `drop` keys unapplied. A step through a value that
        // is not a table throws QvLua::exception "'<path>' is not indexable";
        // the stack is then left as it was.
        void push(size_t drop = 0) const;

        // A string or number as text; other types throw std::runtime_error.
        std::string asString() const;
        // nil, boolean, number, string or table as JSON; other types throw
        // std::runtime_error.
        nlohmann::json asJson() const;
        // Calls the value without arguments; its first result (null if none).
        nlohmann::json callFirst() const;
        // Calls the value and returns every result, in order, as an array.
        nlohmann::json call() const;
        // Calls the value with one argument made from `arg` (a discarded value
        // gives none) and returns every result as an array.
        nlohmann::json call(const nlohmann::json& arg) const;

        const std::string& name() const { return _name; }
        const std::vector<Key>& keys() const { return _keys; }
        QvLua& lua() const { return *_lua; }

    private:
        Ref with(Key key) const;
        nlohmann::json results(int base) const;

        QvLua* _lua;
        std::string _name;
        std::vector<Key> _keys;
    };

    // Throws QvLua::exception "Failed to initialize lua state!" when no state
    // can be made.
    QvLua();
    // QvLua() followed by runFile(path); a failing file destroys the state and
    // the exception passes on.
    explicit QvLua(const std::string& path);
    ~QvLua();
    QvLua(const QvLua&) = delete;
    QvLua& operator=(const QvLua&) = delete;

    // The QvLua of a live state; std::out_of_range for any other state.
    static QvLua& fromState(lua_State* L);
    // Number of QvLua objects alive in the process.
    static size_t liveStates();
    // The Lua directory a new state uses: $QV_LUA_PATH when set (even
    // empty), else /usr/lib/quelvane/lua.
    static std::string luaDirectory();

    // Loading leaves the compiled chunk on the stack; a failure throws
    // QvLua::exception (empty traceback) and leaves the error value there.
    void loadFile(const std::string& path);
    void loadString(const std::string& chunk);
    // Load and run with all results left on the stack.
    void runFile(const std::string& path);
    void runString(const std::string& chunk);

    // Calls the function below the top nargs values in protected mode with
    // the traceback handler; nresults -1 keeps all. Any failure throws
    // QvLua::exception with the message and traceback, leaving the error value
    // on the stack. Named mutexes the state still holds are forced open
    // afterwards, whether the call failed or not.
    void pcall(int nargs, int nresults);
    void call() { pcall(0, 0); }
    void call(int nargs, int nresults) { pcall(nargs, nresults); }
    // Forces open every named mutex this state holds.
    void unlockMutexes();

    lua_State* getState() const { return _state; }
    int getTop() const;

    void pushString(const char* s);
    void pushString(const std::string& s);  // keeps embedded NUL bytes
    void pushInteger(int n);
    void pushNumber(double n);
    void pushBoolean(bool b);
    void pushNil();
    std::string toString(int index);
    int64_t toInteger(int index);
    double toNumber(int index);
    bool toBoolean(int index);
    bool isString(int index);
    bool isNumber(int index);
    bool isBoolean(int index);
    bool isNil(int index);
    bool isFunction(int index);
    bool isCFunction(int index);
    bool isUserdata(int index);
    bool isUserdataOf(const char* typeName, int index);
    // Raise Lua argument errors: call only from Lua-called native code.
    std::string checkString(int index);
    int64_t checkInteger(int index);
    double checkNumber(int index);
    void getGlobal(const char* name);
    void getGlobal(const std::string& name) { getGlobal(name.c_str()); }
    void setGlobal(const char* name);
    void setGlobal(const std::string& name) { setGlobal(name.c_str()); }
    void newTable();
    void setTable(int index);
    // Stores key = value (both as strings) into the table at index; 0 means
    // the table just below the two pushed values.
    void setField(const std::string& key, const std::string& value, int index = 0);
    int type(int index);
    std::string typeName(int index);
    void pop(int n);
    int next(int index);
    // Line and file-name part of the Lua function that called the running
    // native function; (0, "") when there is none.
    std::pair<int, std::string> callerInfo();

    // Lua <-> JSON. Both directions refuse values nested deeper than
    // kMaxDepth and tables that contain themselves (std::runtime_error).
    static constexpr int kMaxDepth = 200;
    // Pushes the Lua form of a value; returns the number pushed (0 for a
    // discarded value). A byte array throws "not yet implemented!". On a
    // throw a partly built table may stay on the stack.
    static int pushJson(lua_State* L, const nlohmann::json& value);
    static int pushJsonObject(lua_State* L, const nlohmann::json& object);
    static int pushJsonArray(lua_State* L, const nlohmann::json& array);
    // The JSON form of the value at an absolute index. A table whose keys are
    // exactly 1..n is an array, one with only string keys an object; any
    // other mix fails with the JSON library's type error 305.
    static nlohmann::json toJson(lua_State* L, int index);
    static nlohmann::json tableToJson(lua_State* L, int index);
    [[noreturn]] static void throwNotImplemented();
    int pushJson(const nlohmann::json& value);
    nlohmann::json toJson(int index);

    // Last error text and traceback recorded by the message handler or a
    // failed load; never cleared.
    std::string error;
    std::string traceback;

private:
    static int messageHandler(lua_State* L);
    void loadStatus(int status);

    lua_State* _state = nullptr;
};

// The command result convention over `call`, which runs a Lua function and
// returns every result as a JSON array: reply["status"] from the boolean
// first result, reply["msg"] from a message string after false or from a Lua
// error (QvLua::exception, logged with its traceback); logs "<logName> OK",
// " ERROR: <msg>" or " ERROR". Returns the status. `results`, when given,
// receives the results (empty after a Lua error). Other exceptions pass on.
bool luaResultConvention(nlohmann::json& reply, const std::string& logName,
                         const std::function<nlohmann::json()>& call, nlohmann::json* results = nullptr);

// Runs a Lua command handler: calls `function` with the payload as its one
// argument and sets reply["status"] from its boolean first result, and
// reply["msg"] from a message string after false or from a Lua error. Logs
// the outcome under logName. Returns the status. Lua failures are reported in
// the reply; JSON errors (no results: 401, a non-boolean first result: 302,
// a result that cannot be converted: 305) pass on to the caller.
bool callLuaHandler(nlohmann::json& reply, const std::string& logName, const QvLua::Ref& function,
                    nlohmann::json&& payload);
