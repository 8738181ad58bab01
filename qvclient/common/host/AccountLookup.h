#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

// Reentrant user and group lookups for the file and quota functions. The
// buffer starts at the system's suggested size (1024 without one) and doubles
// on a too-small report up to 64 KiB; the size reached is kept in the
// caller's word for later calls. Any thread may call; the word needs no lock.
namespace AccountLookup {

size_t initialSize();

// 0 with *found telling whether the name exists (and the ids when it does),
// or the lookup's error number. *errnoAfter receives errno as the lookup
// left it (callers report it for unknown names).
int user(std::atomic<size_t>& size, const char* name, bool* found, uid_t* uid, gid_t* gid, int* errnoAfter);
int group(std::atomic<size_t>& size, const char* name, bool* found, gid_t* gid, int* errnoAfter);

}  // namespace AccountLookup
