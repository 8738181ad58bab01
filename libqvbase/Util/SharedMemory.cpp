/*
 * Opens or makes the segment that tells whether a daemon runs: a segment of ours with a process
 * attached means a live daemon, one with nobody attached is a leftover and is removed. The
 * constructor only settles id; attach() maps the memory. A maker must therefore attach before
 * others look, or its new segment counts as a leftover.
 */
#include "Util/SharedMemory.h"

#include "Util/Log.h"

#include <libgen.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {
// Reads errno, so call it before anything else can change that.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + strerror(errno));
}

constexpr unsigned SEGMENT_MODE = 0640;

// Anybody may make a segment with our key: only one made by our own user, as
// we make it, is believed (it holds the pid that status and stop act on).
bool ours(const struct shmid_ds& ds) {
    // The owner can be changed later, the creator cannot, so both are compared. The mask drops
    // status bits the kernel keeps in mode.
    return ds.shm_perm.uid == geteuid() && ds.shm_perm.cuid == geteuid() &&
           (ds.shm_perm.mode & 0777) == SEGMENT_MODE;
}

std::string describe(const struct shmid_ds& ds) {
    char text[128];
    snprintf(text, sizeof text, "owner uid %u, creator uid %u, mode %04o", unsigned(ds.shm_perm.uid),
             unsigned(ds.shm_perm.cuid), unsigned(ds.shm_perm.mode & 0777));
    return text;
}
}  // namespace

SharedMemory::SharedMemory(const std::string& path, uint32_t project, size_t size, bool create) {
    // dirname() may write into its argument, hence the copy, which must outlive ftok(). ftok()
    // uses only the low 8 bits of project.
    std::unique_ptr<char, decltype(&free)> copy(strdup(path.c_str()), &free);
    if (!copy) throw std::runtime_error("strdup() failed: out of memory");
    key_t key = ftok(dirname(copy.get()), int(project));
    if (key == -1) throw sysError("ftok() failed: ");

    if (!create) {
        id = shmget(key, size, 0);
        if (id == -1) throw sysError("Can't get shared memory segment: ");
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == -1) throw sysError("Can't read shared memory segment: ");
        if (!ours(ds)) {
            id = -1;
            throw std::runtime_error("Shared memory segment not made by this daemon (" + describe(ds) + ")");
        }
        if (ds.shm_nattch > 0) return;
        // Nobody attached: the daemon that made it is gone.
        shmctl(id, IPC_RMID, nullptr);
        id = -1;
        throw std::runtime_error("Removed orphaned shared memory segment!");
    }

    for (;;) {
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | SEGMENT_MODE);
        if (id != -1) return;
        if (errno != EEXIST) break;
        // Size 1 opens an old segment of whatever size; asking for more than it has would fail.
        int old = shmget(key, 1, 0);
        if (old == -1) break;
        struct shmid_ds ds;
        if (shmctl(old, IPC_STAT, &ds) == -1) break;
        if (!ours(ds)) {
            QV_LOG(Log::WARNING, Log::Category::Util, "Removing a shared memory segment not made by us (%s)",
                   describe(ds).c_str());
        } else if (ds.shm_nattch > 0) {
            throw std::runtime_error("Can't create shared memory segment (another process still running)");
        }
        // With the old segment gone the loop tries again, and may meet one that another process
        // made in between.
        if (shmctl(old, IPC_RMID, nullptr) == -1) break;
    }
    throw sysError("Can't create shared memory segment: ");
}

SharedMemory::~SharedMemory() {
    detach();
}

void* SharedMemory::attach() {
    if (address) return address;
    void* p = shmat(id, nullptr, 0);
    // Failure is the address -1, not null; address is set only after this test.
    if (p == reinterpret_cast<void*>(-1)) throw sysError("Can't attach to shared memory segment: ");
    address = p;
    return address;
}

int SharedMemory::detach() {
    if (!address) return 0;
    int rc = shmdt(address);
    address = nullptr;
    return rc;
}

int SharedMemory::remove() {
    detach();
    int rc = shmctl(id, IPC_RMID, nullptr);
    id = -1;
    return rc;
}
