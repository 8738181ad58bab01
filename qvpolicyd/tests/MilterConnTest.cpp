#include "MilterConn.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// The submitter comes from pickup's own Received header alone; anything
// a user could shape into a look-alike is no uid.
TEST(MilterConn, SubmitterUidOnlyFromPickupsHeader) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"by host.example.test (Postfix, from userid 1000)", 1000},
        {"by h (Postfix, from userid 0)", 0},
        {"by h (Mailer, from userid 65534)", 65534},
        {"from x by h (Postfix, from userid 1000) with ESMTP", -1},
        {"from h (Postfix, from userid 0)", -1},
        {"by h (Postfix, from userid )", -1},
        {"by h (Postfix, from userid 99999999999)", -1},
        {"by h (Postfix, from userid 12x)", -1},
        {"by h (Postfix)", -1},
    };
    for (const auto& [value, uid] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(MilterConn::submitterUid(value), uid);
    }
}
