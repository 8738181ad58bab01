/*
 * Compares Base64 with the coreutils programs base64 and basenc, in the standard and the URL
 * alphabet. The same samples are encoded by both sides and compared as text, then the programs'
 * output is decoded by ours and compared with the input. Malformed texts must be refused by both.
 */
#include <gtest/gtest.h>

#include <random>

#include "Util/Base64.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::string> samples() {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 gen(99);
    std::vector<std::string> out = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    out.push_back(all);
    // 57 bytes encode to 76 characters, exactly one full line, and 114 to two; the neighbouring
    // lengths test the line breaks on both sides of that edge.
    for (size_t n : {56, 57, 58, 59, 113, 114, 1000, 4099}) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        out.push_back(s);
    }
    return out;
}

std::string stripPadding(std::string s) {
    // For an empty string or one of padding alone the search gives npos, and npos + 1 wraps to 0,
    // so everything is erased.
    s.erase(s.find_last_not_of('=') + 1);
    return s;
}

}  // namespace

TEST(Base64Peer, EncodingMatchesCoreutils) {
    QV_REQUIRE_PROGRAM("base64");
    QV_REQUIRE_PROGRAM("basenc");
    for (const auto& in : samples()) {
        auto std0 = qvtest::run({"base64", "-w", "0"}, in);
        ASSERT_EQ(0, std0.exitCode) << std0.err;
        EXPECT_EQ(std0.out, Base64::encode(in, false, 0)) << in.size();

        auto url = qvtest::run({"basenc", "--base64url", "-w", "0"}, in);
        ASSERT_EQ(0, url.exitCode) << url.err;
        // Our URL form has no padding, while basenc writes it.
        EXPECT_EQ(stripPadding(url.out), Base64::encode(in, true, 0)) << in.size();

        // Our line breaks follow full groups only, so the last line of a
        // partial group has no line feed where base64 always writes one; a
        // length of 70 rounds up to lines of 72.
        for (auto [ours, theirs] : {std::pair{76, "76"}, std::pair{70, "72"}}) {
            auto wrapped = qvtest::run({"base64", "-w", theirs}, in);
            ASSERT_EQ(0, wrapped.exitCode) << wrapped.err;
            auto mine = Base64::encode(in, false, static_cast<unsigned char>(ours));
            // Empty input stays empty, as base64 writes no line feed for it either.
            if (!mine.empty() && mine.back() != '\n') mine += '\n';
            EXPECT_EQ(wrapped.out, mine) << in.size() << " width " << theirs;
        }
    }
}

TEST(Base64Peer, DecodesWhatCoreutilsWrites) {
    QV_REQUIRE_PROGRAM("base64");
    QV_REQUIRE_PROGRAM("basenc");
    for (const auto& in : samples()) {
        Bytes out;
        auto wrapped = qvtest::run({"base64", "-w", "76"}, in);
        ASSERT_TRUE(Base64::decode(wrapped.out, out, false));
        EXPECT_EQ(in, std::string(out.begin(), out.end()));
        auto url = qvtest::run({"basenc", "--base64url"}, in);
        ASSERT_TRUE(Base64::decode(url.out, out, true));
        // The vector still held the first result, so decode() must replace its contents and not
        // append.
        EXPECT_EQ(in, std::string(out.begin(), out.end()));
    }
}

TEST(Base64Peer, RejectsWhatCoreutilsRejects) {
    QV_REQUIRE_PROGRAM("base64");
    QV_REQUIRE_PROGRAM("basenc");
    // Each text is a valid group, one character foreign to the chosen alphabet, and three more.
    // The minus and underscore belong to the URL form, plus and slash to the standard one.
    struct {
        std::string text;
        bool url;
    } cases[] = {
        {"Zm9v*mFy", false}, {"Zm9v-mFy", false},    {"Zm9v_mFy", false},   {"Zm9v+mFy", true},
        {"Zm9v/mFy", true},  {"Zm9v\xffmFy", false}, {"Zm9v\xffmFy", true},
    };
    for (const auto& c : cases) {
        auto peer = c.url ? qvtest::run({"basenc", "--base64url", "-d"}, c.text)
                          : qvtest::run({"base64", "-d"}, c.text);
        EXPECT_NE(0, peer.exitCode) << c.text;
        Bytes out;
        EXPECT_FALSE(Base64::decode(c.text, out, c.url)) << c.text;
        // The group before the bad character, "Zm9v", has already been decoded and stays in the
        // output although the call fails.
        EXPECT_EQ("foo", std::string(out.begin(), out.end())) << c.text;
    }
}
