#pragma once

// Text copies for the C records of the database layer. Internal to it.

#include <cstdlib>
#include <cstring>

namespace DB {

// A malloc'ed copy of text (none for none); sets failed when memory runs out,
// so a caller copies every field first and checks once.
inline char* copyText(const char* text, bool& failed) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) failed = true;
    return copy;
}

}  // namespace DB
