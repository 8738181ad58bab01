#include "MilterConn.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// The uid the shipped header_checks rule writes; anything else is none.
TEST(MilterConn, SubmitterUidOnlyFromTheRulesHeader) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"uid 1000", 1000},
        {"uid 0", 0},
        {"uid 65534", 65534},
        {"uid ", -1},
        {"uid 12x", -1},
        {"uid 1000 ", -1},
        {"1000", -1},
        {"uid 99999999999", -1},
        {"by h (Postfix, from userid 0)", -1},
    };
    for (const auto& [value, uid] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(MilterConn::submitterUid(value), uid);
    }
}
