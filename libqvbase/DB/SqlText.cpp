#include "DB/SqlText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

SqlText::~SqlText() {
    std::free(text);
}

int sqlTextAppend(SqlText* out, const char* s) {
    if (!s) return 0;
    size_t n = std::strlen(s);
    if (out->capacity - out->used < n + 1) {
        // At least doubled: long statements would otherwise be copied once per
        // 256 bytes they grow.
        size_t capacity = std::max((out->used + n + 1) / 256 * 256 + 256, out->capacity * 2);
        auto* grown = static_cast<char*>(std::realloc(out->text, capacity));
        if (!grown) return -1;
        out->text = grown;
        out->capacity = capacity;
    }
    // The new characters replace the old terminating zero.
    size_t at = out->used ? out->used - 1 : 0;
    std::memcpy(out->text + at, s, n + 1);
    out->used = at + n + 1;
    return 0;
}
