/*
 * Pins down the behaviour of Date: calendar arithmetic, differences, parsing, formatting, zone
 * conversion and the conversions to epochs, DB_TIME and tm. The tests are mostly tables of inputs
 * with the expected SQL-style text, built through ymdhms() and compared through sql(). Failures
 * are checked by their exact message with qvtest::errorText, so changing an error text in Date
 * breaks tests here. Zone cases use Europe/Berlin and UTC from DateTimeZone's own tables.
 */
#include "Util/Date.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Util/DateTimeZone.h"

namespace {

// Thrown both for an impossible starting date and for a result before January 1 of year 1.
const char* const kCalcFailed = "Date calculation failed! Invalid date!?";

// The casts narrow without a check, and impossible values such as February 30 or hour 24 pass
// through on purpose, since several tests need them. A month, day or time part above 255 would
// wrap.
Date ymdhms(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return Date{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s)};
}

// Goes through format(), so it also prints impossible dates such as 2024-02-30 unchanged.
std::string sql(const Date& d) {
    return d.format(Date::FMT_SQL);
}

TEST(DateTest, CalendarArithmeticCarries) {
    // A day the target month lacks runs on into the next month instead of being cut to the month's
    // end: January 31 plus one month is February 31, which becomes March 2 in 2024 and March 3 in
    // 2023. In the combined call the time is carried before the month: January 31 23:00 plus one
    // hour is February 1, and one month later is March 1. The other order would end on March 3.
    struct Case {
        Date start;
        std::function<void(Date&)> op;
        const char* expected;
    } cases[] = {
        {ymdhms(2024, 1, 31), [](Date& d) { d.addYMD(0, 1, 0); }, "2024-03-02 00:00:00"},
        {ymdhms(2023, 1, 31), [](Date& d) { d.addYMD(0, 1, 0); }, "2023-03-03 00:00:00"},
        {ymdhms(2024, 3, 31), [](Date& d) { d.subtractYMD(0, 1, 0); }, "2024-03-02 00:00:00"},
        {ymdhms(2024, 11, 15), [](Date& d) { d.addYMD(0, 14, 0); }, "2026-01-15 00:00:00"},
        {ymdhms(2024, 1, 15), [](Date& d) { d.subtractYMD(0, 13, 0); }, "2022-12-15 00:00:00"},
        {ymdhms(2024, 2, 29), [](Date& d) { d.addYMD(1, 0, 0); }, "2025-03-01 00:00:00"},
        {ymdhms(2024, 2, 28), [](Date& d) { d.addYMD(0, 0, 1); }, "2024-02-29 00:00:00"},
        {ymdhms(1900, 2, 28), [](Date& d) { d.addYMD(0, 0, 1); }, "1900-03-01 00:00:00"},
        {ymdhms(2000, 2, 28), [](Date& d) { d.addYMD(0, 0, 1); }, "2000-02-29 00:00:00"},
        {ymdhms(2024, 12, 31), [](Date& d) { d.addYMD(0, 0, 1); }, "2025-01-01 00:00:00"},
        {ymdhms(2024, 1, 1), [](Date& d) { d.addYMD(0, 0, 366 + 365 * 3); }, "2028-01-01 00:00:00"},
        {ymdhms(2024, 1, 1, 23, 59, 59), [](Date& d) { d.addHMS(0, 0, 1); }, "2024-01-02 00:00:00"},
        {ymdhms(2024, 1, 1), [](Date& d) { d.subtractHMS(0, 0, 1); }, "2023-12-31 23:59:59"},
        {ymdhms(2024, 3, 1, 1), [](Date& d) { d.subtractHMS(49, 0, 0); }, "2024-02-28 00:00:00"},
        {ymdhms(2024, 1, 31, 23), [](Date& d) { d.addYMDHMS(0, 1, 0, 1, 0, 0); }, "2024-03-01 00:00:00"},
        {ymdhms(2024, 5, 6, 10), [](Date& d) { d += DateDiff(1, 2, 3, 4); }, "2024-05-07 12:03:04"},
        {ymdhms(2024, 5, 6, 10), [](Date& d) { d -= DateDiff(6, 11, 0, 0); }, "2024-04-29 23:00:00"},
    };
    for (auto& c : cases) {
        // The operation changes its argument in place, so it gets a copy and the start stays
        // intact for the failure message.
        Date d = c.start;
        c.op(d);
        EXPECT_EQ(sql(d), c.expected) << "from " << sql(c.start);
    }
    // The binary operator returns a new date, here 10:00 plus 14 hours, which lands exactly on the
    // next midnight.
    EXPECT_EQ(sql(ymdhms(2024, 5, 6, 10) + DateDiff(0, 14, 0, 0)), "2024-05-07 00:00:00");
}

TEST(DateTest, ArithmeticRejectsInvalidDatesAndUnderflow) {
    // January 1 of year 1 is the lowest date, so going back a single day or second has to fail
    // rather than wrap the unsigned year.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(1, 1, 1).subtractYMD(0, 0, 1); }), kCalcFailed);
    EXPECT_EQ(qvtest::errorText([] { ymdhms(1, 1, 1).subtractHMS(0, 0, 1); }), kCalcFailed);
    EXPECT_EQ(qvtest::errorText([] { ymdhms(2024, 2, 30).addYMD(0, 0, 1); }), kCalcFailed);
    EXPECT_EQ(qvtest::errorText([] { ymdhms(2024, 1, 1, 24).addHMS(0, 0, 1); }), kCalcFailed);
    // An all-zero date is not a valid start, although adding a month would give it a nonzero one.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(0, 0, 0).addYMD(0, 1, 0); }), kCalcFailed);
    // Counts of any size fail cleanly instead of wrapping.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(2024, 1, 1).addYMDHMS(0, 0, UINT64_MAX / 2, UINT64_MAX, 0, 0); }),
              kCalcFailed);
    // A zero shift needs no valid date.
    Date odd = ymdhms(2024, 2, 30);
    // The date stays February 30: a zero shift does not normalise it to March 1 either.
    odd.addYMD(0, 0, 0);
    EXPECT_EQ(sql(odd), "2024-02-30 00:00:00");
}

// The parts of a difference share one sign. January 2 01:00 minus January 1 02:00 is 23 hours, not
// one day minus one hour, and swapping the operands gives the same numbers negated.
TEST(DateTest, DifferenceKeepsOneSign) {
    struct Case {
        Date a, b;
        long days, hours, minutes, seconds;
    } cases[] = {
        {ymdhms(2024, 1, 2, 1), ymdhms(2024, 1, 1, 2), 0, 23, 0, 0},
        {ymdhms(2024, 1, 1, 2), ymdhms(2024, 1, 2, 1), 0, -23, 0, 0},
        {ymdhms(2024, 1, 3), ymdhms(2024, 1, 1, 0, 0, 1), 1, 23, 59, 59},
        {ymdhms(2024, 1, 1, 0, 0, 1), ymdhms(2024, 1, 3), -1, -23, -59, -59},
        {ymdhms(2025, 1, 1), ymdhms(2024, 1, 1), 366, 0, 0, 0},
    };
    for (auto& c : cases) {
        DateDiff d = c.a - c.b;
        EXPECT_EQ(d.days(), c.days) << sql(c.a) << " - " << sql(c.b);
        EXPECT_EQ(d.hours(), c.hours);
        EXPECT_EQ(d.minutes(), c.minutes);
        EXPECT_EQ(d.seconds(), c.seconds);
        // The round trip also covers differences with negative parts, which operator+ has to apply
        // as a step backwards.
        EXPECT_EQ(sql(c.b + d), sql(c.a)) << "adding the difference back";
    }
    // An impossible operand is refused even though a day count could be worked out for it, and
    // with another message than the one arithmetic uses.
    EXPECT_EQ(qvtest::errorText([] { (void)(ymdhms(2024, 2, 30) - ymdhms(2024, 1, 1)); }),
              "DateDiff calculation failed!");
}

TEST(DateTest, DiffRounding) {
    // An exact half is rounded down: 1 day 12 hours is 1 day, 13 hours make it 2. Likewise 61
    // minutes 30 seconds stay 61 minutes, and one second more gives 62.
    EXPECT_EQ(DateDiff(1, 12, 0, 0).toDays(), 1);
    EXPECT_EQ(DateDiff(1, 13, 0, 0).toDays(), 2);
    EXPECT_EQ(DateDiff(1, 1, 31, 0).toHours(), 26);
    EXPECT_EQ(DateDiff(0, 1, 1, 30).toMinutes(), 61);
    EXPECT_EQ(DateDiff(0, 1, 1, 31).toMinutes(), 62);
    // 86400 + 3600 + 60 + 1, with no rounding as seconds are the smallest part.
    EXPECT_EQ(DateDiff(1, 1, 1, 1).toSeconds(), 90061);
    DateDiff set;
    // The setters replace one part and leave the others at the zero of the default constructor.
    set.days(255);
    set.seconds(1);
    EXPECT_EQ(set.toSeconds(), 255 * 86400 + 1);
}

TEST(DateTest, Rfc3339Parsing) {
    // The offset is taken off the written time to reach UTC: 10:00 at +05:30 is 04:30, and 22:30
    // at -02:00 is 00:30 on the next day. The colon in the offset is optional, and fractions of a
    // second are dropped.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2024-05-06T10:00:00+05:30", "2024-05-06 04:30:00"},
        {"2024-05-06T10:00:00+0530", "2024-05-06 04:30:00"},
        {"2024-05-06T10:00:00.123Z", "2024-05-06 10:00:00"},
        {"2024-05-06T10:00:00Z", "2024-05-06 10:00:00"},
        {"2024-05-06T22:30:00-02:00", "2024-05-07 00:30:00"},
        {"2024-01-01T00:00:00+01:00", "2023-12-31 23:00:00"},
    };
    for (auto& c : cases) EXPECT_EQ(sql(Date(c.text, Date::RFC3339)), c.expected) << c.text;
    // A time without a zone is refused, not taken as UTC.
    EXPECT_EQ(qvtest::errorText([] { Date("2024-05-06T10:00:00", Date::RFC3339); }),
              "Failed to parse RFC3339 datetime string (no offset or Z): '2024-05-06T10:00:00'");
    // Here an offset is found but lacks its minutes, hence a different message from the one for a
    // missing offset.
    EXPECT_EQ(qvtest::errorText([] { Date("2024-05-06T10:00:00+05", Date::RFC3339); }),
              "Invalid offset supplied!");
    // The space in place of the T makes the whole text unreadable, although the SQL format is
    // written that way.
    EXPECT_EQ(qvtest::errorText([] { Date("2024-05-06 10:00:00Z", Date::RFC3339); }),
              "Failed to parse RFC3339 datetime string: '2024-05-06 10:00:00Z'");
    EXPECT_EQ(qvtest::errorText([] { Date(std::string(), Date::RFC3339); }),
              "Failed to parse RFC3339 datetime string: ''");
}

TEST(DateTest, Rfc2822Parsing) {
    // Zone names work like numeric offsets: EDT is four hours behind UTC, so 10:00 becomes 14:00,
    // and PST is eight behind, giving 18:00. Several spaces before the offset are accepted.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Mon, 06 May 2024 10:00:00 EDT", "2024-05-06 14:00:00"},
        {"Mon, 06 May 2024 10:00:00 PST", "2024-05-06 18:00:00"},
        {"Mon, 06 May 2024 10:00:00 GMT", "2024-05-06 10:00:00"},
        {"Mon, 06 May 2024 10:00:00 UT", "2024-05-06 10:00:00"},
        {"Mon, 06 May 2024 10:00:00 +0000", "2024-05-06 10:00:00"},
        {"Mon, 06 May 2024 10:00:00    +0200", "2024-05-06 08:00:00"},
        {"Mon, 06 May 2024 10:00:00 -0130", "2024-05-06 11:30:00"},
    };
    for (auto& c : cases) EXPECT_EQ(sql(Date(c.text, Date::RFC2822)), c.expected) << c.text;
    // In turn: no zone at all, no space before the offset, and no weekday.
    for (const char* bad :
         {"Mon, 06 May 2024 10:00:00", "Mon, 06 May 2024 10:00:00+0000", "06 May 2024 10:00:00 GMT"}) {
        EXPECT_EQ(qvtest::errorText([&] { Date(bad, Date::RFC2822); }),
                  std::string("Failed to parse RFC2822 timestring: '") + bad + "'");
    }
    EXPECT_EQ(qvtest::errorText([] { Date("Mon, 06 May 2024 10:00:00 +01", Date::RFC2822); }),
              "Invalid offset supplied!");
}

TEST(DateTest, SqlParsingAndFailureKeepsDate) {
    Date d("2024-05-06 10:11:12", Date::SQL);
    EXPECT_EQ(sql(d), "2024-05-06 10:11:12");
    // Unreadable text neither throws nor clears the date; it keeps its former value.
    d.setSql("not a date");
    EXPECT_EQ(sql(d), "2024-05-06 10:11:12");
    d.set("2024-05-06 10:11:12", Date::parseFormats(7));
    EXPECT_EQ(sql(d), "2024-05-06 10:11:12");
}

TEST(DateTest, EpochAndWeekday) {
    EXPECT_EQ(ymdhms(1970, 1, 1).toEpoch(), 0);
    // -1 is a real result for the second before 1970 and also what an hour of 24 or an empty date
    // gives, so a caller cannot tell the two apart by the number alone.
    EXPECT_EQ(ymdhms(1969, 12, 31, 23, 59, 59).toEpoch(), -1);
    // Unlike the arithmetic above, toEpoch() lets a day past the month's end run on: February 30,
    // 2024 counts as March 1.
    EXPECT_EQ(ymdhms(2024, 2, 30).toEpoch(), ymdhms(2024, 3, 1).toEpoch());
    EXPECT_EQ(ymdhms(2024, 1, 1, 24).toEpoch(), -1);
    // The variable gives the null its long* type, which a bare nullptr would not have when the
    // constructor is chosen.
    long* none = nullptr;
    Date empty(none);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.toEpoch(), -1);
    EXPECT_EQ(sql(Date(1714989600L)), "2024-05-06 10:00:00");
    EXPECT_EQ(Date(1714989600L).toEpoch(), 1714989600L);

    // Weekdays run from 1 for Monday to 7 for Sunday, which leaves 0 for impossible dates such as
    // February 29, 2023.
    EXPECT_EQ(ymdhms(1, 1, 1).dayOfWeek(), 1);
    EXPECT_EQ(ymdhms(2024, 1, 7).dayOfWeek(), 7);
    EXPECT_EQ(ymdhms(2024, 5, 6).dayOfWeek(), 1);
    EXPECT_EQ(ymdhms(2024, 13, 1).dayOfWeek(), 0);
    EXPECT_EQ(ymdhms(2023, 2, 29).dayOfWeek(), 0);
    // The century rule: 2000 is divisible by 400 and is a leap year, 1900 is divisible by 100
    // alone and is not.
    EXPECT_TRUE(ymdhms(2000, 1, 1).isLeapYear());
    EXPECT_FALSE(ymdhms(1900, 1, 1).isLeapYear());
}

TEST(DateTest, DatabaseValueAndBrokenDownTime) {
    // DB_TIME's fields are wider than Date's, and the constructor keeps the low bits: 0x107E8 cut
    // to 16 bits is 0x7E8, or 2024, and 0x10C cut to 8 bits is 12.
    Date d(DB_TIME{0x107E8, 0x105, 6, 10, 11, 0x10C});
    EXPECT_EQ(sql(d), "2024-05-06 10:11:12");
    const DB_TIME* view = d;
    EXPECT_EQ(view->year, 2024u);
    EXPECT_EQ(view->second, 12u);
    EXPECT_EQ(d.toDbTime().month, 5u);

    // tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024. The constructor
    // takes tm_gmtoff off the time, which moves 01:00 back over midnight.
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 1;
    t.tm_gmtoff = 2 * 3600;  // 01:00 at UTC+2
    EXPECT_EQ(sql(Date(t)), "2024-05-05 23:00:00");
}

TEST(DateTest, Formatting) {
    Date d = ymdhms(2024, 5, 6, 10);
    EXPECT_EQ(d.format(Date::FMT_RFC2822), "Mon, 06 May 2024 10:00:00 +0000");
    // This format writes the offset without a colon, while toIso8601() below ends in Z.
    EXPECT_EQ(d.format(Date::FMT_RFC3339), "2024-05-06T10:00:00+0000");
    EXPECT_EQ(std::string(d), "2024-05-06 10:00:00");
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "2024-05-06 10:00:00");
    EXPECT_EQ(d.toIso8601(), "2024-05-06T10:00:00Z");
    EXPECT_EQ(d.toIso8601Date(), "2024-05-06");
    // A five-digit year does not fit the four-digit ISO form, so it throws instead of producing a
    // longer text.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(10000, 1, 1).toIso8601(); }), "Invalid date");

    DateTimeZone berlin("Europe/Berlin");
    // A zone argument makes format() read the date as UTC and print local time: 12:00 UTC in July
    // is 14:00 in Berlin. In the next case the added hour carries over into the next year.
    EXPECT_EQ(ymdhms(2024, 7, 1, 12).format("%Y-%m-%d %H:%M %Z %z %a", berlin),
              "2024-07-01 14:00 CEST +0200 Mon");
    EXPECT_EQ(ymdhms(2024, 12, 31, 23, 30).format("%Y-%m-%d %H:%M %Z", berlin), "2025-01-01 00:30 CET");

    // The text needs ten characters and a terminator, so five bytes cannot hold it and nothing is
    // silently cut off.
    char small[5];
    EXPECT_EQ(qvtest::errorText([&] { d.format(small, sizeof small, "%Y-%m-%d"); }),
              "not enough space for datetime conversion (max. resulting length allowed: DATETIME_MAX_LEN)");
    // An empty result must not be mistaken for a full buffer; strftime returns 0 for both.
    EXPECT_EQ(d.format(""), "");
}

TEST(DateTest, ConvertFromZoneTakesEarlierReadingInGapsAndOverlaps) {
    DateTimeZone berlin("Europe/Berlin");
    // convertFromTz() reads the fields as local time in the zone and turns them into UTC. In the
    // skipped hour the winter offset of one hour still applies, so 02:30 gives 01:30 UTC; in the
    // repeated hour the summer offset of two hours does, so 02:30 gives 00:30 UTC.
    struct Case {
        Date wall;
        const char* utc;
    } cases[] = {
        {ymdhms(2024, 7, 1, 14), "2024-07-01 12:00:00"},
        {ymdhms(2024, 1, 1, 0, 30), "2023-12-31 23:30:00"},
        {ymdhms(2024, 3, 31, 2, 30), "2024-03-31 01:30:00"},   // skipped hour: offset from before
        {ymdhms(2024, 10, 27, 2, 30), "2024-10-27 00:30:00"},  // repeated hour: first reading
        {ymdhms(2024, 10, 27, 3, 0), "2024-10-27 02:00:00"},
    };
    for (auto& c : cases) {
        Date d = c.wall;
        d.convertFromTz(berlin);
        EXPECT_EQ(sql(d), c.utc) << sql(c.wall);
    }
    Date utc = ymdhms(2024, 7, 1, 14);
    utc.convertFromTz(DateTimeZone::utcTz);
    EXPECT_EQ(sql(utc), "2024-07-01 14:00:00");
    // The zone tables end with the year 9999, and even UTC is looked up in them.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(10000, 1, 1).convertFromTz(DateTimeZone::utcTz); }),
              "no viable timezone data found conversion not possible!");
    // Formatting without a zone argument meets the same limit and fails with the same text.
    EXPECT_EQ(qvtest::errorText([] { ymdhms(10000, 1, 1).format("%Y"); }),
              "no viable timezone data found conversion not possible!");
}

TEST(DateTest, RuleDayAndTime) {
    // "Sun>=8" is the first Sunday on or after the 8th, and "Fri<=1" the last Friday on or before
    // the 1st. The result may leave the month: April 1, 2012 was a Sunday, so the Friday before is
    // March 30. A time of 24:00 means the following midnight, which takes Saturday October 5 to
    // the 6th.
    struct Case {
        unsigned year, month;
        const char* day;
        const char* at;
        const char* expected;
    } cases[] = {
        {2024, 3, "lastSun", "1:00", "2024-03-31 01:00:00"},
        {2024, 3, "Sun>=8", "2:00", "2024-03-10 02:00:00"},
        {2024, 10, "Sat>=1", "24:00", "2024-10-06 00:00:00"},
        {2012, 4, "Fri<=1", "2:00", "2012-03-30 02:00:00"},
        {2024, 12, "lastSun", "0:00", "2024-12-29 00:00:00"},
        {2024, 4, "15", "3", "2024-04-15 03:00:00"},
        {2024, 4, "lastXyz", "3:00", "2024-04-01 00:00:00"},  // unreadable: nothing changes
        {2024, 4, "Xyz>=8", "3:00", "2024-04-01 00:00:00"},
        {2024, 4, "last", "3:00", "2024-04-01 00:00:00"},
        {2024, 4, "15", "3:75", "2024-04-15 00:00:00"},  // bad minutes keep the time
    };
    for (auto& c : cases) {
        // Starting from midnight on the 1st makes an ignored day or time visible as an unchanged
        // field.
        Date d = ymdhms(c.year, c.month, 1);
        d._setDayHour(c.day, c.at);
        EXPECT_EQ(sql(d), c.expected) << c.day << " " << c.at;
    }
}

TEST(DateTest, LocalTimeFormatting) {
    const char* old = getenv("TZ");
    // Copied because the setenv() below may overwrite or free the text getenv() returned.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(Date::formatEpochLocal(1714989600L, "%Y-%m-%d %H:%M:%S"), "2024-05-06 10:00:00");
    EXPECT_EQ(Date::formatEpochLocal(1714989600L, "%A", "C"), "Monday");
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(qvtest::errorText([] {
                  Date::formatEpochLocal(0, "%Y", "xx_NOWHERE.UTF-8");
              }).rfind("failed to allocate locale: ", 0),
              0u);
    EXPECT_EQ(Date::localtime("%Y").size(), 4u);
    // The pointer is tested for null and not read again. Testing the saved text would confuse an
    // unset TZ with an empty one.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

}  // namespace
