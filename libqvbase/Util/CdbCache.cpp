/*
 * Keeps one Cdb per exact path string; opening runs under the cache lock, so threads racing for a
 * new file share a single opening.
 */
#include "Util/CdbCache.h"

std::map<std::string, std::unique_ptr<Cdb>> CdbCache::cache;
std::mutex CdbCache::_mtx;

Cdb* CdbCache::get(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = cache.find(fileName);
    if (it != cache.end()) return it->second.get();
    auto cdb = std::make_unique<Cdb>(fileName);
    Cdb* raw = cdb.get();
    cache.emplace(fileName, std::move(cdb));
    return raw;
}

void CdbCache::clearCache() {
    std::lock_guard<std::mutex> lock(_mtx);
    cache.clear();
}
