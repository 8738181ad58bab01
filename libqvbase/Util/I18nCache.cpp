/*
 * Opens a catalogue on the first request for its path and lends out pointers that the cache keeps
 * owning.
 */
#include "Util/I18nCache.h"

#include "Util/Log.h"

#include <stdexcept>

std::map<std::string, std::unique_ptr<I18nFile>> I18nCache::_cache;

I18nFile* I18nCache::get(const std::string& path) {
    auto it = _cache.find(path);
    if (it != _cache.end()) return it->second.get();
    std::unique_ptr<I18nFile> file;
    try {
        file = std::make_unique<I18nFile>(path);
    } catch (const std::runtime_error& e) {
        QV_LOG(Log::WARNING, Log::Category::Default, "Can't open file " + path + ": " + e.what());
    }
    // After a failed open file is still null; storing it makes later calls return null without
    // another attempt.
    return _cache.emplace(path, std::move(file)).first->second.get();
}

void I18nCache::clearCache() {
    _cache.clear();
}
