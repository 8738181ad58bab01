// Reads arbitrary bytes as socketmap netstrings.
#include "LookupConn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    try {
        while (at < size) {
            std::string payload;
            const size_t used = LookupConn::parseNetstring(data + at, size - at, payload);
            if (used == 0) break;
            // The payload and its frame lie inside the data, the frame ends in ",".
            if (used > size - at || payload.size() + 2 > used || data[at + used - 1] != ',') abort();
            at += used;
        }
    } catch (const std::runtime_error&) {
        // Malformed: the one refusal text.
    }
    return 0;
}
