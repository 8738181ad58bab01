/*
 * Checks Hash against fixed digests and lengths, then its error handling. A context takes updates
 * until final() and is spent afterwards, so both calls must throw from then on.
 */
#include "Util/Hash.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Util/StringUtil.h"

namespace {
std::string hex(const std::vector<unsigned char>& v) {
    return StringUtil::toHex(v.data(), v.size(), false);
}
}  // namespace

TEST(Hash, KnownDigestsAndSizes) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex(Hash::hash("", Hash::MD5)));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(Hash::hash("abc", Hash::SHA1)));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              hex(Hash::hash("abc", Hash::SHA256)));
    // For the two longest digests only the length is checked here: 384 / 8 = 48 and 512 / 8 = 64
    // bytes.
    EXPECT_EQ(48u, Hash::hash("abc", Hash::SHA384).size());
    EXPECT_EQ(64u, Hash::hash("abc", Hash::SHA512).size());
}

TEST(Hash, FinalizedContextRefusesFurtherCalls) {
    Hash h(Hash::SHA256);
    // Splitting abc into two updates must give the digest of the whole string.
    h.update("ab", 2);
    h.update("c", 1);
    EXPECT_EQ(Hash::hash("abc", Hash::SHA256), h.final());
    try {
        h.final();
        FAIL() << "second final() succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Hash::final() called on finalized context", e.what());
    }
    try {
        // The failed second final() above must not have made the context usable again.
        h.update("x", 1);
        FAIL() << "update() after final() succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Hash::update() called on finalized context", e.what());
    }
}

TEST(Hash, UnknownAlgorithmFailsInitialisation) {
    try {
        // The cast passes a number that matches no known algorithm. The constructor itself throws,
        // so no half-initialised object is left to use.
        Hash h(static_cast<Hash::Algorithm>(5));
        FAIL() << "constructed with an unknown algorithm";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("EVP_DigestInit_ex() failed", e.what());
    }
}
