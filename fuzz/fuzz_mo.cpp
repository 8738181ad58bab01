// Arbitrary bytes as a ".mo" catalogue: opening may refuse it, lookups must
// stay inside the mapping.
#include "Util/I18nFile.h"

#include "FuzzFile.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {
volatile size_t lengthSink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file("fuzz_mo", data, size);
    if (file.path().empty()) return 0;
    std::string head(reinterpret_cast<const char*>(data), size < 6 ? size : 6);
    head = head.c_str();  // ids are C strings
    try {
        I18nFile mo(file.path());
        for (const char* id : {head.c_str(), "", "Hello", "%d file", "_greeting"}) {
            size_t total = strlen(mo.gettext(id));
            for (int n : {0, 1, 2}) total += strlen(mo.ngettext(id, "%d files", n));
            lengthSink = total;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
