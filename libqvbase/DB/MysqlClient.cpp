#include "DB/MysqlClient.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace DB {

MysqlClient mysqlClient;

namespace {

// The reason of the last failed load (the dynamic loader's and the version
// messages); read through the driver's error text.
char loadError[256];

const char* setError(const char* text) {
    snprintf(loadError, sizeof loadError, "%s", text ? text : "Unknown error");
    return loadError;
}

void closeLibrary() {
    if (mysqlClient.library) dlclose(mysqlClient.library);
    mysqlClient = MysqlClient();
}

}  // namespace

int mysqlLibraryLoad(const char* dir, const char** error) {
    const char* dummy;
    if (!error) error = &dummy;
    // A built-in driver is one table for the whole process: a further load
    // must not pull the library from under open connections.
    if (mysqlClient.library) return 0;
    // A library placed in dir comes first; where dir holds none, the client
    // library of the run-time package (libmariadb3), found by the dynamic
    // loader: the unversioned name comes only with the development package.
    // A dir that is not there is the caller's error, said as the loader says.
    std::string path = dir && *dir ? std::string(dir) + "/libmariadb.so" : std::string();
    struct stat st {};
    if (path.empty() || (::access(path.c_str(), F_OK) != 0 && errno == ENOENT && ::stat(dir, &st) == 0 &&
                         S_ISDIR(st.st_mode)))
        path = "libmariadb.so.3";
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
        *error = setError(dlerror());
        return -1;
    }
    mysqlClient.library = lib;
    dlerror();
#define QV_MYSQL_LOOKUP(f)                                                       \
    if (std::string_view(#f) == "mariadb_get_infov") {                           \
        /* The version is asked of mariadb_get_infov; the old call must work. */ \
        mysqlClient.mysql_get_client_version();                                  \
    }                                                                            \
    mysqlClient.f = reinterpret_cast<decltype(&::f)>(dlsym(lib, #f));            \
    if (!mysqlClient.f) {                                                        \
        const char* why = dlerror();                                             \
        *error = setError(why ? why : #f ": undefined symbol");                  \
        closeLibrary();                                                          \
        return -1;                                                               \
    }
    QV_MYSQL_FUNCTIONS(QV_MYSQL_LOOKUP)
#undef QV_MYSQL_LOOKUP

    size_t version = 0;
    mysqlClient.mariadb_get_infov(nullptr, MARIADB_CLIENT_VERSION_ID, &version);
    char msg[256];
    if (version < mysqlClientMinVersion) {
        snprintf(msg, sizeof msg,
                 "Invalid MySQL client (libmariadb.so): got version %lu, expected at least version %lu",
                 (unsigned long)version, mysqlClientMinVersion);
        *error = setError(msg);
        closeLibrary();
        return -1;
    }
    if (version > mysqlClientMinVersion + mysqlClientVersionSpan) {
        snprintf(msg, sizeof msg,
                 "Invalid MySQL client (libmariadb.so): got version %lu, expected version %lu (+/- 1000)",
                 (unsigned long)version, mysqlClientMinVersion);
        *error = setError(msg);
        closeLibrary();
        return -1;
    }
    if (mysqlClient.mysql_server_init(0, nullptr, nullptr) != 0) {
        *error = setError("Error while initializing MySQL Client library");
        closeLibrary();
        return -1;
    }
    return 0;
}

void mysqlLibraryUnload() {
    if (!mysqlClient.library) return;
    mysqlClient.mysql_server_end();
    closeLibrary();
}

}  // namespace DB
