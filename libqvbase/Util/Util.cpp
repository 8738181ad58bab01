#include "Util/Util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// EMFILE or ENFILE when no descriptor can be had now, else 0.
int descriptorShortage() {
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

// Entries with many group members or long fields can exceed the size the
// system suggests; grow the buffer on ERANGE up to a sane limit.
template <typename Entry, typename Lookup>
bool lookup(int sizeQuery, const char* callName, Lookup call, Entry& entry) {
    long suggested = sysconf(sizeQuery);
    std::vector<char> buf(suggested > 0 ? size_t(suggested) : 1024, 0);
    for (;;) {
        Entry* result = nullptr;
        int rc = call(&entry, buf.data(), buf.size(), &result);
        // The files backend answers "no such entry" when it cannot open its
        // file (and the next backend's answer hides why): a lack of
        // descriptors is no missing entry.
        if (rc == 0 && result == nullptr) rc = descriptorShortage();
        if (rc == ERANGE && buf.size() <= 0x9FFFFF) {
            buf.assign(buf.size() * 2, 0);
            continue;
        }
        if (rc != 0) throw std::runtime_error(std::string(callName) + " failed: " + strerror(rc));
        return result != nullptr;
    }
}

}  // namespace

std::pair<uint32_t, uint32_t> Util::getpwnam(const std::string& name) {
    // The C lookup would stop at a NUL and find another user's name.
    if (name.find('\0') != std::string::npos) throw std::runtime_error("user not found");
    struct passwd pw;
    bool found = lookup(
        _SC_GETPW_R_SIZE_MAX, "getpwnam_r",
        [&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); }, pw);
    if (!found) throw std::runtime_error("user not found");
    return {pw.pw_uid, pw.pw_gid};
}

uint32_t Util::getgrnam(const std::string& name) {
    if (name.find('\0') != std::string::npos) throw std::runtime_error("group not found");
    struct group gr;
    bool found = lookup(
        _SC_GETGR_R_SIZE_MAX, "getgrnam_r",
        [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name.c_str(), e, b, n, r); }, gr);
    if (!found) throw std::runtime_error("group not found");
    return gr.gr_gid;
}

std::string Util::getpwuid(uint32_t uid) {
    struct passwd pw;
    std::string name;
    bool found = lookup(
        _SC_GETPW_R_SIZE_MAX, "getpwuid_r",
        [&](passwd* e, char* b, size_t n, passwd** r) {
            int rc = getpwuid_r(uid, e, b, n, r);
            if (rc == 0 && *r) name = e->pw_name;  // copy while the buffer lives
            return rc;
        },
        pw);
    if (!found) throw std::runtime_error("user not found");
    return name;
}

std::string Util::getgrgid(uint32_t gid) {
    struct group gr;
    std::string name;
    bool found = lookup(
        _SC_GETGR_R_SIZE_MAX, "getgrgid_r",
        [&](group* e, char* b, size_t n, group** r) {
            int rc = getgrgid_r(gid, e, b, n, r);
            if (rc == 0 && *r) name = e->gr_name;
            return rc;
        },
        gr);
    if (!found) throw std::runtime_error("group not found");
    return name;
}

bool Util::jsonContainsAll(const json& value, const std::vector<const char*>& keys) {
    if (keys.empty()) return true;
    if (!value.is_object()) return false;
    for (const char* k : keys)
        if (!value.contains(k)) return false;
    return true;
}
