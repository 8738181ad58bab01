// Compiles an arbitrary pattern and matches, extracts and substitutes with it.
// Input: flags byte, then pattern, NUL, subject, NUL, replacement.
#include "Util/RegEx.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    RegEx::Flags flags = data[0] & 7;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto cut = [&rest]() {
        auto nul = rest.find('\0');
        std::string head = rest.substr(0, nul);
        rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
        return head;
    };
    std::string pattern = cut();
    std::string subject = cut();
    std::string replacement = rest;
    try {
        RegEx r(pattern, flags);
        r.match(subject, 0);
        RegEx::Matches m = r.matchGet(subject, 0);
        for (unsigned long i = 0; i < m.size(); ++i) (void)m[i];
        std::string s = subject;
        r.replace(s, replacement, true);
        s = subject;
        unsigned long offset = 0;
        for (int i = 0; i < 4 && m && r.replace(s, replacement, m, &offset); ++i) {
        }
    } catch (const std::runtime_error&) {
        // compile, match and substitution errors are exceptions by design
    }
    // the cache would otherwise grow with every distinct input
    RegEx::cleanup();
    return 0;
}
