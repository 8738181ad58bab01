// The built-in driver list and the loader of drivers by name.
#include "DB/SqlWriter.h"
#include "DB/db.h"
#include "DB/dbDriverError.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t errorBufSize = 256;

// This thread's failure texts, one per driver it failed on; a thread that
// fails on more drivers than this reuses the oldest slot. Fixed buffers: the
// C entry points that set them cannot let an allocation failure out.
struct ThreadDriverError {
    const DB_DRV* drv;
    char text[errorBufSize];
};
constexpr size_t threadDriverErrorSlots = 4;
thread_local ThreadDriverError threadDriverErrors[threadDriverErrorSlots];
thread_local size_t threadDriverErrorNext = 0;

ThreadDriverError* threadDriverError(const DB_DRV* drv) {
    for (ThreadDriverError& e : threadDriverErrors)
        if (e.drv == drv) return &e;
    return nullptr;
}

// Runs init; on failure reports the driver's text and undoes init.
DB_DRV* initDriver(DB_DRV* drv, const char* libraryDir, const char** error) {
    if (drv->init(drv, libraryDir, &sqlWriterInterface) == 0) return drv;
    if (error) *error = drv->error;
    drv->cleanup(drv);
    return nullptr;
}

// The loader's message outlives the failed load: dlerror's text does not.
const char* keepLoaderError(const char* text) {
    static thread_local std::string kept;
    kept = text ? text : "Unknown error";
    return kept.c_str();
}

DB_DRV* loadLibrary(const char* name, const char* libraryDir, const char** error) {
    std::string path = std::string(libraryDir ? libraryDir : ".") + "/db_" + name + ".so";
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
        if (error) *error = keepLoaderError(dlerror());
        return nullptr;
    }
    auto* drv = static_cast<DB_DRV*>(std::calloc(1, sizeof(DB_DRV)));
    if (!drv) {
        dlclose(lib);
        if (error) *error = "Out of memory";
        return nullptr;
    }
    drv->error_buf = static_cast<char*>(std::calloc(1, errorBufSize));
    if (!drv->error_buf) {
        std::free(drv);
        dlclose(lib);
        if (error) *error = "Out of memory (error buffer)";
        return nullptr;
    }
    drv->handle = lib;
    struct {
        const char* symbol;
        void** entry;
    } entries[] = {
        {"drv_init", reinterpret_cast<void**>(&drv->init)},
        {"drv_cleanup", reinterpret_cast<void**>(&drv->cleanup)},
        {"drv_get_name", reinterpret_cast<void**>(&drv->get_name)},
        {"drv_get_software", reinterpret_cast<void**>(&drv->get_software)},
        {"drv_get_version", reinterpret_cast<void**>(&drv->get_version)},
    };
    for (auto& e : entries) {
        dlerror();
        *e.entry = dlsym(lib, e.symbol);
        if (const char* message = dlerror()) {
            if (error) *error = keepLoaderError(message);
            std::free(drv->error_buf);
            std::free(drv);
            dlclose(lib);
            return nullptr;
        }
    }
    if (drv->init(drv, libraryDir, &sqlWriterInterface) == 0) return drv;
    if (error) *error = keepLoaderError(drv->error);
    drv->cleanup(drv);
    std::free(drv->error_buf);
    std::free(drv);
    dlclose(lib);
    return nullptr;
}

}  // namespace

namespace DB {

void setDriverError(const DB_DRV* drv, const char* text) {
    ThreadDriverError* e = threadDriverError(drv);
    if (!e) {
        e = &threadDriverErrors[threadDriverErrorNext];
        threadDriverErrorNext = (threadDriverErrorNext + 1) % threadDriverErrorSlots;
        e->drv = drv;
    }
    std::strncpy(e->text, text ? text : "", errorBufSize - 1);
    e->text[errorBufSize - 1] = '\0';
}

void clearDriverError(const DB_DRV* drv) {
    if (ThreadDriverError* e = threadDriverError(drv)) e->drv = nullptr;
}

}  // namespace DB

DB_DRV* drv_static_list[] = {&drv_mariadb, &drv_sqlite, nullptr};

extern "C" DB_DRV* db_drv_load(const char* name, const char* libraryDir, const char** error) {
    if (!name) {
        if (error) *error = "No driver selected.";
        return nullptr;
    }
    for (DB_DRV** p = drv_static_list; *p; ++p) {
        DB_DRV* drv = *p;
        if (!drv->name || strcasecmp(drv->name, name) != 0) continue;
        DB::clearDriverError(drv);
        // A built-in table is shared by every load; a second load replaces its buffer.
        std::free(drv->error_buf);
        drv->error_buf = static_cast<char*>(std::calloc(1, errorBufSize));
        if (!drv->error_buf) {
            if (error) *error = "Out of memory (error buffer)";
            return nullptr;
        }
        return initDriver(drv, libraryDir, error);
    }
    return loadLibrary(name, libraryDir, error);
}

extern "C" void db_drv_unload(DB_DRV* drv) {
    if (!drv) return;
    DB::clearDriverError(drv);
    drv->cleanup(drv);
    // error may point into the buffer that goes now.
    if (drv->error == drv->error_buf) drv->error = nullptr;
    std::free(drv->error_buf);
    drv->error_buf = nullptr;
    if (drv->handle) {
        void* lib = drv->handle;
        std::free(drv);
        dlclose(lib);
    }
}

extern "C" void db_drv_set_log_fn(DB_DRV* drv, void (*fn)(const char*)) {
    if (drv) drv->logger = fn;
}

extern "C" void db_drv_log(DB_DRV* drv, const char* text) {
    if (drv && drv->logger) drv->logger(text);
}

extern "C" const char* db_drv_get_name(DB_DRV* drv) {
    return drv ? drv->get_name(drv) : nullptr;
}

extern "C" const char* db_drv_get_software(DB_DRV* drv) {
    return drv ? drv->get_software(drv) : nullptr;
}

extern "C" const char* db_drv_get_version(DB_DRV* drv) {
    return drv ? drv->get_version(drv) : nullptr;
}

extern "C" int db_drv_thread_init(DB_DRV* drv) {
    return drv && drv->thread_init ? drv->thread_init(drv) : 0;
}

extern "C" int db_drv_thread_cleanup(DB_DRV* drv) {
    return drv && drv->thread_cleanup ? drv->thread_cleanup(drv) : 0;
}

extern "C" const char* db_drv_error(DB_DRV* drv) {
    if (!drv) return nullptr;
    // This thread's own failure first; else what the driver's init left.
    if (const ThreadDriverError* e = threadDriverError(drv)) return e->text;
    return drv->error;
}
