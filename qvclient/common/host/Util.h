#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Helpers the agent and the backup daemon share. Everything here keeps no
// state and may run on any thread, except randomEngine() (see there).
namespace common::Util {

// Creates target with its missing parents, but only below prefix, and gives
// every directory it created exactly `mode` (not reduced by the umask). A
// target that exists already (links followed) is left alone. Parents are
// opened one by one without following symbolic links below the last existing
// ancestor, so a link swapped in while the path is built is refused rather
// than followed. Throws std::runtime_error "path contains .." or
// "Path not within prefix!", and std::filesystem::filesystem_error for
// system failures (a missing prefix among them).
void mkdirRec(const std::string& prefix, const std::string& target, int mode);

// Inflates one gzip stream into fd, writing everything it produces. Throws
// std::runtime_error "Can't decompress file" (inflater set-up),
// "Error while decompressing file (<zlib code>)" for corrupt input and for a
// stream that ends before its trailer (code -5), or
// "Failed to write to destination fd: <error>".
// Throws "Decompressed data exceeds <maxOut> bytes" once more than maxOut
// bytes would be written.
void gunzipToFd(const void* data, size_t len, int fd, size_t maxOut = SIZE_MAX);

// Puts the calling process into the best-effort I/O class at `level` (0 to
// 7). Any other level, or a refusal of the kernel, logs a warning and
// returns false.
bool setIoPriority(unsigned level);

// Fills all of bytes from OpenSSL's generator; its status (1 = success).
int fillRandomBytes(std::vector<unsigned char>& bytes);

// The next number of a process-wide mt19937 seeded once from the system's
// random device. Not locked: concurrent callers bring their own lock.
uint32_t randomEngine();

// Sorts in byte order and drops duplicates.
void sortUnique(std::vector<std::string>& list);

// -1, 0 or 1 comparing dotted version numbers part by part ("2.0" equals
// "2"). A part that is not a number throws std::invalid_argument, one out
// of 32-bit range std::out_of_range (both with the text "stoi").
int compareVersions(const std::string& a, const std::string& b);

}  // namespace common::Util
