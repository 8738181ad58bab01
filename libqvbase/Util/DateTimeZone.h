#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Util/Date.h"

// One zone of the compiled-in time-zone tables. Copied freely; the tables are
// built when the library loads and only read afterwards, so any thread may
// use any zone without locks.
class DateTimeZone {
public:
    // One line of a zone.
    struct tzData {
        int32_t offset;      // standard offset in minutes, east positive
        const char* format;  // abbreviation pattern: "%s" letter, "%z" numeric, "std/dst"
        Date until;          // the line ends at this date-time, read in untilBase
        int32_t ruleSet;     // 0: no rules
        char untilBase;      // 'w' wall clock, 's' standard time, 'u' UTC
        int32_t save;        // fixed save in minutes of a line without rules
    };

    // One daylight-saving rule.
    struct tzRule {
        int32_t from;
        int32_t to;  // -1: only in its first year; 9999: no end
        int32_t month;
        const char* day;
        const char* at;
        int32_t save;
        const char* letter;
        char atBase;  // 'w' wall clock, 's' standard time, 'u' UTC
    };

    // Which clock a date handed to getConversionVars is read in.
    enum timeBase { UTC_TIME, WALL_CLOCK };

    // Throws std::out_of_range ("map::at") for a name not in the tables.
    explicit DateTimeZone(const std::string& name);

    // Offset, format, save and letter in force at the date. A wall-clock date
    // in a gap or an overlap gets the values in force before the change.
    // Throws std::runtime_error when no line covers the date.
    void getConversionVars(const Date& date, int16_t& offset, std::string& format, int16_t& save,
                           std::string& letter, timeBase base = UTC_TIME) const;

    static bool isValidTzIdent(const std::string& name);

    // The abbreviation a line's format gives for a letter and total offset.
    static std::string abbreviation(const std::string& format, const std::string& letter, int offset,
                                    int save);

    static const std::map<std::string, int> _zoneDataIds;
    static const std::map<int, std::vector<tzData>> _zoneData;
    static const std::map<int, std::vector<tzRule>> _zoneRules;
    static const std::vector<std::string> _zones;
    static const std::string _version;
    static const DateTimeZone utcTz;

private:
    const std::vector<tzData>* _lines;
};
