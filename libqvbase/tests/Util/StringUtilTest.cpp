/*
 * Checks the StringUtil text helpers: case, trimming, splitting, escaping, hex and URL coding,
 * formatting, random strings and Skip32 tokens. Several tests run a table of inputs against
 * expected outputs, and the edge cases are rows of that table. Where a coding can be undone, the
 * text also goes there and back. A known vector ties the raw Skip32 cipher to the token form, so
 * the later round trips don't rest on two functions that merely agree with each other.
 */
#include "Util/StringUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "Util/Skip32.h"

using L = std::list<std::string>;
using V = std::vector<std::string>;

TEST(StringUtil, CaseAndAffixTests) {
    std::string s = "MiXeD 1\xC4";
    StringUtil::toLower(s);
    // The byte 0xC4 is not ASCII and must come back unchanged.
    EXPECT_EQ("mixed 1\xC4", s);
    EXPECT_TRUE(StringUtil::caseIcompare("ABC", "abc"));
    EXPECT_FALSE(StringUtil::caseIcompare("abc", "abcd"));
    EXPECT_TRUE(StringUtil::caseIcompare("", ""));
    EXPECT_TRUE(StringUtil::startsWith("abc", ""));
    EXPECT_TRUE(StringUtil::startsWith("abc", "ab"));
    EXPECT_FALSE(StringUtil::startsWith("ab", "abc"));
    EXPECT_TRUE(StringUtil::endsWith("abc", "bc"));
    EXPECT_FALSE(StringUtil::endsWith("bc", "abc"));
    L l{"b", "a", "b", "c", "a"};
    StringUtil::sortUnique(l);
    EXPECT_EQ((L{"a", "b", "c"}), l);
}

TEST(StringUtil, Escaping) {
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&amp;&apos;", StringUtil::escapeHtml("<a href=\"x\">&'"));
    EXPECT_EQ("{\"a\":\"\\u003c/script\\u003e\\u0026\\u0027\\n\"}",
              StringUtil::escapeJson("{\"a\":\"</script>&'\\n\"}"));
    EXPECT_EQ("say \\\"hi\\\" \\\\o/", StringUtil::quoteEscape("say \"hi\" \\o/"));
    // The explicit length of 9 is needed because the text holds a zero byte, where a plain C
    // string would end.
    EXPECT_EQ("GET /\\x00\\x0d\\x0a\\xff",
              StringUtil::hexEscapeNonPrintable(std::string("GET /\0\r\n\xff", 9)));
}

TEST(StringUtil, HexText) {
    // The last argument is the least number of digits: 255 is padded to 00ff for 4, while 0x12345
    // keeps all five digits for 2.
    EXPECT_EQ("0", StringUtil::hexEscape(0ul, "", 0));
    EXPECT_EQ("0x00ff", StringUtil::hexEscape(255ul, "0x", 4));
    EXPECT_EQ("12345", StringUtil::hexEscape(0x12345ul, "", 2));
    EXPECT_EQ("0x000000ab", StringUtil::hexString(0xAB, true, true));
    EXPECT_EQ("ab", StringUtil::hexString(0xAB, false, false));
    // The char form sign-extends; unsigned char gives two digits.
    EXPECT_EQ("\\xffffffffffffff80", StringUtil::hexEscape(static_cast<char>(0x80), "\\x"));
    EXPECT_EQ("\\x41", StringUtil::hexEscape('A', "\\x"));
    EXPECT_EQ("\\x80", StringUtil::hexEscape(static_cast<unsigned char>(0x80), "\\x"));
    // Without a width the type decides, with two digits for each byte: 4 for a short, 8 for an int
    // and 16 for a long of 8 bytes.
    EXPECT_EQ("00ff", StringUtil::hexEscape(static_cast<unsigned short>(255), ""));
    EXPECT_EQ("000000ff", StringUtil::hexEscape(255u, ""));
    EXPECT_EQ("00000000000000ff", StringUtil::hexEscape(255ul, ""));
    const unsigned char buf[] = {0x00, 0xab, 0x7f, 0xff};
    EXPECT_EQ("00ab7fff", StringUtil::toHex(buf, 4, false));
    EXPECT_EQ("00AB7FFF", StringUtil::toHex(buf, 4, true));
    EXPECT_EQ("", StringUtil::toHex(buf, 0, true));
}

TEST(StringUtil, UrlCoding) {
    // extra names characters to leave alone besides letters, digits and "-._~". A blank in it even
    // keeps blanks from becoming "+".
    struct {
        std::string in, extra, out;
    } enc[] = {
        {"a b/~", "", "a+b%2f~"},
        {"a b/~", "/", "a+b/~"},
        {"a b", " ", "a b"},
        {"-._~AZaz09", "", "-._~AZaz09"},
        {std::string("\0\xff\x80+&=", 6), "", "%00%ff%80%2b%26%3d"},
        {"", "", ""},
    };
    for (const auto& c : enc) EXPECT_EQ(c.out, StringUtil::urlEncode(c.in, c.extra)) << c.in;

    // A percent sign without two hex digits behind it is kept as text, and decoding goes on with
    // the very next character. So in "%%41" the first sign stays and "%41" still becomes A.
    struct {
        std::string in, out;
    } dec[] = {
        {"a+b%20c", "a b c"},
        {"%2B+%2b", "+ +"},
        {"%41%4a%4A", "AJJ"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"a%00b", std::string("a\0b", 3)},
        // A raw zero byte does not end the text.
        {std::string("a\0%41", 5), std::string("a\0A", 3)},
        {"", ""},
    };
    for (const auto& c : dec) EXPECT_EQ(c.out, StringUtil::urlDecode(c.in)) << c.in;

    std::string all;
    // Every byte value goes through once, including zero, "%" and "+", which have a meaning of
    // their own in coded text.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(all, StringUtil::urlDecode(StringUtil::urlEncode(all, "")));
}

TEST(StringUtil, Trim) {
    std::string s = " \t\n\f\r\vx y\v\r\f\n\t ";
    // trim changes its argument and also returns the result; the blank between x and y is not
    // touched.
    EXPECT_EQ("x y", StringUtil::trim(s));
    EXPECT_EQ("x y", s);
    // The second argument lists the characters to strip, and each of the two calls leaves the
    // other end alone.
    EXPECT_EQ("x--", StringUtil::ctriml("--x--", "-"));
    EXPECT_EQ("--x", StringUtil::ctrimr("--x--", "-"));
    EXPECT_EQ("", StringUtil::ctrim("   "));
}

TEST(StringUtil, Split) {
    // Fields are trimmed before the test for empty ones: the middle of "a, ,b" is dropped with
    // trim but stays as " " without it. With keep, an empty text gives one empty field. When the
    // delimiter is itself a blank, trimming swallows the neighbouring blanks, so " a  b" has no
    // empty fields even with keep, while "a,,b" has one.
    struct {
        std::string text, delims;
        bool trim, keep;
        V out;
    } cases[] = {
        {"a, ,b", ",", true, false, {"a", "b"}},
        {"a, ,b", ",", true, true, {"a", "", "b"}},
        {"a, ,b", ",", false, false, {"a", " ", "b"}},
        {"a,b,", ",", false, false, {"a", "b"}},
        {"a,b,", ",", false, true, {"a", "b", ""}},
        {"", ",", false, true, {""}},
        {"", ",", false, false, {}},
        {"  a   b  c ", " ", true, false, {"a", "b", "c"}},
        {" a  b", " ", true, true, {"a", "b"}},
        {"a,,b", ",", true, true, {"a", "", "b"}},
        {"k=v;x=y", ";=", false, false, {"k", "v", "x", "y"}},
        {"line1\n\nline2\n", "\n", false, false, {"line1", "line2"}},
        {"\t x \t", ",", true, true, {"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, StringUtil::split<V>(c.text, c.delims, c.trim, c.keep)) << c.text;
        // Without a container type split returns a list, which must hold the same fields.
        L asList(c.out.begin(), c.out.end());
        EXPECT_EQ(asList, StringUtil::split(c.text, c.delims, c.trim, c.keep)) << c.text;
    }
}

TEST(StringUtil, SplitQuoted) {
    // A quote groups text only at the start of a word, so "it's" stays whole, while 'x'y ends one
    // word at the closing quote and starts another. A backslash keeps the next character from
    // ending the word and stays in the result. An empty pair of quotes gives an empty word, and an
    // open quote runs to the end of the text.
    struct {
        std::string text;
        L out;
    } cases[] = {
        {"say \"hello world\" 'it''s'", {"say", "hello world", "it", "s"}},
        {"a\\ b c", {"a\\ b", "c"}},
        {"\"a \\\" b\" c", {"a \\\" b", "c"}},
        {"'' x", {"", "x"}},
        {"a  \t\n", {"a"}},
        {" \t ", {}},
        {"", {}},
        {"\"unterminated x", {"unterminated x"}},
        {"ab\\", {"ab\\"}},
        {"'x'y", {"x", "y"}},
        {"it's", {"it's"}},
        {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, StringUtil::splitQuoted(c.text)) << c.text;
}

TEST(StringUtil, Separate) {
    // Separators go only between groups, never at the end: eight characters in groups of 4 get
    // one, four get none. A group size of 0 leaves the text as it is.
    struct {
        std::string in;
        unsigned n;
        std::string sep, out;
    } cases[] = {
        {"abcdefghi", 4, " ", "abcd efgh i"},
        {"abcdefgh", 4, " ", "abcd efgh"},
        {"abcd", 4, " ", "abcd"},
        {"abc", 4, " ", "abc"},
        {"aabbcc", 2, ":", "aa:bb:cc"},
        // Longer separators keep the groups whole and end.
        {"abcdef", 2, "---", "ab---cd---ef"},
        {"abcde", 1, "--", "a--b--c--d--e"},
        {"", 3, "-", ""},
        {"abc", 0, "-", "abc"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(c.out, StringUtil::separate(s, c.n, c.sep)) << c.in;
        // separate changes its argument as well as returning it; cseparate works from the const
        // input.
        EXPECT_EQ(c.out, s);
        EXPECT_EQ(c.out, StringUtil::cseparate(c.in, c.n, c.sep));
    }
}

TEST(StringUtil, ReplaceAll) {
    std::string s = "a.b.c";
    // The replacement contains the search text, so the search must go on behind it or it would
    // never end.
    StringUtil::replaceAll(".", "..", s);
    EXPECT_EQ("a..b..c", s);
    // An empty search text would match everywhere, so it changes nothing.
    StringUtil::replaceAll("", "x", s);
    EXPECT_EQ("a..b..c", s);
    s = "aaaa";
    // Matches don't overlap: "aaaa" holds two of "aa", not three.
    StringUtil::replaceAll("aa", "b", s);
    EXPECT_EQ("bb", s);
    StringUtil::replaceAll("b", "", s);
    EXPECT_EQ("", s);
}

TEST(StringUtil, Sprintf) {
    EXPECT_EQ("x=42 y=ab", StringUtil::sprintf("x=%d y=%s", 42, "ab"));
    EXPECT_EQ("", StringUtil::sprintf("%s", ""));
    // Long enough to show that the result is not cut at some fixed buffer size.
    std::string big(100000, 'q');
    auto r = StringUtil::sprintf("<%s>", big.c_str());
    EXPECT_EQ("<" + big + ">", r);
}

TEST(StringUtil, AddrParseIpPort) {
    using P = std::pair<std::string, std::string>;
    // The last colon splits host from port, and brackets are removed only when they enclose the
    // whole host part. An IPv6 address therefore comes out whole only as "[address]:port"; "[::1]"
    // has its last colon inside the brackets and is split there.
    struct {
        std::string in;
        P out;
    } cases[] = {
        {"example.test:80", {"example.test", "80"}},
        {"[2001:db8::1]:8080", {"2001:db8::1", "8080"}},
        {"2001:db8::1", {"2001:db8:", "1"}},
        {"host", {"host", ""}},
        {"host:", {"host", ""}},
        {":25", {"", "25"}},
        {"[::1]", {"[:", "1]"}},
        {"[]:1", {"", "1"}},
        {"[x:y", {"[x", "y"}},
        {"", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, StringUtil::addrParseIpPort(c.in)) << c.in;
}

TEST(StringUtil, CreateRandomString) {
    const char* alphabet = "ABC1";
    auto s = StringUtil::createRandomString(64, alphabet);
    ASSERT_EQ(64u, s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of(alphabet));
    // With four letters there are 4^64 strings of this length, so two equal ones in a row mean a
    // generator that repeats itself.
    EXPECT_NE(s, StringUtil::createRandomString(64, alphabet));
    EXPECT_EQ("", StringUtil::createRandomString(0, alphabet));
    EXPECT_EQ("zzz", StringUtil::createRandomString(3, "z"));
    // With no characters to pick from a string of length 3 can't be made, so this throws instead
    // of returning something shorter.
    EXPECT_THROW(StringUtil::createRandomString(3, ""), std::invalid_argument);
}

// Published Skip32 test vector.
TEST(StringUtil, Skip32ReferenceVector) {
    const unsigned char key[10] = {0x00, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    unsigned char block[4] = {0x33, 0x22, 0x11, 0x00};
    // The cipher works in place on the four bytes, so the decrypt below must bring back the
    // starting block.
    Skip32::encrypt(key, block);
    EXPECT_EQ((std::vector<unsigned char>{0x81, 0x9d, 0x5f, 0x1f}),
              std::vector<unsigned char>(block, block + 4));
    Skip32::decrypt(key, block);
    EXPECT_EQ((std::vector<unsigned char>{0x33, 0x22, 0x11, 0x00}),
              std::vector<unsigned char>(block, block + 4));

    // The same through the token form: key text bytes are the key bytes, the
    // value goes in big-endian, the block comes out as Base64url.
    std::string keyText(reinterpret_cast<const char*>(key), 10);
    // 0x33221100 goes in as 33 22 11 00 and comes out as 81 9d 5f 1f. Four bytes take six
    // Base64url characters when no padding is added.
    EXPECT_EQ("gZ1fHw", StringUtil::encrypt32(0x33221100u, keyText));
    EXPECT_EQ(0x33221100u, StringUtil::decrypt32("gZ1fHw", keyText));
}

TEST(StringUtil, Encrypt32RoundTrips) {
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 gen(12345);
    const std::string keys[] = {"k", "secret", "0123456789", "a much longer key text",
                                std::string("\0\xff", 2)};
    for (const auto& key : keys) {
        std::set<std::string> tokens;
        std::vector<unsigned int> values = {0u, 1u, 0xFFFFFFFFu, 0x80000000u};
        for (int i = 0; i < 2000; ++i) values.push_back(static_cast<unsigned int>(gen()));
        for (unsigned int v : values) {
            auto t = StringUtil::encrypt32(v, key);
            ASSERT_EQ(6u, t.size());
            ASSERT_EQ(
                std::string::npos,
                t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
            ASSERT_EQ(v, StringUtil::decrypt32(t, key)) << key << " " << v;
            tokens.insert(t);
        }
        // Under one key different values must give different tokens. The generator may repeat a
        // value, so the count is compared with the distinct values and not with the length of the
        // list.
        EXPECT_EQ(tokens.size(), std::set<unsigned int>(values.begin(), values.end()).size());
    }
    // A short key repeats; only the first ten bytes of a long one count.
    EXPECT_EQ(StringUtil::encrypt32(77, "abc"), StringUtil::encrypt32(77, "abcabcabca"));
    EXPECT_EQ(StringUtil::encrypt32(77, "0123456789"), StringUtil::encrypt32(77, "0123456789xyz"));
    EXPECT_NE(StringUtil::encrypt32(77, "abc"), StringUtil::encrypt32(77, "abd"));
    // A short key is repeated to fill ten bytes, which is impossible with an empty one.
    EXPECT_THROW(StringUtil::encrypt32(1, ""), std::invalid_argument);
}

TEST(StringUtil, Decrypt32RejectsMalformedTokens) {
    auto t = StringUtil::encrypt32(123456, "key");
    ASSERT_EQ(123456u, StringUtil::decrypt32(t, "key"));
    // The first three have the wrong length. The others have the right six bytes but hold "+", "/"
    // or bytes outside ASCII, none of which belong to the Base64url alphabet.
    for (const std::string bad : {"AAAA", "AAAAAAA", "", "gZ1f+w", "gZ1f/w", "gZ1f\xc3\xa9"})
        EXPECT_EQ(0u, StringUtil::decrypt32(bad, "key")) << bad;
}
