#pragma once

#include "Util/Json.h"
#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <list>
#include <string>

// Refuses a request that lacks any of the members: throws std::runtime_error
// "Invalid JSON missing: '/a', '/b/c'" naming every missing pointer in the
// given order. Only presence counts (a null member is present); an array
// index must be a plain decimal below the size. An index too large for the
// machine word throws the JSON library's out_of_range instead.
void requireJsonPointers(const json& data, const std::list<json::json_pointer>& pointers);

// True for a host name (labels of letters, digits, "-" and "_" between
// dots, at most 253 characters), an IPv4 address, or an IPv6 address in
// brackets ("[::1]"): nothing that a URL or a command line could read as a
// user, a port, a path or an option.
bool isHostLiteral(const std::string& host);

// Creates a new private directory "/tmp/qvbackup.XXXXXX" (mode 0700) and
// returns its path; the caller owns and removes it. hold gets the directory
// open and locked (shared flock): while it is held, a starting worker takes
// the directory for one in use. Throws std::runtime_error "Failed to create
// temporary backup dir '<template>': <reason>".
std::string makeTempBackupDir(UniqueFd& hold);

// At the worker's start: removes what an earlier worker that died left
// behind. Only the worker makes these, so they can be told apart: SSH key
// files (regular files whose names start with ".") directly below runDir,
// and the directories "qvbackup.*" directly below tmpDir that are private
// (0700), owned by root or toolUid, and locked by nobody. Links are never
// followed; what cannot be removed is logged at WARNING. Returns how many
// such directories were still locked (a dead worker's tool that has not
// ended yet, or another daemon's live job).
unsigned removeWorkerLeftovers(const std::string& runDir, const std::string& tmpDir, uid_t toolUid);

// Opens path for reading as a regular file, neither a link nor a FIFO that
// would block the single-threaded worker; the descriptor blocks again once
// open. On failure the descriptor is invalid and failure holds the reason
// (the system's error text, or "Not a regular file").
UniqueFd openRegularFile(const std::string& path, std::string& failure);
