/*
 * Checks the zone lookup in DateTimeZone and the tables behind it. getConversionVars() finds the
 * standard offset, the daylight saving and the pieces of the abbreviation for a date, read as UTC
 * unless WALL_CLOCK is passed, and abbreviation() joins those pieces into a name. The last test
 * walks the tables themselves for the ordering and cross-references they have to keep.
 */
#include "Util/DateTimeZone.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace {

// Both numbers are in minutes, and local time is UTC plus their sum.
struct Vars {
    int offset, save;
    std::string format, letter;
};

Vars at(const DateTimeZone& tz, const Date& d) {
    int16_t offset, save;
    // Filled with a marker so that an output the call fails to write is noticed; a winter letter,
    // for instance, has to be set to empty explicitly.
    std::string format = "stale", letter = "stale";
    tz.getConversionVars(d, offset, format, save, letter);
    return {offset, save, format, letter};
}

Date zoneDate(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return Date{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s)};
}

TEST(DateTimeZoneTest, BerlinAcrossTheYear) {
    DateTimeZone berlin("Europe/Berlin");
    // Summer time is kept apart from the standard offset: 60 and 60 make UTC+2. The letter takes
    // the place of %s, which gives CEST.
    Vars v = at(berlin, zoneDate(2024, 7, 1, 12));
    EXPECT_EQ(v.offset, 60);
    EXPECT_EQ(v.save, 60);
    EXPECT_EQ(v.format, "CE%sT");
    EXPECT_EQ(v.letter, "S");
    v = at(berlin, zoneDate(2024, 12, 1));
    EXPECT_EQ(v.save, 0);
    EXPECT_EQ(v.letter, "");
    // The change is at 01:00 UTC.
    EXPECT_EQ(at(berlin, zoneDate(2024, 3, 31, 0, 59, 59)).save, 0);
    // The bound is inclusive: the new saving applies from the very second of the change.
    EXPECT_EQ(at(berlin, zoneDate(2024, 3, 31, 1, 0, 0)).save, 60);
    EXPECT_EQ(at(berlin, zoneDate(2024, 10, 27, 0, 59, 59)).save, 60);
    EXPECT_EQ(at(berlin, zoneDate(2024, 10, 27, 1, 0, 0)).save, 0);
}

TEST(DateTimeZoneTest, SaveBeforeTheYearsFirstChangeComesFromTheYearBefore) {
    DateTimeZone ny("America/New_York");
    // No rule of 2024 has taken effect by January 15, so saving and letter come from the change in
    // November 2023.
    Vars v = at(ny, zoneDate(2024, 1, 15));
    EXPECT_EQ(v.offset, -300);
    EXPECT_EQ(v.save, 0);
    EXPECT_EQ(v.letter, "S");
    EXPECT_EQ(at(ny, zoneDate(2024, 12, 1)).letter, "S");
    // Southern summer spans the new year.
    DateTimeZone sydney("Australia/Sydney");
    // The saving began in October 2023 and still holds in January: 600 + 60 minutes, which is
    // AEDT.
    v = at(sydney, zoneDate(2024, 1, 15));
    EXPECT_EQ(v.offset, 600);
    EXPECT_EQ(v.save, 60);
    EXPECT_EQ(DateTimeZone::abbreviation(v.format, v.letter, v.offset, v.save), "AEDT");
    EXPECT_EQ(at(sydney, zoneDate(2024, 7, 1)).save, 0);
}

TEST(DateTimeZoneTest, WallClockReadingOfTheSameFields) {
    DateTimeZone berlin("Europe/Berlin");
    int16_t offset, save;
    std::string format, letter;
    // 01:30 wall on the spring day is still winter time (the clocks jump at 02:00).
    berlin.getConversionVars(zoneDate(2024, 3, 31, 1, 30), offset, format, save, letter,
                             DateTimeZone::WALL_CLOCK);
    EXPECT_EQ(save, 0);
    // Without WALL_CLOCK the same 01:30 is UTC, half an hour after the change at 01:00 UTC, so the
    // saving is already on.
    berlin.getConversionVars(zoneDate(2024, 3, 31, 1, 30), offset, format, save, letter);
    EXPECT_EQ(save, 60);
}

TEST(DateTimeZoneTest, NamesAndUtc) {
    EXPECT_TRUE(DateTimeZone::isValidTzIdent("Etc/UTC"));
    EXPECT_TRUE(DateTimeZone::isValidTzIdent("UTC"));
    EXPECT_FALSE(DateTimeZone::isValidTzIdent("Mars/Olympus"));
    // Aliases share one data id instead of carrying copies of the zone's lines.
    EXPECT_EQ(DateTimeZone::_zoneDataIds.at("UTC"), DateTimeZone::_zoneDataIds.at("Etc/UTC"));
    EXPECT_EQ(DateTimeZone::_zoneDataIds.at("Zulu"), DateTimeZone::_zoneDataIds.at("Etc/UTC"));
    // Written out instead of EXPECT_THROW because the text is checked too; it is the one
    // libstdc++'s map::at produces, so an unknown name surfaces as a plain failed lookup.
    try {
        DateTimeZone tz("Mars/Olympus");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    for (const Date& d : {zoneDate(1970, 1, 1), zoneDate(2024, 7, 1), zoneDate(9999, 12, 31, 23, 59, 59)}) {
        Vars v = at(DateTimeZone::utcTz, d);
        EXPECT_EQ(v.offset, 0);
        EXPECT_EQ(v.save, 0);
        EXPECT_EQ(v.format, "UTC");
        EXPECT_EQ(v.letter, "");
    }
    // One second earlier is the last moment covered by the tables, for UTC as well.
    EXPECT_THROW(at(DateTimeZone::utcTz, zoneDate(10000, 1, 1)), std::runtime_error);
}

TEST(DateTimeZoneTest, Abbreviations) {
    EXPECT_EQ(DateTimeZone::abbreviation("CE%sT", "S", 60, 60), "CEST");
    // %z prints offset and saving together: -180 + 60 is -120 minutes, or -02. Minutes appear when
    // they are not zero, as in +0530.
    EXPECT_EQ(DateTimeZone::abbreviation("%z", "", -180, 60), "-02");
    EXPECT_EQ(DateTimeZone::abbreviation("%z", "", 330, 0), "+0530");
    EXPECT_EQ(DateTimeZone::abbreviation("%z", "", 0, 0), "+00");
    // With a slash, the name before it stands for no saving and the one after it for a nonzero
    // saving, here a negative one.
    EXPECT_EQ(DateTimeZone::abbreviation("IST/GMT", "", 60, -60), "GMT");
    EXPECT_EQ(DateTimeZone::abbreviation("IST/GMT", "", 60, 0), "IST");
}

TEST(DateTimeZoneTest, TablesHangTogether) {
    EXPECT_TRUE(std::regex_match(DateTimeZone::_version, std::regex("[0-9]{4}[a-z]")));
    // Together with the loop below this ties names, ids and zone lines to one another.
    EXPECT_EQ(DateTimeZone::_zones.size(), DateTimeZone::_zoneData.size());
    for (const auto& [name, id] : DateTimeZone::_zoneDataIds)
        ASSERT_TRUE(DateTimeZone::_zoneData.count(id)) << name;
    const Date end = zoneDate(9999, 12, 31, 23, 59, 59);
    for (const auto& [id, lines] : DateTimeZone::_zoneData) {
        ASSERT_FALSE(lines.empty());
        // The lines of a zone are ordered by their end, and the last one reaches the final
        // supported second. A gap or an early end would leave dates without an answer.
        EXPECT_EQ(lines.back().until, end) << id;
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            // A ruleSet above zero refers to an entry in _zoneRules; other values are not looked
            // up.
            if (it->ruleSet > 0) {
                EXPECT_TRUE(DateTimeZone::_zoneRules.count(it->ruleSet)) << id;
            }
            if (std::next(it) != lines.end()) {
                EXPECT_LT(it->until, std::next(it)->until) << id;
            }
        }
    }
    for (const auto& [id, rules] : DateTimeZone::_zoneRules) {
        for (const auto& r : rules) {
            EXPECT_TRUE(r.atBase == 'w' || r.atBase == 's' || r.atBase == 'u') << id;
            // A to of -1 is exempt from the ordering; otherwise a rule ends no earlier than it
            // starts.
            EXPECT_TRUE(r.to == -1 || r.to >= r.from) << id;
        }
    }
}

}  // namespace
