// Arbitrary bytes as a cdb file: opening may refuse it, lookups may raise the
// search error, nothing may read outside the mapping.
#include "Util/Cdb.h"

#include "FuzzFile.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {
volatile unsigned valueSink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file("fuzz_cdb", data, size);
    if (file.path().empty()) return 0;
    // The first bytes double as keys, so the fuzzer can steer lookups.
    std::string keys[] = {std::string(reinterpret_cast<const char*>(data), size < 8 ? size : 8),
                          std::string(reinterpret_cast<const char*>(data), size < 1 ? size : 1), "", "key",
                          "css/site.css"};
    try {
        Cdb cdb(file.path());
        for (const auto& k : keys) {
            try {
                std::string_view v = cdb.find(k);
                unsigned sum = 0;
                for (char c : v) sum += static_cast<unsigned char>(c);  // touch every byte of the value
                valueSink = sum;
                Cdb::key_t st;
                st.key = k.data();
                st.klen = uint32_t(k.size());
                for (int n = 0; n < 64 && cdb.findNext(&st) == 1; ++n) {
                }
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
