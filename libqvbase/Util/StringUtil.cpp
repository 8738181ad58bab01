/*
 * Escapes, decodes, trims, splits and formats byte strings, and turns 32-bit numbers into short
 * tokens and back. escapedByte() is the one rule that encodeNonUtf8() and decodeNonUtf8() share,
 * and deriveKey() serves both encrypt32() and decrypt32(), so a change there must suit both
 * directions. The hexEscape() overloads end in the one that takes a width. Functions that take a
 * non-const reference edit the string in place; ctrim() and its like work on a copy.
 */
#include "Util/StringUtil.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "Util/Base64.h"
#include "Util/Skip32.h"

namespace {

// The C classification functions take the byte as an unsigned char value.
inline unsigned char uc(char c) {
    return static_cast<unsigned char>(c);
}

const char lowerDigits[] = "0123456789abcdef";
const char upperDigits[] = "0123456789ABCDEF";

// Valid only for hex digits, which urlDecode() checks first: 'F' becomes 'f', then 5 + 10 = 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(uc(c)) - 'a' + 10;
}

// Repeats the key to fill ten bytes: "abc" gives "abcabcabca", and characters after the tenth have
// no effect. An empty key must be refused, as the index is taken modulo its size.
void deriveKey(const std::string& key, unsigned char out[10]) {
    if (key.empty()) throw std::invalid_argument("StringUtil: empty obfuscation key");
    for (size_t i = 0; i < 10; ++i) out[i] = uc(key[i % key.size()]);
}

}  // namespace

const std::string StringUtil::emptyString;
const char* const StringUtil::whitespace = " \t\n\f\r\v";

void StringUtil::toLower(std::string& s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(uc(c)));
}

bool StringUtil::caseIcompare(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(uc(a[i])) != std::toupper(uc(b[i]))) return false;
    return true;
}

bool StringUtil::startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtil::endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compares text only, so dir comes without a trailing slash unless it is "/". The character after
// dir must be a slash: with "/var/log", "/var/log/x" passes and "/var/logs" does not.
bool StringUtil::pathWithin(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.starts_with('/');
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

void StringUtil::sortUnique(std::list<std::string>& l) {
    l.sort();
    // unique() drops only equal neighbours, so the sort must come first.
    l.unique();
}

// Works on one input character at a time, so the & of an entity just written is not escaped again.
std::string StringUtil::escapeHtml(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 10);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string StringUtil::escapeJson(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 10);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "\\u0026";
                break;
            case '\'':
                out += "\\u0027";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string StringUtil::quoteEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Gives the length of the valid UTF-8 sequence starting at i, or 0. at() yields 0 past the end,
// which is no continuation byte, so a sequence cut short gives 0 too.
size_t StringUtil::utf8Length(const std::string& s, size_t i) {
    const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(i);
    if (c < 0x80) return 1;
    const auto cont = [&](size_t k) { return (at(k) & 0xc0) == 0x80; };
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        const unsigned c1 = at(i + 1);
        // After 0xe0 a second byte below 0xa0 would be an overlong form, after 0xed one above 0x9f
        // a surrogate.
        const bool ok1 = c == 0xe0   ? (c1 >= 0xa0 && c1 <= 0xbf)
                         : c == 0xed ? (c1 >= 0x80 && c1 <= 0x9f)
                                     : cont(i + 1);
        return ok1 && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const unsigned c1 = at(i + 1);
        // After 0xf0 a second byte below 0x90 would be overlong, after 0xf4 one above 0x8f lies
        // beyond U+10FFFF.
        const bool ok1 = c == 0xf0   ? (c1 >= 0x90 && c1 <= 0xbf)
                         : c == 0xf4 ? (c1 >= 0x80 && c1 <= 0x8f)
                                     : cont(i + 1);
        return ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

namespace {

// The byte of the escape "\xHH" at text[i] that decoding turns back, or -1:
// only what encoding writes (a backslash, bytes from 0x80).
int escapedByte(const std::string& text, size_t i) {
    if (i + 3 >= text.size() || text[i] != '\\' || text[i + 1] != 'x') return -1;
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = hex(text[i + 2]), low = hex(text[i + 3]);
    if (high < 0 || low < 0) return -1;
    const int byte = high * 16 + low;
    // \x41 is left as text, since encoding never writes it; \x5c gives the backslash.
    return byte == '\\' || byte >= 0x80 ? byte : -1;
}

}  // namespace

std::string StringUtil::encodeNonUtf8(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const size_t n = utf8Length(raw, i);
        // A backslash is escaped only where decoding would take it for an escape. Raw \x5c becomes
        // \x5cx5c, which decodes to \x5c again; \x41 and a lone backslash stay as they are.
        if (n == 0 || (raw[i] == '\\' && escapedByte(raw, i) >= 0)) {
            const auto byte = static_cast<unsigned char>(raw[i]);
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
            ++i;
            continue;
        }
        out.append(raw, i, n);
        i += n;
    }
    return out;
}

std::string StringUtil::decodeNonUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const int byte = escapedByte(text, i);
        if (byte >= 0) {
            out += static_cast<char>(byte);
            // Moves past the whole escape, so a decoded backslash never starts another one.
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool StringUtil::hasNulOrLineBreak(const std::string& s) {
    // The length 3 is needed: without it the set would end at its leading NUL and be empty.
    return s.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

std::string StringUtil::hexEscapeNonPrintable(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 10);
    for (char c : s) {
        // What counts as printable depends on the C locale. uc() also picks the overload that
        // writes two digits: a line feed becomes \x0a.
        if (std::isprint(uc(c)))
            out += c;
        else
            out += hexEscape(uc(c), "\\x");
    }
    return out;
}

std::string StringUtil::urlEncode(const std::string& s, const std::string& extra) {
    std::string out(s.size() * 3, '\0');
    size_t o = 0;
    for (char c : s) {
        unsigned char b = uc(c);
        // The test for b < 0x80 keeps a locale from passing higher bytes as letters. extra is
        // asked before the space, so a space listed there stays. With extra empty, "a b/" gives
        // "a+b%2f".
        if ((b < 0x80 && std::isalnum(b)) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (!extra.empty() && extra.find(c) != std::string::npos)) {
            out[o++] = c;
        } else if (c == ' ') {
            out[o++] = '+';
        } else {
            out[o++] = '%';
            out[o++] = lowerDigits[b >> 4];
            out[o++] = lowerDigits[b & 0xf];
        }
    }
    out.resize(o);
    return out;
}

std::string StringUtil::urlDecode(const std::string& s) {
    std::string out(s.size(), '\0');
    size_t o = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A % without two hex digits behind it is kept as it is: "%41%4" gives "A%4".
        if (c == '%' && i + 2 < s.size() && std::isxdigit(uc(s[i + 1])) && std::isxdigit(uc(s[i + 2]))) {
            out[o++] = static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
            i += 2;
        } else if (c == '+') {
            out[o++] = ' ';
        } else {
            out[o++] = c;
        }
    }
    out.resize(o);
    return out;
}

std::string StringUtil::toHex(const unsigned char* data, unsigned long length, bool upper) {
    const char* digits = upper ? upperDigits : lowerDigits;
    std::string out;
    out.reserve(length * 2);
    for (unsigned long i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

// Digits are collected from the lowest up and written backwards; the do-while gives 0 its one
// digit. width is a minimum: 0x1a2 with width 4 has three digits, so one zero is added, giving
// 01a2.
std::string StringUtil::hexEscape(unsigned long value, const std::string& prefix, unsigned long width) {
    char buf[16];
    size_t n = 0;
    do {
        buf[n++] = lowerDigits[value & 0xf];
        value >>= 4;
    } while (value);
    std::string out = prefix;
    if (width > n) out.append(width - n, '0');
    while (n) out += buf[--n];
    return out;
}

std::string StringUtil::hexEscape(char c, const std::string& prefix) {
    return hexEscape(static_cast<unsigned long>(static_cast<long>(c)), prefix, 2);
}
std::string StringUtil::hexEscape(unsigned char c, const std::string& prefix) {
    return hexEscape(static_cast<unsigned long>(c), prefix, 2);
}
std::string StringUtil::hexEscape(unsigned short v, const std::string& prefix) {
    return hexEscape(static_cast<unsigned long>(v), prefix, 4);
}
std::string StringUtil::hexEscape(unsigned int v, const std::string& prefix) {
    return hexEscape(static_cast<unsigned long>(v), prefix, 8);
}
std::string StringUtil::hexEscape(unsigned long v, const std::string& prefix) {
    return hexEscape(v, prefix, 16);
}

std::string StringUtil::hexString(unsigned int value, bool prefix, bool pad) {
    return hexEscape(static_cast<unsigned long>(value), prefix ? "0x" : "", pad ? 8 : 0);
}

std::string& StringUtil::triml(std::string& s, const std::string& set) {
    s.erase(0, s.find_first_not_of(set));
    return s;
}

std::string& StringUtil::trimr(std::string& s, const std::string& set) {
    auto pos = s.find_last_not_of(set);
    s.erase(pos == std::string::npos ? 0 : pos + 1);
    return s;
}

std::string& StringUtil::trim(std::string& s, const std::string& set) {
    return trimr(triml(s, set), set);
}

std::string StringUtil::ctriml(std::string s, const std::string& set) {
    return triml(s, set);
}
std::string StringUtil::ctrimr(std::string s, const std::string& set) {
    return trimr(s, set);
}
std::string StringUtil::ctrim(std::string s, const std::string& set) {
    return trim(s, set);
}

std::list<std::string> StringUtil::splitQuoted(const std::string& text) {
    std::list<std::string> out;
    const size_t len = text.size();
    size_t i = 0;
    for (;;) {
        while (i < len && std::isspace(uc(text[i]))) ++i;
        if (i >= len) break;
        char quote = text[i] == '"' || text[i] == '\'' ? text[i] : '\0';
        if (quote) ++i;
        size_t start = i;
        while (i < len) {
            char c = text[i];
            if (c == '\\') {
                // Keep the backslash and whatever it protects.
                i = std::min(i + 2, len);
                continue;
            }
            if (quote ? c == quote : std::isspace(uc(c)) != 0) break;
            ++i;
        }
        out.push_back(text.substr(start, i - start));
        if (i >= len) break;
        ++i;  // past the closing quote or the ending whitespace
    }
    return out;
}

// "1234567" with n 3 and a comma takes 6 / 3 = 2 separators: 123,456,7. Six characters take 5 / 3
// = 1, so none trails at the end.
std::string& StringUtil::separate(std::string& s, unsigned int n, const std::string& sep) {
    if (n == 0 || sep.empty() || s.size() <= n) return s;
    // Groups are counted on the original characters, so a separator longer than
    // one character neither shortens later groups nor can be split again.
    const size_t groups = (s.size() - 1) / n;  // separators to insert
    std::string out;
    out.reserve(s.size() + groups * sep.size());
    for (size_t pos = 0; pos < s.size(); pos += n) {
        if (pos) out += sep;
        out.append(s, pos, n);
    }
    s.swap(out);
    return s;
}

std::string StringUtil::cseparate(std::string s, unsigned int n, const std::string& sep) {
    return separate(s, n, sep);
}

// The search resumes behind the inserted text, so replacing a by aa in "aba" gives "aabaa" and
// ends. An empty search string would match at every position, hence the early return.
void StringUtil::replaceAll(const std::string& search, const std::string& replace, std::string& subject) {
    if (search.empty()) return;
    size_t pos = 0;
    while ((pos = subject.find(search, pos)) != std::string::npos) {
        subject.replace(pos, search.size(), replace);
        pos += replace.size();
    }
}

// Formats twice, the first pass only to measure. That pass uses up ap, so the second needs the
// copy. The byte added for the NUL is cut off again; a format error gives an empty string.
std::string StringUtil::sprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

// The last colon splits, and brackets around the address go: [::1]:80 gives ::1 and 80. Without a
// colon the port is empty.
std::pair<std::string, std::string> StringUtil::addrParseIpPort(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, ""};
    std::string addr = text.substr(0, colon);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    return {addr, text.substr(colon + 1)};
}

// A null alphabet counts as empty and throws whatever the length, since n - 1 would wrap. A
// character repeated in alphabet is drawn more often.
std::string StringUtil::createRandomString(int length, const char* alphabet) {
    size_t n = alphabet ? std::strlen(alphabet) : 0;
    if (n == 0) throw std::invalid_argument("StringUtil::createRandomString: empty alphabet");
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::string out;
    if (length > 0) out.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) out += alphabet[pick(gen)];
    return out;
}

// The highest byte goes first whatever the machine's byte order, so 1 enters the cipher as 00 00
// 00 01; decrypt32() joins the bytes the same way.
std::string StringUtil::encrypt32(unsigned int value, const std::string& key) {
    unsigned char k[10];
    deriveKey(key, k);
    unsigned char b[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    Skip32::encrypt(k, b);
    return Base64::encode(b, 4, true, 0);
}

// Gives 0 for a token that does not decode to four bytes, just as for an encrypted 0. An empty key
// throws.
unsigned int StringUtil::decrypt32(const std::string& token, const std::string& key) {
    unsigned char k[10];
    deriveKey(key, k);
    std::vector<unsigned char> b;
    if (!Base64::decode(token, b, true) || b.size() != 4) return 0;
    Skip32::decrypt(k, b.data());
    return static_cast<unsigned int>(b[0]) << 24 | static_cast<unsigned int>(b[1]) << 16 |
           static_cast<unsigned int>(b[2]) << 8 | b[3];
}
