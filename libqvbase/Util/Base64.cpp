/*
 * Turns bytes into Base64 text and back, in the standard or the URL-safe alphabet. The encoding
 * overloads hand their data and its size to one template, which reads through byteAt() and writes
 * into a string sized in advance. Decoding looks characters up in a 256-entry table built at
 * compile time and collects six bits at a time until a byte is full.
 */
#include "Util/Base64.h"

#include <array>
#include <cctype>
#include <cstring>

namespace {

constexpr unsigned char kInvalid = 64;

constexpr std::array<unsigned char, 256> decodingTable(const char* alphabet) {
    std::array<unsigned char, 256> t{};
    // Filled with the marker first because 0 is a real value, that of 'A'. '+' then holds 62 in
    // the standard table and stays 64 in the URL-safe one.
    for (auto& v : t) v = kInvalid;
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr auto kDecodeStd = decodingTable(kStd);
constexpr auto kDecodeUrl = decodingTable(kUrl);

inline unsigned char byteAt(const std::vector<unsigned char>& d, unsigned long i) {
    return d[i];
}
inline unsigned char byteAt(const std::string& d, unsigned long i) {
    return static_cast<unsigned char>(d[i]);
}
inline unsigned char byteAt(const unsigned char* const& d, unsigned long i) {
    return d[i];
}

}  // namespace

const char Base64::sEncodingTable[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char Base64::sEncodingTableURL[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

template <typename T>
requires std::same_as<T, std::vector<unsigned char>> || std::same_as<T, std::string> ||
    std::same_as<T, const unsigned char*>
        std::string Base64::encode(const T& data, unsigned long length, bool url, unsigned char lineLength) {
    const char* table = url ? sEncodingTableURL : sEncodingTable;
    const unsigned long quads = 4 * ((length + 2) / 3);
    // The room for line feeds is an upper bound, trimmed by resize() at the end: 57 bytes at line
    // length 76 reserve 78 characters and use 77.
    std::string out(quads + (lineLength ? quads / lineLength + 1 : 0), '\0');
    char* o = out.data();
    unsigned long i = 0;
    // Must be wider than lineLength: at 255 the count has to reach 256, which an unsigned char
    // would wrap to 0, so no line would end.
    unsigned int onLine = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned long v = static_cast<unsigned long>(byteAt(data, i)) << 16 |
                          static_cast<unsigned long>(byteAt(data, i + 1)) << 8 | byteAt(data, i + 2);
        *o++ = table[v >> 18 & 63];
        *o++ = table[v >> 12 & 63];
        *o++ = table[v >> 6 & 63];
        *o++ = table[v & 63];
        if (lineLength) {
            onLine += 4;
            if (onLine >= lineLength) {
                *o++ = '\n';
                onLine = 0;
            }
        }
    }
    const unsigned long rest = length - i;
    // One or two bytes are left: "M" gives "TQ==" and "Ma" gives "TWE=", both without '=' in the
    // URL-safe form. The missing low bits are zero, and no line feed follows this group.
    if (rest) {
        unsigned long v = static_cast<unsigned long>(byteAt(data, i)) << 16;
        if (rest == 2) v |= static_cast<unsigned long>(byteAt(data, i + 1)) << 8;
        *o++ = table[v >> 18 & 63];
        *o++ = table[v >> 12 & 63];
        if (rest == 2) *o++ = table[v >> 6 & 63];
        if (!url) {
            *o++ = '=';
            if (rest == 1) *o++ = '=';
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::string Base64::encode(const std::vector<unsigned char>& data, bool url, unsigned char lineLength) {
    return encode<std::vector<unsigned char>>(data, data.size(), url, lineLength);
}

std::string Base64::encode(const std::string& data, bool url, unsigned char lineLength) {
    return encode<std::string>(data, data.size(), url, lineLength);
}

std::string Base64::encode(const unsigned char* data, unsigned long length, bool url,
                           unsigned char lineLength) {
    return encode<const unsigned char*>(data, length, url, lineLength);
}

bool Base64::decode(const char* text, long length, std::vector<unsigned char>& out, bool url) {
    out.clear();
    // A negative length means zero-terminated text, with null taken as empty. The text must not
    // point into out, whose storage is about to be overwritten.
    const size_t len = length < 0 ? (text ? std::strlen(text) : 0) : static_cast<size_t>(length);
    if (len == 0) return true;
    out.reserve(len / 4 * 3 + 3);
    const auto& table = url ? kDecodeUrl : kDecodeStd;
    unsigned int acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only ASCII whitespace: every byte of 0x80 and above is foreign.
        if (c == '=' || (c < 0x80 && std::isspace(c))) continue;
        unsigned char v = table[c];
        if (v == kInvalid) return false;
        // At most 12 bits are pending, so 16 are enough; bits already output sit above them and
        // fall to the cast below. For "TW", 19 and 22 make 0x4D6, and shifting out the 4 spare
        // bits leaves 0x4D, 'M'.
        acc = (acc << 6 | v) & 0xffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return true;
}

bool Base64::decode(const std::string& text, std::vector<unsigned char>& out, bool url) {
    return decode(text.data(), static_cast<long>(text.size()), out, url);
}

void Base64::toUrlSafe(std::string& s) {
    for (auto& c : s) {
        if (c == '/')
            c = '_';
        else if (c == '+')
            c = '-';
    }
}

void Base64::fromUrlSafe(std::string& s) {
    for (auto& c : s) {
        if (c == '_')
            c = '/';
        else if (c == '-')
            c = '+';
    }
}

// The template body is in this file, so other files link against these instantiations. A further
// type needs one here, its extern declaration, a byteAt() overload and a place in the requires
// clause.
template std::string Base64::encode<std::vector<unsigned char>>(const std::vector<unsigned char>&,
                                                                unsigned long, bool, unsigned char);
template std::string Base64::encode<std::string>(const std::string&, unsigned long, bool, unsigned char);
template std::string Base64::encode<const unsigned char*>(const unsigned char* const&, unsigned long, bool,
                                                          unsigned char);
