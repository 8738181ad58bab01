// Loads arbitrary bytes as a configuration file with a small key table.
#include "Util/Configuration.h"

#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An anonymous in-memory file, read back through its /proc path, so that no
// file is left behind however the fuzzer ends.
int inputFd() {
    static const int fd = memfd_create("fuzz_configuration", 0);
    if (fd < 0) abort();
    return fd;
}

const std::vector<Configuration::cfgItems> kItems = {
    {"base_path", "/opt/qv", 1, false},
    {"server", "", 1, false},
    {"port", "788", 1, false},
    {"listen", "any", 1, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = inputFd();
    if (ftruncate(fd, 0) != 0) abort();
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool ignoreUnknown = size > 0 && (data[0] & 1);
    try {
        if (Configuration::load(path, kItems, ignoreUnknown)) {
            // Every declared directive and base_path must be readable, base_path absolute.
            for (const auto& item : kItems)
                if (cfg->getStringList(item.name.c_str()).empty()) abort();
            if ((*cfg)["base_path"].empty() || (*cfg)["base_path"][0] != '/') abort();
        }
    } catch (const std::runtime_error&) {
        // realpath of a relative base_path may fail: that is an answer too.
    }
    return 0;
}
