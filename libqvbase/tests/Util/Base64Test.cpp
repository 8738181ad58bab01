/*
 * Pins the Base64 encoder and decoder to fixed vectors, then feeds random data through both. The
 * encoder's two trailing arguments choose the URL alphabet and the line length, where 0 means no
 * breaks. The decoder fills a caller's buffer and reports foreign bytes through its return value,
 * so the tests check the flag and the bytes together.
 */
#include "Util/Base64.h"

#include <gtest/gtest.h>

#include <random>

using Bytes = std::vector<unsigned char>;

TEST(Base64, PaddingDependsOnAlphabet) {
    // 0xFB is 11111011: the first six bits give 62, which is '+' or '-', and the remaining 11
    // padded with zeros gives 48, 'w'. The second byte 0xFF in the next vectors brings in index
    // 63, the other character in which the alphabets differ.
    EXPECT_EQ("+w==", Base64::encode(Bytes{0xFB}, false, 0));
    EXPECT_EQ("-w", Base64::encode(Bytes{0xFB}, true, 0));
    EXPECT_EQ("+/8=", Base64::encode(Bytes{0xFB, 0xFF}, false, 0));
    EXPECT_EQ("-_8", Base64::encode(Bytes{0xFB, 0xFF}, true, 0));
    EXPECT_EQ("YWJj", Base64::encode(std::string("abc")));
    const unsigned char raw[] = {'a', 'b'};
    EXPECT_EQ("YWI=", Base64::encode(raw, 2, false, 0));
    EXPECT_EQ("", Base64::encode(std::string(), false, 76));
}

// The encoder template was private although callers name it as an operation:
// it encodes the first `length` bytes of each kind of input.
TEST(Base64, EncoderTemplateIsPublic) {
    const std::string text = "abcdef";
    const Bytes bytes(text.begin(), text.end());
    const unsigned char* raw = bytes.data();
    EXPECT_EQ("YWJj", Base64::encode<std::string>(text, 3, false, 0));
    EXPECT_EQ("YWJjZA", Base64::encode<Bytes>(bytes, 4, true, 0));
    EXPECT_EQ("YWJj\nZGU=", Base64::encode<const unsigned char*>(raw, 5, false, 4));
}

TEST(Base64, LineBreaks) {
    std::string in57(57, 'x'), in58(58, 'x');
    auto out57 = Base64::encode(in57, false, 76);
    // 57 bytes are 19 groups of three, so 76 characters fill the line exactly and the break is
    // written even though nothing follows: 77 in all. The 58th byte then starts the second line,
    // and its padded group gets no break.
    EXPECT_EQ(77u, out57.size());
    EXPECT_EQ('\n', out57.back());
    auto out58 = Base64::encode(in58, false, 76);
    EXPECT_EQ(out57 + "eA==", out58);
    // 70 rounds up to whole groups: lines of 72.
    auto out = Base64::encode(std::string(200, 'y'), false, 70);
    EXPECT_EQ(72u, out.find('\n'));
    // The second line starts at 73, behind the first break, so its own break is at 145 and 145 -
    // 73 gives its length.
    EXPECT_EQ(72u, out.find('\n', 73) - 73);
    // A tiny length breaks after every group.
    EXPECT_EQ("YWJj\nYWJj\nYQ==", Base64::encode(std::string("abcabca"), false, 1));
}

TEST(Base64, DecodeIsLenientAboutPaddingAndWhitespace) {
    struct {
        std::string text;
        bool url;
        std::string out;
    } cases[] = {
        {"YWJj", false, "abc"}, {"YW\r\nJj ZA", false, "abcd"}, {"Y=W=J=j", false, "abc"},
        {"YWI", false, "ab"},   {"YWI====", false, "ab"},       {"Y", false, ""},
        {"", true, ""},         {"-_8", true, "\xfb\xff"},      {"+/8=", false, "\xfb\xff"},
    };
    for (const auto& c : cases) {
        // Starts with old content, so a decoder that appended instead of replacing would fail,
        // also for the empty text.
        Bytes out{1, 2, 3};
        EXPECT_TRUE(Base64::decode(c.text, out, c.url)) << c.text;
        EXPECT_EQ(c.out, std::string(out.begin(), out.end())) << c.text;
    }
}

TEST(Base64, DecodeRejectsForeignBytesKeepingWhatCameBefore) {
    struct {
        std::string text;
        bool url;
        std::string before;
    } cases[] = {
        {"YWJj+w", true, "abc"},
        {"YWJj/w", true, "abc"},
        {"YWJj-w", false, "abc"},
        {"YWJj_w", false, "abc"},
        {"YWJj*", false, "abc"},
        {"YW\xc2\xa0Jj", false, "a"},
        {std::string("YW\0Jj", 5), false, "a"},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_FALSE(Base64::decode(c.text, out, c.url)) << c.text;
        // Whole bytes decoded before the foreign one stay in the buffer. "YW" carries 12 bits, so
        // "a" is out and the four spare bits are dropped when 0xC2 is met.
        EXPECT_EQ(c.before, std::string(out.begin(), out.end())) << c.text;
    }
    // With length -1 the text ends at its zero byte.
    Bytes out;
    EXPECT_TRUE(Base64::decode("YWJj\0*", -1, out, false));
    EXPECT_EQ("abc", std::string(out.begin(), out.end()));
    // An explicit length of 4 stops before the '*', which would otherwise make the decoding fail.
    EXPECT_TRUE(Base64::decode("YWJj*", 4, out, false));
}

TEST(Base64, UrlSafeConversion) {
    std::string s = "+/+/==";
    Base64::toUrlSafe(s);
    EXPECT_EQ("-_-_==", s);
    Base64::fromUrlSafe(s);
    EXPECT_EQ("+/+/==", s);
}

TEST(Base64, RoundTripsEveryLength) {
    std::mt19937 gen(7);
    for (unsigned n = 0; n < 300; ++n) {
        Bytes in(n);
        for (auto& b : in) b = static_cast<unsigned char>(gen());
        for (bool url : {false, true})
            for (unsigned char line : {0, 4, 64, 76}) {
                Bytes out;
                // Encoding with breaks and decoding must agree without any stripping in between,
                // because the decoder skips newlines. Both calls need the same alphabet flag.
                ASSERT_TRUE(Base64::decode(Base64::encode(in, url, line), out, url));
                ASSERT_EQ(in, out) << n << " " << url << " " << int(line);
            }
    }
}
