/*
 * Checks the two sources of a driver: the table built into the library, searched without regard to
 * case, and a shared library called db_ plus the driver's name. The tests follow a load to its
 * end, looking at the error text of a failed one and at what unloading gives back.
 */
#include "DB/DBException.h"
#include "DB/Driver.h"
#include "DB/db.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
// load it. A hit adds a reference, which dlclose has to drop or the library would stay.
bool stillLoaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(DbLoader, BuiltInDriversByNameIgnoringCase) {
    const char* error = nullptr;
    DB_DRV* drv = db_drv_load("SQLite", nullptr, &error);
    ASSERT_EQ(drv, &drv_sqlite) << error;
    EXPECT_NE(drv->error_buf, nullptr);
    EXPECT_EQ(db_drv_thread_init(drv), 0);
    EXPECT_STREQ(db_drv_get_name(drv), "SQLite");
    db_drv_log(drv, "no callback: nothing happens");
    db_drv_unload(drv);
    EXPECT_EQ(drv_sqlite.error_buf, nullptr);
    db_drv_unload(nullptr);

    EXPECT_EQ(db_drv_load(nullptr, nullptr, &error), nullptr);
    EXPECT_STREQ(error, "No driver selected.");
    EXPECT_EQ(drv_static_list[0], &drv_mariadb);
    EXPECT_EQ(drv_static_list[1], &drv_sqlite);
    EXPECT_EQ(drv_static_list[2], nullptr);
}

TEST(DbLoader, UnknownNameTriesTheLibraryInTheCurrentDirectory) {
    try {
        DB::Driver d("nosuch", nullptr);
        FAIL() << "loaded nosuch";
    } catch (const DB::DBException& e) {
        EXPECT_NE(std::string(e.what()).find("./db_nosuch.so"), std::string::npos) << e.what();
        EXPECT_EQ(e.sql(), nullptr);
    }
}

TEST(DbLoader, LibraryWithoutAnEntryPointFailsAndIsClosed) {
    const std::string dir = QV_TEST_DRIVER_DIR;
    const char* error = nullptr;
    // The library opens but lacks drv_get_version; the loader must name the symbol and close the
    // library again.
    EXPECT_EQ(db_drv_load("x", dir.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("drv_get_version"), std::string::npos) << error;
    EXPECT_FALSE(stillLoaded(dir + "/db_x.so"));

    DB_DRV* whole = db_drv_load("whole", dir.c_str(), &error);
    ASSERT_NE(whole, nullptr) << error;
    EXPECT_STREQ(whole->name, "whole");
    EXPECT_STREQ(db_drv_get_version(whole), "1.0");
    EXPECT_TRUE(stillLoaded(dir + "/db_whole.so"));
    db_drv_unload(whole);
    EXPECT_FALSE(stillLoaded(dir + "/db_whole.so"));
}

}  // namespace
