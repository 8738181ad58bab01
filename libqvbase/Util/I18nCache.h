#pragma once

#include "Util/I18nFile.h"

#include <map>
#include <memory>
#include <string>

// Mapped catalogues by path, including the paths that failed to open, so a
// missing catalogue is reported once. Not locked: one thread at a time.
class I18nCache {
public:
    I18nCache() = delete;

    // The catalogue at path, opened on first use; null when it could not be
    // opened (a warning is logged the first time). Never throws for a bad
    // or missing file.
    static I18nFile* get(const std::string& path);
    // Closes every catalogue; texts they returned become invalid.
    static void clearCache();

    static std::map<std::string, std::unique_ptr<I18nFile>> _cache;
};
