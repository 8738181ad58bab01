#pragma once

#include <cstdint>
#include <string>

// A dotted version text as one number for comparisons: each part, in order,
// makes value = value * 100 + part. So "0.9.5" is 905 and 0.10.0 is 1000; a
// part of 100 or more runs into the one before it, and "1.0" (100) is smaller
// than "0.9.5": compare texts with the same number of parts.
class VersionNumber {
public:
    // Parts are trimmed and empty ones dropped; each converts as std::stol
    // does, so "2-beta" counts as 2. Throws std::invalid_argument ("stol") for
    // a part that does not begin with a number, std::out_of_range ("stol") for
    // one beyond a long.
    explicit VersionNumber(const std::string& text);

    const std::string& getText() const { return text; }
    uint64_t getValue() const { return value; }

    bool operator==(const VersionNumber& o) const { return value == o.value; }
    bool operator!=(const VersionNumber& o) const { return value != o.value; }
    bool operator<(const VersionNumber& o) const { return value < o.value; }
    bool operator>(const VersionNumber& o) const { return value > o.value; }
    bool operator<=(const VersionNumber& o) const { return value <= o.value; }
    bool operator>=(const VersionNumber& o) const { return value >= o.value; }

private:
    std::string text;
    uint64_t value = 0;
};
