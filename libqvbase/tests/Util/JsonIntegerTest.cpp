/*
 * Checks how JSON values turn into C++ integers: jsonInteger() truncates and refuses what does not
 * fit, while jsonIntegerBits() goes on to cut the result to a narrower type.
 */
#include "Util/JsonInteger.h"

#include "Socket/Qvcp/Qvcp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(JsonInteger, NumbersBecomeIntegersAndOutOfRangeIsRefused) {
    // Fractions are dropped towards zero. The largest double below 2^63 is 2^63 - 1024, hence the
    // upper limit here, and the largest uint64_t wraps to -1 instead of being refused.
    const struct {
        json value;
        int64_t expect;
    } ok[] = {
        {json(7), 7},
        {json(7.9), 7},
        {json(-7.9), -7},
        {json(true), 1},
        {json(false), 0},
        {json(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
        {json(9223372036854774784.0), 9223372036854774784},
        {json(uint64_t(18446744073709551615u)), -1},
    };
    for (const auto& c : ok) EXPECT_EQ(jsonInteger(c.value, "n"), c.expect) << c.value.dump();

    // Undefined behaviour before: a double no int64_t holds was cast.
    for (double d : {1e300, -1e300, 9223372036854775808.0, std::nan(""), HUGE_VAL}) {
        // Caught by hand because EXPECT_THROW would not show the status and the message, which
        // names the field.
        try {
            jsonInteger(json(d), "random");
            ADD_FAILURE() << d;
        } catch (const Qvcp::exception& e) {
            EXPECT_EQ(e.status(), Qvcp::STATUS_BAD_REQUEST);
            EXPECT_STREQ(e.what(), "Number out of range for 'random'");
        }
    }
    EXPECT_THROW(jsonInteger(json("7"), "n"), json::type_error);
    EXPECT_THROW(jsonInteger(json(nullptr), "n"), json::type_error);
}

TEST(JsonInteger, BitsAreCutLikeAnyNarrowing) {
    // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
    EXPECT_EQ(jsonIntegerBits<uint32_t>(json(4294967297), "random"), 1u);
    EXPECT_EQ(jsonIntegerBits<uint32_t>(json(-1), "random"), 4294967295u);
    // The fraction goes first, then 65537 keeps its low 16 bits, which are 1.
    EXPECT_EQ(jsonIntegerBits<uint16_t>(json(65537.5), "cols"), 1u);
    EXPECT_THROW(jsonIntegerBits<uint16_t>(json(1e300), "cols"), Qvcp::exception);
}

}  // namespace
