#pragma once

#include "support/TestSupport.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace qvtest {

// An 8 MiB ext4 file system with half of it reserved for root, made in a file
// below dir and mounted at dir/m (run it in a mount namespace of the test's
// own). Returns the mount point, or empty with why in `error`.
inline std::string mountHalfReservedFs(const TempDir& dir, std::string& error) {
    const std::string image = dir.file("ext4.img"), mnt = dir.file("m");
    if (chmod(dir.path().c_str(), 0755) != 0 || mkdir(mnt.c_str(), 0755) != 0) {
        error = "cannot make the mount point";
        return {};
    }
    for (const std::vector<std::string>& step : {std::vector<std::string>{"truncate", "-s", "8M", image},
                                                 {"mkfs.ext4", "-q", "-F", "-m", "50", image},
                                                 {"mount", "-o", "loop", image, mnt}}) {
        auto done = run(step);
        if (done.exitCode != 0) {
            error = step[0] + ": " + done.err;
            return {};
        }
    }
    return mnt;
}

}  // namespace qvtest
