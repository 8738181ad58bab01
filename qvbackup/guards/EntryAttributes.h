#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Extended attributes and POSIX ACLs of what a root restore moves into
// place: what the kernel would give an entry on create, and what an entry
// may keep where others write.

inline constexpr char aclAccess[] = "system.posix_acl_access";
inline constexpr char aclDefault[] = "system.posix_acl_default";

// Where an entry's extended attributes are reached: its descriptor, or, for
// an entry that cannot be opened for them (link, FIFO, socket), its name in
// a held directory of the staged tree, which no other account reaches.
class EntryAttributes {
public:
    explicit EntryAttributes(int fd) : fd(fd) {}
    EntryAttributes(int dir, const std::string& name)
        : path("/proc/self/fd/" + std::to_string(dir) + "/" + name) {}

    ssize_t list(char* buffer, size_t size) const {
        return fd >= 0 ? flistxattr(fd, buffer, size) : llistxattr(path.c_str(), buffer, size);
    }
    ssize_t get(const std::string& name, void* value, size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name.c_str(), value, size)
                       : lgetxattr(path.c_str(), name.c_str(), value, size);
    }
    int set(const std::string& name, const std::string& value) const {
        return fd >= 0 ? fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                       : lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
    }
    int remove(const std::string& name) const {
        return fd >= 0 ? fremovexattr(fd, name.c_str()) : lremovexattr(path.c_str(), name.c_str());
    }

    // The names; false when they cannot be read.
    bool names(std::vector<std::string>& out) const {
        out.clear();
        std::vector<char> buffer(4096);
        for (int tries = 0; tries < 4; ++tries) {
            ssize_t n = list(buffer.data(), buffer.size());
            if (n >= 0) {
                for (size_t off = 0; off < size_t(n); off += strlen(buffer.data() + off) + 1)
                    out.emplace_back(buffer.data() + off);
                return true;
            }
            if (errno == ENOTSUP) return true;
            if (errno != ERANGE) return false;
            n = list(nullptr, 0);
            if (n < 0) return false;
            buffer.resize(size_t(n) + 256);
        }
        return false;
    }

    bool value(const std::string& name, std::string& out) const {
        for (int tries = 0; tries < 4; ++tries) {
            ssize_t n = get(name, nullptr, 0);
            if (n < 0) return false;
            out.resize(size_t(n));
            n = get(name, out.data(), out.size());
            if (n >= 0) {
                out.resize(size_t(n));
                return true;
            }
            if (errno != ERANGE) return false;
        }
        return false;
    }

private:
    int fd = -1;
    std::string path;
};

// Attributes an account could not give its own file: kernel and security
// module state.
bool privilegedAttribute(const std::string& name);

// A POSIX ACL as the kernel stores it in its attribute, with every named
// user's and group's entry cut down to what the owning group has: nobody
// but the owner gets more than the group could. False when it is not an
// ACL.
bool clipAcl(std::string& value);

// Where others write: no trusted or security attribute, no ACL entry
// that grants another account more than the group has.
bool clearAttributes(const EntryAttributes& entry);

// The access ACL and mode the kernel gives a new entry of mode "mode" in a
// directory whose default ACL is defaultAcl (as in its attribute). False
// when it is not an ACL.
bool aclOnCreate(const std::string& defaultAcl, mode_t& mode, std::string& access);

// A held directory's own attributes (ACLs, user's and, where only root
// writes, the others), from the staged directory to the one in place.
// An entry that brings no ACL of its own gets the landing directory's
// default one as the kernel gives it on create (a directory also as its
// own default).
bool inheritAcl(const EntryAttributes& entry, const std::string& defaultAcl, mode_t mode, bool dir,
                const std::function<int(mode_t)>& chmodTo);

bool copyAttributes(int fromFd, int toFd, bool exposed);
