// Loading the MariaDB client library: the real one from the system, and
// stand-ins outside the version window or missing a function.
#include "DB/MysqlClient.h"
#include "support/TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// True only when the library handle and every function pointer in the process-wide client table
// are null. Each test checks this after an unload or a refused load, so no entry is left pointing
// into a closed library.
bool tableEmpty() {
    bool empty = DB::mysqlClient.library == nullptr;
// Expands to one check per name in QV_MYSQL_FUNCTIONS, so a function added to that list is covered
// here without an edit.
#define QV_CHECK_EMPTY(f) empty = empty && DB::mysqlClient.f == nullptr;
    QV_MYSQL_FUNCTIONS(QV_CHECK_EMPTY)
#undef QV_CHECK_EMPTY
    return empty;
}

bool stillOpen(const std::string& path) {
    // RTLD_NOLOAD yields a handle only if the library is already resident. That handle counts as a
    // reference, so it must be closed or the probe itself would keep the library loaded.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(MysqlClient, LoadsTheSystemLibraryAndEmptiesTheTableOnUnload) {
    const char* error = nullptr;
    ASSERT_EQ(DB::mysqlLibraryLoad(nullptr, &error), 0) << error;
    int found = 0;
// Each comparison adds 0 or 1. Unlike tableEmpty(), the expected total is fixed and has to change
// along with the list.
#define QV_COUNT(f) found += DB::mysqlClient.f != nullptr;
    QV_MYSQL_FUNCTIONS(QV_COUNT)
#undef QV_COUNT
    EXPECT_EQ(found, 41);
    size_t version = 0;
    DB::mysqlClient.mariadb_get_infov(nullptr, MARIADB_CLIENT_VERSION_ID, &version);
    EXPECT_GE(version, DB::mysqlClientMinVersion);
    EXPECT_LE(version, DB::mysqlClientMinVersion + DB::mysqlClientVersionSpan);
    DB::mysqlLibraryUnload();
    EXPECT_TRUE(tableEmpty());
    DB::mysqlLibraryUnload();  // twice is harmless
}

// A host with the run-time package only has libmariadb.so.3: a
// library_path without a client library of its own takes that one.
TEST(MysqlClient, DirectoryWithoutALibraryTakesTheRunTimePackagesLibrary) {
    qvtest::TempDir dir;
    const char* error = nullptr;
    ASSERT_EQ(DB::mysqlLibraryLoad(dir.path().c_str(), &error), 0) << error;
    // Has to be asked before the unload, while the library is still held.
    EXPECT_TRUE(stillOpen("libmariadb.so.3"));
    DB::mysqlLibraryUnload();
    EXPECT_TRUE(tableEmpty());
}

// The fallback to the run-time library needs a directory that exists; here the load fails and the
// message names the path under library_path.
TEST(MysqlClient, MissingDirectoryGivesTheLoaderMessage) {
    qvtest::TempDir dir;
    const char* error = nullptr;
    EXPECT_EQ(DB::mysqlLibraryLoad(dir.file("missing").c_str(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(dir.file("missing") + "/libmariadb.so: cannot open shared object file"),
              std::string::npos)
        << error;
    EXPECT_TRUE(tableEmpty());
}

TEST(MysqlClient, BrokenLibraryInTheDirectoryGivesTheLoaderMessage) {
    qvtest::TempDir dir;
    // A file that is present but unloadable must fail the load rather than give way to the system
    // library.
    dir.write("libmariadb.so", "not a library\n");
    const char* error = nullptr;
    EXPECT_EQ(DB::mysqlLibraryLoad(dir.path().c_str(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(dir.path() + "/libmariadb.so: "), std::string::npos) << error;
    EXPECT_TRUE(tableEmpty());
}

TEST(MysqlClient, RefusedLibrariesAreClosedWithTheirReason) {
    struct Case {
        const char* variant;
        std::string error;
    } cases[] = {
        {"old", "Invalid MySQL client (libmariadb.so): got version 100700, expected at least version 100808"},
        {"new",
         "Invalid MySQL client (libmariadb.so): got version 101900, expected version 100808 (+/- 1000)"},
        {"noinfov", "undefined symbol: mariadb_get_infov"},
        {"initfails", "Error while initializing MySQL Client library"},
    };
    // The first two cases sit on either side of the window: 100700 is below 100808, and 101900 is
    // above 100808 + 1000 = 101808.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        std::string dir = std::string(QV_FAKE_MARIADB_DIR) + "/" + c.variant;
        const char* error = nullptr;
        EXPECT_EQ(DB::mysqlLibraryLoad(dir.c_str(), &error), -1);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
        EXPECT_TRUE(tableEmpty());
        EXPECT_FALSE(stillOpen(dir + "/libmariadb.so"));
    }
}

}  // namespace
