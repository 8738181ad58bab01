#pragma once

#include "Util/Json.h"

#include <list>
#include <string>

// Refuses a request that lacks any of the members: throws std::runtime_error
// "Invalid JSON missing: '/a', '/b/c'" naming every missing pointer in the
// given order. Only presence counts (a null member is present); an array
// index must be a plain decimal below the size. An index too large for the
// machine word throws the JSON library's out_of_range instead.
void requireJsonPointers(const json& data, const std::list<json::json_pointer>& pointers);

// Creates a new private directory "/tmp/qvbackup.XXXXXX" (mode 0700) and
// returns its path; the caller owns and removes it. Throws std::runtime_error
// "Failed to create temporary backup dir '<template>': <reason>".
std::string makeTempBackupDir();
