// Arbitrary bytes as a ".mo" catalogue: opening may refuse it, lookups must
// stay inside the mapping.
#include "Util/I18nFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {
volatile size_t lengthSink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz_mo", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    std::string head(reinterpret_cast<const char*>(data), size < 6 ? size : 6);
    head = head.c_str();  // ids are C strings
    try {
        I18nFile mo("/proc/self/fd/" + std::to_string(fd));
        for (const char* id : {head.c_str(), "", "Hello", "%d file", "_greeting"}) {
            size_t total = strlen(mo.gettext(id));
            for (int n : {0, 1, 2}) total += strlen(mo.ngettext(id, "%d files", n));
            lengthSink = total;
        }
    } catch (const std::runtime_error&) {
    }
    close(fd);
    return 0;
}
