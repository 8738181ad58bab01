#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "DB/db.h"

class DateTimeZone;

// Difference of two dates. Made by subtracting dates, all four parts carry
// the same sign.
class DateDiff {
public:
    DateDiff() = default;
    DateDiff(long days, long hours, long minutes, long seconds)
        : _days(days), _hours(hours), _minutes(minutes), _seconds(seconds) {}

    void days(unsigned char v) { _days = v; }
    void hours(unsigned char v) { _hours = v; }
    void minutes(unsigned char v) { _minutes = v; }
    void seconds(unsigned char v) { _seconds = v; }
    int64_t days() const { return _days; }
    int64_t hours() const { return _hours; }
    int64_t minutes() const { return _minutes; }
    int64_t seconds() const { return _seconds; }

    // Rounded: half a unit or less rounds down.
    int64_t toDays() const;
    int64_t toHours() const;
    int64_t toMinutes() const;
    int64_t toSeconds() const;

private:
    int64_t _days = 0;
    int64_t _hours = 0;
    int64_t _minutes = 0;
    int64_t _seconds = 0;
};

// Calendar date-time in the proleptic Gregorian calendar, UTC by convention.
// A value type without locks: do not change one object from two threads.
// Arithmetic and parsing throw std::runtime_error; the failed operation may
// leave the fields partly changed.
class Date {
public:
    enum parseFormats : int { RFC2822 = 0, RFC3339 = 1, SQL = 2 };

    static constexpr const char* FMT_SQL = "%Y-%m-%d %H:%M:%S";
    static constexpr const char* FMT_RFC2822 = "%a, %d %b %Y %H:%M:%S %z";
    static constexpr const char* FMT_RFC3339 = "%Y-%m-%dT%H:%M:%S%z";

    // The current UTC time; throws when the clock cannot be read.
    Date();
    explicit Date(long epoch);
    // A null pointer gives an empty date.
    explicit Date(long* epoch);
    Date(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
         unsigned char minute, unsigned char second);
    Date(unsigned short year, unsigned char month, unsigned char day);
    Date(unsigned char hour, unsigned char minute, unsigned char second);
    explicit Date(DB_TIME t);
    explicit Date(const tm& t);
    // Throws the parser's error on text that does not match.
    Date(const char* text, parseFormats fmt);
    Date(const std::string& text, parseFormats fmt);
    Date(const Date& other) = default;
    Date& operator=(const Date& other) = default;

    void setNow();
    void set(long epoch);
    // Subtracts tm_gmtoff so the stored date is UTC.
    void set(const tm* t);
    void set(DB_TIME t);
    // An unknown format changes nothing.
    void set(const char* text, parseFormats fmt);
    // Leaves the date unchanged when the text does not match.
    void setSql(const char* text);
    void setRfc2822(const char* text);
    void setRfc3339(const char* text);

    unsigned short getYear() const { return _year; }
    unsigned char getMonth() const { return _month; }
    unsigned char getDay() const { return _day; }
    unsigned char getHour() const { return _hour; }
    unsigned char getMinute() const { return _minute; }
    unsigned char getSecond() const { return _second; }
    void setYear(unsigned short v) { _year = v; }
    void setMonth(unsigned char v) { _month = v; }
    void setDay(unsigned char v) { _day = v; }
    void setHour(unsigned char v) { _hour = v; }
    void setMinute(unsigned char v) { _minute = v; }
    void setSecond(unsigned char v) { _second = v; }

    bool empty() const;
    bool isLeapYear() const;
    // 1 Monday .. 7 Sunday; 0 for an invalid year/month/day.
    int dayOfWeek() const;
    // -1 before 1970 or for out-of-range fields; never throws.
    long toEpoch() const;
    DB_TIME toDbTime() const;
    // Valid while this Date lives.
    operator const DB_TIME*() const;

    int _cmp(const Date& other) const;
    bool operator==(const Date& o) const { return _cmp(o) == 0; }
    bool operator!=(const Date& o) const { return _cmp(o) != 0; }
    bool operator<(const Date& o) const { return _cmp(o) < 0; }
    bool operator<=(const Date& o) const { return _cmp(o) <= 0; }
    bool operator>(const Date& o) const { return _cmp(o) > 0; }
    bool operator>=(const Date& o) const { return _cmp(o) >= 0; }

    // The counts are read as signed numbers.
    void addHMS(uint64_t hours, uint64_t minutes, uint64_t seconds);
    void subtractHMS(uint64_t hours, uint64_t minutes, uint64_t seconds);
    void addYMD(uint64_t years, uint64_t months, uint64_t days);
    void subtractYMD(uint64_t years, uint64_t months, uint64_t days);
    void addYMDHMS(uint64_t years, uint64_t months, uint64_t days, uint64_t hours, uint64_t minutes,
                   uint64_t seconds);
    void subtractYMDHMS(uint64_t years, uint64_t months, uint64_t days, uint64_t hours, uint64_t minutes,
                        uint64_t seconds);
    Date operator+(const DateDiff& d) const;
    Date& operator+=(const DateDiff& d);
    Date operator-(const DateDiff& d) const;
    Date& operator-=(const DateDiff& d);
    // Throws "DateDiff calculation failed!" when either date is invalid.
    DateDiff operator-(const Date& other) const;

    // Takes the fields as wall-clock time in the zone and makes them UTC.
    // In a gap or an overlap the offset in force before the change is used.
    void convertFromTz(const DateTimeZone& tz);
    // Day and time of a zone rule ("lastSun", "Sun>=8", "15"; "2:00").
    void _setDayHour(const char* day, const char* at);

    // strftime of the date shown in the zone; throws when the zone has no
    // data for it or the output does not fit.
    void format(char* buf, unsigned long size, const char* pattern, const DateTimeZone& tz) const;
    void format(char* buf, unsigned long size, const char* pattern) const;
    std::string format(const char* pattern, const DateTimeZone& tz) const;
    std::string format(const char* pattern) const;
    // Throw "Invalid date" when the year has five digits or more.
    std::string toIso8601() const;
    std::string toIso8601Date() const;
    operator std::string() const;

    // The epoch in the host's local zone, optionally under a named locale.
    static std::string formatEpochLocal(long epoch, const char* pattern);
    static std::string formatEpochLocal(long epoch, const char* pattern, const char* locale);
    static std::string localtime(const char* pattern);
    static std::string localtime(const char* pattern, const char* locale);

private:
    void _add(int64_t years, int64_t months, int64_t days, int64_t hours, int64_t minutes, int64_t seconds);
    void _addDays(int64_t n);

    uint16_t _year = 0;
    uint8_t _month = 0;
    uint8_t _day = 0;
    uint8_t _hour = 0;
    uint8_t _minute = 0;
    uint8_t _second = 0;
    mutable DB_TIME _dbTime{};
};

std::ostream& operator<<(std::ostream& os, const Date& d);
