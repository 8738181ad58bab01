#pragma once

#include <concepts>
#include <string>
#include <vector>

// Base64 in the standard alphabet (with '=' padding) and the URL-safe one
// (without padding). Static members only; no state, any thread.
class Base64 {
public:
    Base64() = delete;

    static const char sEncodingTable[65];
    static const char sEncodingTableURL[65];

    // With a line length L other than 0, a line feed follows every complete
    // group of four characters that brings the line to L or beyond (so lines
    // hold L rounded up to a multiple of four), including the last one.
    static std::string encode(const std::vector<unsigned char>& data, bool url = false,
                              unsigned char lineLength = 0);
    static std::string encode(const std::string& data, bool url = false, unsigned char lineLength = 0);
    static std::string encode(const unsigned char* data, unsigned long length, bool url = false,
                              unsigned char lineLength = 0);
    // The one encoder behind the overloads, on the first `length` bytes of a
    // byte vector, a string or a byte buffer. It takes no defaults, so calls
    // with fewer arguments always reach the overloads above.
    template <typename T>
    requires std::same_as<T, std::vector<unsigned char>> || std::same_as<T, std::string> ||
        std::same_as<T, const unsigned char*>
    static std::string encode(const T& data, unsigned long length, bool url, unsigned char lineLength);

    // Decodes into `out` (emptied first). '=' and whitespace are skipped
    // wherever they are; any other byte outside the chosen alphabet makes the
    // result false, and `out` then holds what was decoded before it. Trailing
    // bits that do not make a byte are dropped. A length of -1 reads up to the
    // first zero byte.
    static bool decode(const char* text, long length, std::vector<unsigned char>& out, bool url = false);
    static bool decode(const std::string& text, std::vector<unsigned char>& out, bool url = false);

    // Swap the two alphabet-specific characters; padding is left as it is.
    static void toUrlSafe(std::string& s);
    static void fromUrlSafe(std::string& s);
};

extern template std::string Base64::encode<std::vector<unsigned char>>(const std::vector<unsigned char>&,
                                                                       unsigned long, bool, unsigned char);
extern template std::string Base64::encode<std::string>(const std::string&, unsigned long, bool,
                                                        unsigned char);
extern template std::string Base64::encode<const unsigned char*>(const unsigned char* const&, unsigned long,
                                                                 bool, unsigned char);
