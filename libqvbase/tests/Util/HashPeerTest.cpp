/*
 * Compares Hash with the command-line digest tools, feeding both the same bytes and checking the
 * one-call form as well as piecewise updates.
 */
#include <gtest/gtest.h>

#include <random>

#include "Util/Hash.h"
#include "Util/StringUtil.h"
#include "support/TestSupport.h"

TEST(HashPeer, DigestsMatchCoreutils) {
    const std::pair<Hash::Algorithm, const char*> tools[] = {
        {Hash::MD5, "md5sum"},       {Hash::SHA1, "sha1sum"},     {Hash::SHA256, "sha256sum"},
        {Hash::SHA384, "sha384sum"}, {Hash::SHA512, "sha512sum"},
    };
    // The fixed seed gives the same megabyte on each run, so a mismatch can be reproduced.
    std::mt19937 gen(3);
    std::string big(1 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    // The explicit length 3 keeps the leading NUL, at which a plain literal would end.
    const std::string inputs[] = {"", "abc", std::string("\0\xff\n", 3), big};

    for (auto [alg, tool] : tools) {
        QV_REQUIRE_PROGRAM(tool);
        for (const auto& in : inputs) {
            auto peer = qvtest::run({tool}, in);
            ASSERT_EQ(0, peer.exitCode) << peer.err;
            // The tool prints the digest, a space and then a file name; only the digest is kept.
            auto expected = peer.out.substr(0, peer.out.find(' '));

            auto once = Hash::hash(in, alg);
            EXPECT_EQ(expected, StringUtil::toHex(once.data(), once.size(), false))
                << tool << " " << in.size();

            // Uneven pieces give the same digest as one update.
            Hash h(alg);
            // Steps grow 1, 4, 13, 40, so pieces start at 0, 1, 5 and 18, and min() trims the last
            // one. Empty input skips the loop, which covers final() without an update.
            for (size_t pos = 0, step = 1; pos < in.size(); pos += step, step = step * 3 + 1)
                h.update(in.data() + pos, std::min(step, in.size() - pos));
            EXPECT_EQ(once, h.final()) << tool << " " << in.size();
        }
    }
}
