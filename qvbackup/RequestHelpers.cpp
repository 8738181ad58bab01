#include "RequestHelpers.h"

#include "Util/StringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

void requireJsonPointers(const json& data, const std::list<json::json_pointer>& pointers) {
    std::string missing;
    for (const json::json_pointer& pointer : pointers) {
        if (data.contains(pointer)) continue;
        if (!missing.empty()) missing += ", ";
        missing += "'" + pointer.to_string() + "'";
    }
    if (!missing.empty()) throw std::runtime_error("Invalid JSON missing: " + missing);
}

std::string makeTempBackupDir() {
    char path[] = "/tmp/qvbackup.XXXXXX";
    errno = 0;
    if (!mkdtemp(path))
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create temporary backup dir '%s': %s", path, strerror(errno)));
    return path;
}
