#include "MilterConn.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The uid and queue id the shipped header_checks rule writes; anything else
// is none.
TEST(MilterConn, SubmitterUidOnlyFromTheRulesHeader) {
    const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
        {"uid 1000 id 4BAD020", 1000, "4BAD020"},
        {"uid 0 id 4fYz9b2Xk3zB1", 0, "4fYz9b2Xk3zB1"},
        {"uid 65534 id A", 65534, "A"},
        // the header of the rule before the queue id was in it
        {"uid 1000", -1, ""},
        {"uid 0", -1, ""},
        {"uid  id 4BAD020", -1, ""},
        {"uid 12x id 4BAD020", -1, ""},
        {"uid 1000 id ", -1, ""},
        {"uid 1000 id 4BAD020 ", -1, ""},
        {"uid 1000 id 4BAD020\r\n\tid 5", -1, ""},
        {"uid 1000 id 4B\xc3\x84"
         "D",
         -1, ""},
        {"uid 1000 id " + std::string(65, 'A'), -1, ""},
        {"1000 id 4BAD020", -1, ""},
        {"uid 99999999999 id 4BAD020", -1, ""},
        {"by h (Postfix, from userid 0)", -1, ""},
    };
    for (const auto& [value, uid, id] : cases) {
        SCOPED_TRACE(value);
        std::string got;
        EXPECT_EQ(MilterConn::submitterUid(value, &got), uid);
        EXPECT_EQ(got, id);
    }
}
