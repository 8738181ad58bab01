// The kernel's mount table and libmount's record of user mounts hold names
// users chose (mount points of their own file systems): any text, split at
// its first NUL into the two, parses or is refused with a runtime error,
// never crashes; every mount found comes from a line, and a mount is taken
// for root's only when nothing says a user made it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Util/MountOwners.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\0');
    const std::string mountinfo = text.substr(0, split);
    const std::string utab = split == std::string::npos ? std::string() : text.substr(split + 1);
    try {
        const MountOwners table = MountOwners::parse(mountinfo, utab);
        size_t lines = 1;
        for (char c : mountinfo) lines += c == '\n';
        if (table.mounts().size() > lines) abort();
        for (const MountOwners::Mount& m : table.mounts()) {
            if (m.point.size() > size) abort();
            const bool fuse = m.type == "fuse" || m.type == "fuseblk" || m.type.starts_with("fuse.");
            if (fuse && !m.madeBy && m.superOptions.find("user_id=0") == std::string::npos) abort();
            if (m.madeBy && *m.madeBy == 0) abort();
            if (table.find(m.id) == nullptr) abort();
            (void)table.madeByUserHolding(m.point);
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
