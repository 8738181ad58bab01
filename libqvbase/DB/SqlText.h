#pragma once

// The SQL writer's growing output: one zero-terminated text. used counts the
// terminating zero (0 while empty). Owned by whoever made it; the destructor
// frees the text.

#include <cstddef>

struct SqlText {
    char* text = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    // Nodes being written, for the writer's depth bound.
    int depth = 0;
    // Set by a dialect hook whose text depends on what the server answered
    // during the translation: such a text must not be reused later.
    bool askedServer = false;

    SqlText() = default;
    ~SqlText();
    SqlText(const SqlText&) = delete;
    SqlText& operator=(const SqlText&) = delete;

    // The text so far; "" while empty.
    const char* c_str() const { return text ? text : ""; }
};

// Appends a text (none appends nothing). When fewer than n+1 bytes are free
// the capacity becomes used+n+1 rounded down to a multiple of 256, plus 256,
// or twice the old capacity when that is more.
// 0, or -1 when the text cannot grow (it is left as it was).
int sqlTextAppend(SqlText* out, const char* text);
