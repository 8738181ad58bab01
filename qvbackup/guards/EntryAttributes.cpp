/*
 * Edits POSIX ACLs as raw attribute bytes and applies the results to files through
 * EntryAttributes. clipAcl and aclOnCreate work on strings in memory alone, while clearAttributes,
 * inheritAcl and copyAttributes read an attribute, pass it through them where needed and write it
 * back. Failures come back as false with no rollback, so an entry may be left partly changed.
 * Several branches read errno straight after a failed call, so nothing may be put in between that
 * could change it.
 */
#include "guards/EntryAttributes.h"

#include <endian.h>

#include <cstdint>

bool privilegedAttribute(const std::string& name) {
    return name.starts_with("trusted.") || name.starts_with("security.");
}

bool clipAcl(std::string& value) {
    constexpr size_t headerSize = 4;
    constexpr size_t entrySize = 8;
    constexpr uint16_t userEntry = 0x02, groupObj = 0x04, groupEntry = 0x08;
    // A 4-byte header, then 8-byte entries with the tag at offset 0 and the permissions at offset
    // 2, both little-endian: three entries make 4 + 3 * 8 = 28 bytes.
    if (value.size() < headerSize || (value.size() - headerSize) % entrySize != 0) return false;
    auto tagAt = [&](size_t off) {
        uint16_t v;
        memcpy(&v, value.data() + off, 2);
        return le16toh(v);
    };
    auto permAt = [&](size_t off) { return tagAt(off + 2); };
    uint16_t groupPerm = 0;
    // A pass of its own, as the owning group's bits must be known before any entry is cut. Without
    // such an entry groupPerm stays 0 and named entries lose everything.
    for (size_t off = headerSize; off < value.size(); off += entrySize)
        if (tagAt(off) == groupObj) groupPerm = permAt(off);
    for (size_t off = headerSize; off < value.size(); off += entrySize) {
        if (tagAt(off) != userEntry && tagAt(off) != groupEntry) continue;
        // A named user with rwx (7) under a group with r-x (5) is left with 7 & 5 = 5.
        const uint16_t clipped = htole16(uint16_t(permAt(off) & groupPerm));
        memcpy(value.data() + off + 2, &clipped, 2);
    }
    return true;
}

bool clearAttributes(const EntryAttributes& entry) {
    std::vector<std::string> names;
    if (!entry.names(names)) return false;
    for (const std::string& name : names) {
        if (privilegedAttribute(name)) {
            // ENODATA means the attribute went after the names were read, which is the result
            // wanted.
            if (entry.remove(name) != 0 && errno != ENODATA) return false;
        } else if (name == aclAccess || name == aclDefault) {
            std::string value;
            if (!entry.value(name, value)) {
                if (errno == ENODATA) continue;
                return false;
            }
            if (!clipAcl(value) || entry.set(name, value) != 0) return false;
        }
    }
    return true;
}

bool aclOnCreate(const std::string& defaultAcl, mode_t& mode, std::string& access) {
    constexpr size_t headerSize = 4;
    constexpr size_t entrySize = 8;
    constexpr uint16_t userObj = 0x01, groupObj = 0x04, maskObj = 0x10, otherObj = 0x20;
    if (defaultAcl.size() < headerSize || (defaultAcl.size() - headerSize) % entrySize != 0) return false;
    access = defaultAcl;
    auto tagAt = [&](size_t off) {
        uint16_t v;
        memcpy(&v, access.data() + off, 2);
        return le16toh(v);
    };
    bool hasMask = false;
    for (size_t off = headerSize; off < access.size(); off += entrySize) hasMask |= tagAt(off) == maskObj;
    mode_t perms = 0;
    for (size_t off = headerSize; off < access.size(); off += entrySize) {
        int shift = -1;
        switch (tagAt(off)) {
            case userObj:
                shift = 6;
                break;
            case groupObj:
                // With a mask present, the mode's group bits stand for the mask, so the owning
                // group's entry keeps its permissions.
                shift = hasMask ? -1 : 3;
                break;
            case maskObj:
                shift = 3;
                break;
            case otherObj:
                shift = 0;
                break;
        }
        if (shift < 0) continue;
        uint16_t perm;
        memcpy(&perm, access.data() + off + 2, 2);
        // With mode 0666, a mask of r-x gives 5 & 6 = 4, which adds 0040 to perms.
        perm = uint16_t(le16toh(perm) & ((mode >> shift) & 7));
        perms |= mode_t(perm) << shift;
        const uint16_t stored = htole16(perm);
        memcpy(access.data() + off + 2, &stored, 2);
    }
    // Bits above 0777, such as setuid and sticky, pass through unchanged.
    mode = (mode & ~mode_t(0777)) | perms;
    // Owner, group and others alone are the mode.
    if ((access.size() - headerSize) / entrySize <= 3) access.clear();
    return true;
}

bool inheritAcl(const EntryAttributes& entry, const std::string& defaultAcl, mode_t mode, bool dir,
                const std::function<int(mode_t)>& chmodTo) {
    std::string own;
    if (defaultAcl.empty() || entry.value(aclAccess, own)) return true;
    // A file system without ACLs has nothing to inherit, so that counts as success.
    if (errno != ENODATA) return errno == ENOTSUP;
    std::string access;
    if (!aclOnCreate(defaultAcl, mode, access)) return false;
    if (!access.empty() && entry.set(aclAccess, access) != 0) return false;
    // Uses the mode aclOnCreate narrowed: a chmod with the original group bits would widen the
    // mask just set.
    if (chmodTo(mode & 07777) != 0) return false;
    if (dir && !entry.value(aclDefault, own) && entry.set(aclDefault, defaultAcl) != 0) return false;
    return true;
}

bool copyAttributes(int fromFd, int toFd, bool exposed) {
    const EntryAttributes from(fromFd);
    const EntryAttributes to(toFd);
    std::vector<std::string> names;
    if (!from.names(names)) return false;
    for (const std::string& name : names) {
        if (exposed && privilegedAttribute(name)) continue;
        std::string value;
        if (!from.value(name, value)) {
            if (errno == ENODATA) continue;
            return false;
        }
        if (exposed && (name == aclAccess || name == aclDefault) && !clipAcl(value)) return false;
        // A target that does not support an attribute loses it silently; other errors stop the
        // copy.
        if (to.set(name, value) != 0 && errno != ENOTSUP) return false;
    }
    return true;
}
