// A mount table's lines hold names users chose (mount points of their own
// FUSE file systems): any text must parse without crashing, every mount
// found must come from a line, and a FUSE mount's owner must be root only
// when its line says user_id=0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Util/MountTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const MountTable table = MountTable::parse(text);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (table.mounts().size() > lines) abort();
    for (const MountTable::Mount& m : table.mounts()) {
        if (m.mountPoint.size() > size) abort();
        const auto owner = MountTable::fuseOwner(m);
        if (owner && *owner == 0 && m.superOptions.find("user_id=0") == std::string::npos) abort();
        (void)table.find(m.id);
    }
    return 0;
}
