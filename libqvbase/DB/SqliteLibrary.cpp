// SQLite is loaded on first use. The library defines the SQLite functions it
// calls; each takes SQLite's own function on its first call, opening SQLite
// then if no call has yet. A program that opens no SQLite database (qvlua,
// most Lua scripts) neither maps SQLite nor binds its 1,600 symbols at start.
//
// These definitions are not exported (exports.txt): they serve the library's
// own calls only; a program that calls SQLite itself links it.
//
// Threads: any thread may make the first call (function statics). SQLite is
// a dependency of the package: when it cannot be loaded the program stops
// with the loader's message, as it did when SQLite was loaded at start.
// Nothing is unloaded.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* sqliteLibraryHandle() {
    static void* const handle = [] {
        void* h = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            fprintf(stderr, "libqvbase: cannot load SQLite: %s\n", dlerror());
            abort();
        }
        return h;
    }();
    return handle;
}

template <class F>
F sqliteLibraryFunction(const char* name) {
    void* p = dlsym(sqliteLibraryHandle(), name);
    if (p == nullptr) {
        fprintf(stderr, "libqvbase: SQLite lacks %s\n", name);
        abort();
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

#define QV_SQLITE_CALL(name, ...)                                             \
    static const auto real = sqliteLibraryFunction<decltype(&::name)>(#name); \
    return real(__VA_ARGS__)

int sqlite3_bind_double(sqlite3_stmt* s, int i, double v) {
    QV_SQLITE_CALL(sqlite3_bind_double, s, i, v);
}
int sqlite3_bind_int(sqlite3_stmt* s, int i, int v) {
    QV_SQLITE_CALL(sqlite3_bind_int, s, i, v);
}
int sqlite3_bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 v) {
    QV_SQLITE_CALL(sqlite3_bind_int64, s, i, v);
}
int sqlite3_bind_null(sqlite3_stmt* s, int i) {
    QV_SQLITE_CALL(sqlite3_bind_null, s, i);
}
int sqlite3_bind_text(sqlite3_stmt* s, int i, const char* t, int n, void (*d)(void*)) {
    QV_SQLITE_CALL(sqlite3_bind_text, s, i, t, n, d);
}
int sqlite3_busy_timeout(sqlite3* db, int ms) {
    QV_SQLITE_CALL(sqlite3_busy_timeout, db, ms);
}
int sqlite3_changes(sqlite3* db) {
    QV_SQLITE_CALL(sqlite3_changes, db);
}
int sqlite3_clear_bindings(sqlite3_stmt* s) {
    QV_SQLITE_CALL(sqlite3_clear_bindings, s);
}
int sqlite3_close(sqlite3* db) {
    QV_SQLITE_CALL(sqlite3_close, db);
}
int sqlite3_column_count(sqlite3_stmt* s) {
    QV_SQLITE_CALL(sqlite3_column_count, s);
}
double sqlite3_column_double(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_double, s, c);
}
int sqlite3_column_int(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_int, s, c);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_int64, s, c);
}
const char* sqlite3_column_name(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_name, s, c);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_text, s, c);
}
int sqlite3_column_type(sqlite3_stmt* s, int c) {
    QV_SQLITE_CALL(sqlite3_column_type, s, c);
}
const char* sqlite3_errmsg(sqlite3* db) {
    QV_SQLITE_CALL(sqlite3_errmsg, db);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err) {
    QV_SQLITE_CALL(sqlite3_exec, db, sql, cb, arg, err);
}
int sqlite3_finalize(sqlite3_stmt* s) {
    QV_SQLITE_CALL(sqlite3_finalize, s);
}
void sqlite3_free(void* p) {
    QV_SQLITE_CALL(sqlite3_free, p);
}
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
    QV_SQLITE_CALL(sqlite3_last_insert_rowid, db);
}
const char* sqlite3_libversion(void) {
    QV_SQLITE_CALL(sqlite3_libversion);
}
int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
    QV_SQLITE_CALL(sqlite3_open_v2, file, db, flags, vfs);
}
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int n, sqlite3_stmt** s, const char** tail) {
    QV_SQLITE_CALL(sqlite3_prepare_v2, db, sql, n, s, tail);
}
int sqlite3_reset(sqlite3_stmt* s) {
    QV_SQLITE_CALL(sqlite3_reset, s);
}
int sqlite3_step(sqlite3_stmt* s) {
    QV_SQLITE_CALL(sqlite3_step, s);
}

#undef QV_SQLITE_CALL
