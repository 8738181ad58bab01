#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One System V shared-memory segment whose key is ftok() of the directory of
// a file path and a project number, so every process that knows a daemon's
// pid-file path finds the daemon's segment. The object only attaches and
// detaches; the segment itself lives until remove().
//
// Used on the main thread only.
class SharedMemory {
public:
    // With create, makes a new segment (mode 0640), replacing a leftover one
    // that nobody is attached to, and one that is not ours (owner or creator
    // not this effective user, or another mode) at once with a WARNING.
    // Without, opens the existing segment; one that is not ours is refused,
    // a leftover with nobody attached is removed, both reported by a throw.
    // Throws std::runtime_error on every failure. Does not attach.
    SharedMemory(const std::string& path, uint32_t project, size_t size, bool create);
    // Detaches; the segment stays.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Attaches read-write on first use; later calls return the same address.
    // Throws std::runtime_error when the segment cannot be attached.
    void* attach();
    // Result of shmdt(), 0 when not attached.
    int detach();
    // Detaches and marks the segment for removal; result of shmctl().
    int remove();

private:
    int id = -1;
    void* address = nullptr;
};
