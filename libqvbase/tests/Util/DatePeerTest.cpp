/*
 * Measures Date's conversion to and from epoch seconds against an independent calendar, the date
 * program. The sample dates go into a temporary file, one per line in SQL form, and a single date
 * -u -f process turns the whole list into epochs. Its output comes back in the same order as the
 * input, which is what lets the second loop pair dates and numbers by position.
 */
#include "Util/Date.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Epochs against coreutils' own calendar arithmetic, one `date` run for all.
TEST(DatePeerTest, EpochAgreesWithCoreutilsDate) {
    QV_REQUIRE_PROGRAM("date");
    const std::vector<Date> dates = {
        Date{uint16_t(1970), uint8_t(1), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0)},
        Date{uint16_t(1972), uint8_t(2), uint8_t(29), uint8_t(23), uint8_t(59), uint8_t(59)},
        Date{uint16_t(1999), uint8_t(12), uint8_t(31), uint8_t(23), uint8_t(59), uint8_t(59)},
        Date{uint16_t(2000), uint8_t(2), uint8_t(29), uint8_t(12), uint8_t(34), uint8_t(56)},
        Date{uint16_t(2024), uint8_t(5), uint8_t(6), uint8_t(10), uint8_t(0), uint8_t(0)},
        Date{uint16_t(2038), uint8_t(1), uint8_t(19), uint8_t(3), uint8_t(14), uint8_t(8)},
        Date{uint16_t(2100), uint8_t(3), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0)},
        Date{uint16_t(2400), uint8_t(2), uint8_t(29), uint8_t(6), uint8_t(7), uint8_t(8)},
        Date{uint16_t(9999), uint8_t(12), uint8_t(31), uint8_t(23), uint8_t(59), uint8_t(59)},
    };
    qvtest::TempDir dir;
    std::string list;
    for (const Date& d : dates) list += d.format(Date::FMT_SQL) + "\n";
    auto res = qvtest::run({"date", "-u", "-f", dir.write("dates", list), "+%s"});
    ASSERT_EQ(res.exitCode, 0) << res.err;
    std::istringstream out(res.out);
    for (const Date& d : dates) {
        // Output with fewer numbers than dates ends the test here instead of comparing the rest
        // against zero.
        long expected = 0;
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(d.toEpoch(), expected) << d;
        EXPECT_EQ(Date(expected), d) << expected;
    }
}

}  // namespace
