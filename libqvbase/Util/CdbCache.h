#pragma once

#include "Util/Cdb.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

// One open Cdb per file name for the whole process.
class CdbCache {
public:
    CdbCache() = delete;

    // The cached object for the file, opened on first use. A failure to
    // open throws Cdb's error and caches nothing. Any thread.
    static Cdb* get(const std::string& fileName);
    // Destroys every cached object; views they handed out become invalid.
    // Any thread.
    static void clearCache();

    static std::map<std::string, std::unique_ptr<Cdb>> cache;
    static std::mutex _mtx;
};
