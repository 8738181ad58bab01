#pragma once

#include <cctype>
#include <list>
#include <string>
#include <utility>

// Byte-string operations shared by the whole system. Static members only.
// Only utf8Length interprets UTF-8; character classes are the C library's in
// the current locale. All operations are reentrant and may be called from any thread.
class StringUtil {
public:
    StringUtil() = delete;

    static const std::string emptyString;
    static const char* const whitespace;  // " \t\n\f\r\v"

    // Case, comparison and tests.
    static void toLower(std::string& s);
    static bool caseIcompare(const std::string& a, const std::string& b);
    static bool startsWith(const std::string& s, const std::string& prefix);
    static bool endsWith(const std::string& s, const std::string& suffix);
    // Whether path is dir or lies below it, by whole components ("/" holds
    // every absolute path).
    static bool pathWithin(const std::string& path, const std::string& dir);
    // Sorts byte-wise and drops duplicates.
    static void sortUnique(std::list<std::string>& l);

    // Escaping.
    static std::string escapeHtml(const std::string& s);
    // For JSON embedded in HTML: only & ' < > become \u00XX; the input is
    // expected to be JSON already.
    static std::string escapeJson(const std::string& s);
    // Backslash before every backslash and double quote.
    static std::string quoteEscape(const std::string& s);
    // Non-printable bytes become \xNN.
    static std::string hexEscapeNonPrintable(const std::string& s);
    // Whether s holds NUL, CR or LF: no name may (a C string would end at
    // the NUL, a line-oriented file would break at the others).
    static bool hasNulOrLineBreak(const std::string& s);
    // Length of the valid UTF-8 sequence at s[i] (shortest form, no
    // surrogates, at most U+10FFFF; 1 for ASCII), or 0: the one test of what
    // may reach a strict JSON writer as it stands.
    static size_t utf8Length(const std::string& s, size_t i);
    // Any bytes as UTF-8 text, reversibly: each byte utf8Length does not
    // take becomes "\x" and two lower-case hex digits, and a backslash that
    // would read as such an escape "\x5c". decodeNonUtf8 turns "\x5c" and
    // "\x80" to "\xff" (either case) back into bytes and keeps every other
    // backslash; decodeNonUtf8(encodeNonUtf8(x)) == x.
    static std::string encodeNonUtf8(const std::string& raw);
    static std::string decodeNonUtf8(const std::string& text);
    // Letters, digits and -._~ stay, bytes listed in `extra` stay, space becomes
    // '+', everything else %xx (lower case).
    static std::string urlEncode(const std::string& s, const std::string& extra = emptyString);
    // %XX (either case) and '+' are decoded; a malformed escape is copied as it
    // stands. Never fails.
    static std::string urlDecode(const std::string& s);

    // Hexadecimal text.
    static std::string toHex(const unsigned char* data, unsigned long length, bool upper);
    // Lower-case digits without leading zeros, padded with '0' to `width`.
    static std::string hexEscape(unsigned long value, const std::string& prefix, unsigned long width);
    // Sign-extends: a byte of 0x80 or more gives sixteen digits. Callers that
    // want two digits pass unsigned char.
    static std::string hexEscape(char c, const std::string& prefix);
    static std::string hexEscape(unsigned char c, const std::string& prefix);   // width 2
    static std::string hexEscape(unsigned short v, const std::string& prefix);  // width 4
    static std::string hexEscape(unsigned int v, const std::string& prefix);    // width 8
    static std::string hexEscape(unsigned long v, const std::string& prefix);   // width 16
    // "0x" prefix and/or padding to 8 digits on request.
    static std::string hexString(unsigned int value, bool prefix, bool pad);

    // Trimming. In place; return the same string.
    static std::string& triml(std::string& s, const std::string& set = whitespace);
    static std::string& trimr(std::string& s, const std::string& set = whitespace);
    static std::string& trim(std::string& s, const std::string& set = whitespace);
    // On a copy.
    static std::string ctriml(std::string s, const std::string& set = whitespace);
    static std::string ctrimr(std::string s, const std::string& set = whitespace);
    static std::string ctrim(std::string s, const std::string& set = whitespace);

    // Cuts at every delimiter character. With `trim`, whitespace is skipped at
    // the start of a piece and cut from its end (so whitespace delimiters in a
    // row collapse); with `keepEmpty` off, empty pieces are dropped. The piece
    // behind the last delimiter always counts, empty or not.
    template <class C = std::list<std::string>>
    static C split(const std::string& text, const std::string& delims, bool trim = false,
                   bool keepEmpty = false);
    // Shell-like words: whitespace separates, '...' and "..." group, a backslash
    // protects the next byte and is kept. Quotes are removed, nothing else.
    static std::list<std::string> splitQuoted(const std::string& text);
    // Puts `sep` between groups of n characters counted from the start, never
    // at the end. A text of at most n characters, or n 0, is left unchanged.
    static std::string& separate(std::string& s, unsigned int n, const std::string& sep);
    static std::string cseparate(std::string s, unsigned int n, const std::string& sep);
    // Left to right; an inserted replacement is not searched again. An empty
    // search text changes nothing.
    static void replaceAll(const std::string& search, const std::string& replace, std::string& subject);

    // printf-style formatting of any length; an invalid format gives "".
    static std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Splits "host:port", "[v6]:port" or "host" at the last ':' without
    // validating either part; the port is empty when there is no ':'.
    static std::pair<std::string, std::string> addrParseIpPort(const std::string& text);
    // Characters from `alphabet`, drawn by a Mersenne Twister seeded from one
    // 32-bit value of std::random_device. Good enough for MIME boundaries and
    // similar uniqueness; nothing that guards anything (ids, salts, tokens,
    // temporary names) may use it. Throws std::invalid_argument for an empty
    // alphabet and what std::random_device throws when it cannot be opened.
    static std::string createRandomString(int length, const char* alphabet);
    // Reversible obfuscation of a 32-bit number into six URL-safe Base64
    // characters (Skip32 block cipher keyed by the first ten bytes of `key`,
    // repeated when shorter). Not a secret-keeping cipher: it hides sequence
    // numbers, nothing more. An empty key throws std::invalid_argument.
    static std::string encrypt32(unsigned int value, const std::string& key);
    // Inverse of encrypt32; a malformed token gives 0 (as does the token of 0).
    static unsigned int decrypt32(const std::string& token, const std::string& key);
};

template <class C>
C StringUtil::split(const std::string& text, const std::string& delims, bool trim, bool keepEmpty) {
    C out;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::string::size_type start = 0;
    for (;;) {
        if (trim)
            while (start < text.size() && space(text[start])) ++start;
        auto delim = text.find_first_of(delims, start);
        auto end = delim == std::string::npos ? text.size() : delim;
        if (trim)
            while (end > start && space(text[end - 1])) --end;
        if (end > start || keepEmpty) out.push_back(text.substr(start, end - start));
        if (delim == std::string::npos) break;
        start = delim + 1;
    }
    return out;
}
