#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Account lookups and small JSON helpers. Static members only; all are
// reentrant and may be called from any thread.
class Util {
public:
    Util() = delete;

    // (uid, gid) of the user. Throws "user not found" or
    // "getpwnam_r failed: <error>".
    static std::pair<uint32_t, uint32_t> getpwnam(const std::string& name);
    // Throws "group not found" or "getgrnam_r failed: <error>".
    static uint32_t getgrnam(const std::string& name);
    // Throws "user not found" or "getpwuid_r failed: <error>".
    static std::string getpwuid(uint32_t uid);
    // Throws "group not found" or "getgrgid_r failed: <error>".
    static std::string getgrgid(uint32_t gid);

    // True when every key names a member of the object; an empty list is
    // true for any value, a non-object is false for a non-empty list.
    static bool jsonContainsAll(const json& value, const std::vector<const char*>& keys);
};
