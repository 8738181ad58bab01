// Answers of a name server to the DNS update client's queries: reading one
// must give its records or one of the documented errors, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "DnsAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        if (DnsAnswer::rcode(data, size) > 15) abort();
        for (const auto& rec : DnsAnswer::records(data, size))
            // Compressed names may spell out longer than the message, never past 1025.
            if (rec.operation != 0 || rec.data.size() > size + 1025) abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
