// Reads arbitrary bytes as postfix policy-delegation lines.
#include "PolicyConn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        std::string name, value;
        bool emptyLine = false;
        const size_t used = PolicyConn::parseLine(data + at, size - at, name, value, emptyLine);
        if (used == 0) break;
        // A line is consumed with its line feed and never beyond the data.
        if (used > size - at || data[at + used - 1] != '\n') abort();
        if (!emptyLine && name.find('=') != std::string::npos) abort();
        at += used;
    }
    return 0;
}
