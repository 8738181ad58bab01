#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Util/Date.h"

// A table of the compiled-in zone data, built on its first use: most programs
// convert no zone, and building the tables at load cost every start about a
// million instructions. Built once (any thread may be first), never freed,
// only read afterwards.
template <class T>
class DateTimeZoneTable {
public:
    explicit constexpr DateTimeZoneTable(T (*build)()) : _build(build) {}

    const T& get() const {
        std::call_once(_once, [this] { _value = new T(_build()); });
        return *_value;
    }
    operator const T&() const { return get(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    auto size() const { return get().size(); }
    template <class K>
    auto count(const K& key) const {
        return get().count(key);
    }
    template <class K>
    auto find(const K& key) const {
        return get().find(key);
    }
    template <class K>
    const auto& at(const K& key) const {
        return get().at(key);
    }

private:
    T (*_build)();
    mutable std::once_flag _once;
    mutable const T* _value = nullptr;
};

// One zone of the compiled-in time-zone tables. Copied freely; the tables are
// built on first use and only read afterwards, so any thread may use any zone
// without locks.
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

    static const DateTimeZoneTable<std::map<std::string, int>> _zoneDataIds;
    static const DateTimeZoneTable<std::map<int, std::vector<tzData>>> _zoneData;
    static const DateTimeZoneTable<std::map<int, std::vector<tzRule>>> _zoneRules;
    static const DateTimeZoneTable<std::vector<std::string>> _zones;
    static const std::string _version;
    static const DateTimeZone utcTz;

private:
    struct ById {};
    DateTimeZone(ById, int zone) : _zone(zone) {}
    const std::vector<tzData>& lines() const;

    // The zone's id: its lines are looked up on use, so that a zone (utcTz
    // above all) can exist before the tables are built.
    int _zone;
};
