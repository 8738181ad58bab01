/*
 * Resolves user and group names to ids through getpwnam_r and getgrnam_r. Both lookups pass a
 * small function to one retry loop, which owns the text buffer, repeats interrupted calls and
 * enlarges the buffer when it is too small. The ids are copied out while that buffer is still
 * alive.
 */
#include "common/host/AccountLookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace AccountLookup {

namespace {

constexpr size_t kLargest = 65536;

// fn(buf, size) runs one lookup and returns its result code. Plain C memory:
// callers may sit below Lua frames.
template <typename Fn>
int withBuffer(std::atomic<size_t>& size, Fn fn) {
    // Relaxed order is enough: the size is a hint, and a stale value costs at most some extra
    // rounds.
    size_t n = size.load(std::memory_order_relaxed);
    char* buf = static_cast<char*>(malloc(n));
    if (!buf) return errno ? errno : ENOMEM;
    int r;
    for (;;) {
        r = fn(buf, n);
        if (r == EINTR) continue;
        // From 1024 the buffer can double six times, to 65536. A start of 40000 cannot double at
        // all, as 80000 is over the limit, and ERANGE goes back to the caller.
        if (r == ERANGE && n * 2 <= kLargest) {
            n *= 2;
            char* bigger = static_cast<char*>(realloc(buf, n));
            // A failed realloc leaves the old block valid, so buf is still freed below.
            if (!bigger) {
                r = ENOMEM;
                break;
            }
            buf = bigger;
            size.store(n, std::memory_order_relaxed);
            continue;
        }
        break;
    }
    free(buf);
    return r;
}

}  // namespace

size_t initialSize() {
    long pw = sysconf(_SC_GETPW_R_SIZE_MAX);
    long gr = sysconf(_SC_GETGR_R_SIZE_MAX);
    long n = pw > gr ? pw : gr;
    return n > 0 ? static_cast<size_t>(n) : 1024;
}

int user(std::atomic<size_t>& size, const char* name, bool* found, uid_t* uid, gid_t* gid, int* errnoAfter) {
    *found = false;
    return withBuffer(size, [&](char* buf, size_t n) {
        struct passwd pw;
        struct passwd* res = nullptr;
        // The call need not clear errno, so an old value would otherwise show up in *errnoAfter.
        errno = 0;
        int r = getpwnam_r(name, &pw, buf, n, &res);
        *errnoAfter = errno;
        // Success with a null result means that the name is unknown.
        if (r == 0 && res) {
            *found = true;
            *uid = pw.pw_uid;
            // The group id is optional here, unlike in group().
            if (gid) *gid = pw.pw_gid;
        }
        return r;
    });
}

int group(std::atomic<size_t>& size, const char* name, bool* found, gid_t* gid, int* errnoAfter) {
    *found = false;
    return withBuffer(size, [&](char* buf, size_t n) {
        struct group gr;
        struct group* res = nullptr;
        errno = 0;
        int r = getgrnam_r(name, &gr, buf, n, &res);
        *errnoAfter = errno;
        if (r == 0 && res) {
            *found = true;
            *gid = gr.gr_gid;
        }
        return r;
    });
}

}  // namespace AccountLookup
