// Decoding arbitrary text in both alphabets must not crash, and any bytes must
// come back unchanged through encode and decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Util/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> out;
    const char* text = reinterpret_cast<const char*>(data);
    for (bool url : {false, true}) {
        bool ok = Base64::decode(text, static_cast<long>(size), out, url);
        if (out.size() > size) abort();
        if (ok) {
            // What decoded must survive a round trip of its own.
            std::vector<unsigned char> again;
            if (!Base64::decode(Base64::encode(out, url, 0), again, url) || again != out) abort();
        }
    }
    const std::vector<unsigned char> bytes(data, data + size);
    const unsigned char line = size ? data[0] : 0;
    for (bool url : {false, true}) {
        if (!Base64::decode(Base64::encode(bytes, url, line), out, url) || out != bytes) abort();
    }
    return 0;
}
