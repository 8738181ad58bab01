/*
 * Holds a date-time as six separate fields and parses, shifts, compares and prints it. Text
 * parsers fill a tm that set(const tm*) turns into UTC by subtracting its offset; only plainly
 * shaped SQL text is stored directly. Constructors and setters store fields largely unchecked, so
 * an impossible date shows up later, when arithmetic throws or dayOfWeek returns 0. Arithmetic
 * runs through _add, which settles the time of day first and leaves day steps to _addDays, where
 * the date becomes a day number and back. Zone work asks DateTimeZone for offset and save in
 * minutes and shifts by their sum: convertFromTz changes the object, format a copy.
 */
#include "Util/Date.h"

#include <locale.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <stdexcept>

#include "Util/Calendar.h"
#include "Util/DateTimeZone.h"

namespace {

const char* const CALC_FAILED = "Date calculation failed! Invalid date!?";
const char* const NO_SPACE =
    "not enough space for datetime conversion (max. resulting length allowed: DATETIME_MAX_LEN)";

// Row 0 is for common years, row 1 for leap years. Index 0 is a dummy, so a month number 1 to 12
// can be used directly.
const int daysInMonth[2][13] = {{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
using Calendar::daysBeforeMonth;
using Calendar::daysBeforeYear;
using Calendar::leap;

// Seconds east of UTC, the unit and sign of tm_gmtoff. Subtracting -18000 for EST turns 12:00 into
// 17:00 UTC.
const std::map<std::string, int> usZones = {
    {"EST", -18000}, {"EDT", -14400}, {"CST", -21600}, {"CDT", -18000},
    {"MST", -25200}, {"MDT", -21600}, {"PST", -28800}, {"PDT", -25200},
};

// The year limit is narrower than the 16-bit field that stores it. The month test must stay ahead
// of the table lookup, which it keeps within bounds.
bool validYmd(unsigned y, unsigned m, unsigned d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= unsigned(daysInMonth[leap(y)][m]);
}

// Second 60 fails here although setSql can store it; such a date still prints but refuses time
// arithmetic and differences.
bool validDate(const Date& d) {
    return validYmd(d.getYear(), d.getMonth(), d.getDay()) && d.getHour() <= 23 && d.getMinute() <= 59 &&
           d.getSecond() <= 59;
}

// Day number with 0001-01-01 as day 1; 0 for an invalid year/month/day.
int64_t daysFromCivil(unsigned y, unsigned m, unsigned d) {
    if (!validYmd(y, m, d)) return 0;
    // For 0004-12-31 this is 1095 + 335 + 31 = 1461.
    return daysBeforeYear(y) + daysBeforeMonth[leap(y)][m - 1] + d;
}

void civilFromDays(int64_t n, int64_t& y, unsigned& m, unsigned& d) {
    // Dividing by the mean Gregorian year gives an estimate that can be one year off, and the day
    // counts around it correct that. For n = 1461 the quotient is just over 4, so y starts at 5;
    // 1461 days lie before year 5, so y drops to 4 and doy is 1461 - 1095 = 366, December 31.
    y = int64_t(double(n) / 365.2425) + 1;
    if (daysBeforeYear(y) >= n)
        --y;
    else if (daysBeforeYear(y + 1) < n)
        ++y;
    int doy = int(n - daysBeforeYear(y));  // 1-based
    bool l = leap(y);
    m = 1;
    while (m < 12 && doy > daysBeforeMonth[l][m]) ++m;
    d = unsigned(doy - daysBeforeMonth[l][m - 1]);
}

// Returns 1 for Monday to 7 for Sunday, the numbering of dayOfWeek, and 0 for unreadable text.
// Only as many letters are read as are needed to tell the days apart, so whatever follows the
// name, as in "Sun>=8", does no harm.
int parseWeekday(const char* s) {
    switch (s[0]) {
        case 'F':
        case 'f':
            return 5;
        case 'M':
        case 'm':
            return 1;
        case 'W':
        case 'w':
            return 3;
        case 'S':
        case 's':
            return s[1] == 'a' ? 6 : s[1] == 'u' ? 7 : 0;
        case 'T':
        case 't':
            return s[1] == 'h' ? 4 : s[1] == 'u' ? 2 : 0;
        default:
            return 0;
    }
}

// Reads a two-character group of a numeric offset.
int offsetGroup(const char*& p) {
    int v = 0;
    // A lone digit counts as a whole group, so "5:30" reads as 5 and then 30. A group that starts
    // with something other than a digit is skipped and counts as 0, without stepping past the
    // terminator.
    if (*p >= '0' && *p <= '9') {
        v = *p++ - '0';
        if (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    } else if (*p) {
        ++p;
        if (*p) ++p;
    }
    return uint8_t(v);
}

// Seconds east of UTC from "+hh:mm" or "+hhmm"; p points at the sign.
long parseOffset(const char* p) {
    bool neg = *p == '-';
    ++p;
    // At least four characters must follow the sign, so "+02" throws. "-0330" gives (3 * 60 + 30)
    // * 60 = 12600, returned as -12600.
    if (strnlen(p, 4) < 4) throw std::runtime_error("Invalid offset supplied!");
    int h = offsetGroup(p);
    if (*p == ':') ++p;
    int m = offsetGroup(p);
    long off = (long(h) * 60 + m) * 60;
    return neg ? -off : off;
}

std::string sysError(const char* what, int err) {
    return std::string(what) + strerror(err);
}

// Frees the locale on every way out of the scope, including when formatting throws.
struct LocaleGuard {
    locale_t loc;
    ~LocaleGuard() { freelocale(loc); }
};

std::string formatTm(const tm& t, const char* pattern, locale_t loc) {
    char buf[200];
    size_t n = loc ? strftime_l(buf, sizeof buf, pattern, &t, loc) : strftime(buf, sizeof buf, pattern, &t);
    // strftime returns 0 both when the buffer is too small and when the result is empty. An empty
    // pattern, or one starting with %p, which is blank in some locales, is therefore not taken as
    // an error.
    if (n == 0 && pattern[0] != '\0' && strncmp(pattern, "%p", 2) != 0) throw std::runtime_error(NO_SPACE);
    return std::string(buf, n);
}

// tm counts months from 0 and years from 1900. Weekday, day of the year and zone stay zero, so a
// caller whose pattern prints them must fill them in, as format does.
tm fieldsToTm(const Date& d) {
    tm t{};
    t.tm_sec = d.getSecond();
    t.tm_min = d.getMinute();
    t.tm_hour = d.getHour();
    t.tm_mday = d.getDay();
    t.tm_mon = d.getMonth() - 1;
    t.tm_year = d.getYear() - 1900;
    return t;
}

}  // namespace

// ---- DateDiff ----

int64_t DateDiff::toDays() const {
    return _days + (_hours > 12 ? 1 : 0);
}
// Only the minutes decide the rounding: 1 day, 2 hours and 31 minutes give 24 + 2 + 1 = 27, while
// 30 minutes would give 26.
int64_t DateDiff::toHours() const {
    return _days * 24 + _hours + (_minutes > 30 ? 1 : 0);
}
int64_t DateDiff::toMinutes() const {
    return _days * 1440 + _hours * 60 + _minutes + (_seconds > 30 ? 1 : 0);
}
int64_t DateDiff::toSeconds() const {
    return _days * 86400 + _hours * 3600 + _minutes * 60 + _seconds;
}

// ---- construction and setting ----

Date::Date() {
    setNow();
}
Date::Date(long epoch) {
    set(epoch);
}
Date::Date(long* epoch) {
    if (epoch) set(*epoch);
}
// Nothing is validated here; an impossible date is stored as given.
Date::Date(unsigned short year, unsigned char month, unsigned char day, unsigned char hour,
           unsigned char minute, unsigned char second)
    : _year(year), _month(month), _day(day), _hour(hour), _minute(minute), _second(second) {}
Date::Date(unsigned short year, unsigned char month, unsigned char day)
    : _year(year), _month(month), _day(day) {}
// Year, month and day stay 0, so this value can be compared and printed, but adding time to it
// throws.
Date::Date(unsigned char hour, unsigned char minute, unsigned char second)
    : _hour(hour), _minute(minute), _second(second) {}
Date::Date(DB_TIME t) {
    set(t);
}
Date::Date(const tm& t) {
    set(&t);
}
// With SQL, text that does not match raises nothing and leaves all fields at their zero defaults.
Date::Date(const char* text, parseFormats fmt) {
    set(text, fmt);
}
Date::Date(const std::string& text, parseFormats fmt) {
    set(text.c_str(), fmt);
}

void Date::setNow() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        throw std::runtime_error(sysError("clock_gettime failed: ", errno));
    set(long(ts.tv_sec));
}

void Date::set(long epoch) {
    time_t e = epoch;
    tm t{};
    if (!gmtime_r(&e, &t)) throw std::runtime_error(sysError("gmtime_r failed: ", errno));
    _year = uint16_t(t.tm_year + 1900);
    _month = uint8_t(t.tm_mon + 1);
    _day = uint8_t(t.tm_mday);
    _hour = uint8_t(t.tm_hour);
    _minute = uint8_t(t.tm_min);
    _second = uint8_t(t.tm_sec);
}

// The fields are stored first and then shifted, so a non-zero offset requires a valid date, while
// a zero offset stores the fields unchecked. 2024-03-01 00:30 with tm_gmtoff 3600 becomes
// 2024-02-29 23:30.
void Date::set(const tm* t) {
    _year = uint16_t(t->tm_year + 1900);
    _month = uint8_t(t->tm_mon + 1);
    _day = uint8_t(t->tm_mday);
    _hour = uint8_t(t->tm_hour);
    _minute = uint8_t(t->tm_min);
    _second = uint8_t(t->tm_sec);
    if (t->tm_gmtoff != 0) _add(0, 0, 0, 0, 0, -int64_t(t->tm_gmtoff));
}

void Date::set(DB_TIME t) {
    _year = uint16_t(t.year);
    _month = uint8_t(t.month);
    _day = uint8_t(t.day);
    _hour = uint8_t(t.hour);
    _minute = uint8_t(t.minute);
    _second = uint8_t(t.second);
}

void Date::set(const char* text, parseFormats fmt) {
    switch (fmt) {
        case RFC2822:
            setRfc2822(text);
            break;
        case RFC3339:
            setRfc3339(text);
            break;
        case SQL:
            setSql(text);
            break;
    }
}

void Date::setSql(const char* text) {
    // Plain "YYYY-MM-DD HH:MM:SS" without strptime: the zone tables make
    // over a thousand of these while the library loads.
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    bool plain = true;
    // Stops at the first mismatch. A terminator matches neither a digit nor a separator, so short
    // text is not read past its end; text after the 19th character is ignored.
    for (size_t i = 0; plain && i < sizeof shape - 1; ++i)
        plain = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (plain) {
        auto num = [&](int at, int len) {
            int v = 0;
            for (int i = 0; i < len; ++i) v = v * 10 + (text[at + i] - '0');
            return v;
        };
        int mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
        // The day is checked against 31 whatever the month, and seconds up to 61 pass, as with
        // strptime. Text out of these ranges falls through to strptime.
        if (mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && sec <= 61) {
            _year = uint16_t(num(0, 4));
            _month = uint8_t(mo);
            _day = uint8_t(d);
            _hour = uint8_t(h);
            _minute = uint8_t(mi);
            _second = uint8_t(sec);
            return;
        }
    }
    // Handles looser spellings such as single-digit months. Parsing into a local tm is what keeps
    // the date unchanged on failure.
    tm t{};
    if (!strptime(text, FMT_SQL, &t)) return;
    set(&t);
}

void Date::setRfc3339(const char* text) {
    tm t{};
    const char* p = strptime(text, "%Y-%m-%dT%H:%M:%S", &t);
    if (!p) throw std::runtime_error(std::string("Failed to parse RFC3339 datetime string: '") + text + "'");
    // Fractions of a second are dropped, not rounded.
    if (*p == '.') {
        ++p;
        while ((*p >= '0' && *p <= '9') || *p == '.') ++p;
    }
    if (*p == '+' || *p == '-') {
        t.tm_gmtoff = parseOffset(p);
    } else if (*p != 'Z') {
        throw std::runtime_error(std::string("Failed to parse RFC3339 datetime string (no offset or Z): '") +
                                 text + "'");
    }
    set(&t);
}

void Date::setRfc2822(const char* text) {
    tm t{};
    // The weekday name must be present but is not checked against the date, since set ignores
    // tm_wday.
    const char* p = strptime(text, "%a, %d %b %Y %H:%M:%S", &t);
    if (!p || *p != ' ')
        throw std::runtime_error(std::string("Failed to parse RFC2822 timestring: '") + text + "'");
    while (*p == ' ') ++p;
    if (*p == '+' || *p == '-') {
        t.tm_gmtoff = parseOffset(p);
    } else if (strnlen(p, 3) >= 3) {
        // Looks only at the first three characters. A name missing from the table, such as GMT,
        // leaves the offset at 0, as does a remainder shorter than three characters.
        auto it = usZones.find(std::string(p, 3));
        if (it != usZones.end()) t.tm_gmtoff = it->second;
    }
    set(&t);
}

// ---- reading ----

bool Date::empty() const {
    return !_year && !_month && !_day && !_hour && !_minute && !_second;
}

bool Date::isLeapYear() const {
    return leap(_year);
}

int Date::dayOfWeek() const {
    int64_t n = daysFromCivil(_year, _month, _day);
    if (n == 0) return 0;
    // Day 1, 0001-01-01, is a Monday in this calendar, so day 7 gives 7, Sunday.
    return int((n - 1) % 7 + 1);
}

long Date::toEpoch() const {
    // Ruling out years before 1970 keeps -1 unambiguous, as it would otherwise also mean
    // 1969-12-31 23:59:59. The day is only held to 31, and timegm normalises the rest: 2023-02-30
    // counts as March 2.
    if (_year < 1970 || _month < 1 || _month > 12 || _day < 1 || _day > 31 || _hour > 23 || _minute > 59 ||
        _second > 59)
        return -1;
    tm t = fieldsToTm(*this);
    return long(timegm(&t));
}

DB_TIME Date::toDbTime() const {
    return DB_TIME{_year, _month, _day, _hour, _minute, _second};
}

// Refreshes the cached copy on each conversion, so a pointer obtained earlier shows later field
// changes only after the next conversion. It writes to the object despite being const, so two
// threads must not convert the same one at once.
Date::operator const DB_TIME*() const {
    _dbTime = toDbTime();
    return &_dbTime;
}

// Compares from year down to second and stops at the first difference. Nothing is validated, so
// impossible and empty dates have an order too.
int Date::_cmp(const Date& o) const {
    const unsigned a[] = {_year, _month, _day, _hour, _minute, _second};
    const unsigned b[] = {o._year, o._month, o._day, o._hour, o._minute, o._second};
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// ---- arithmetic ----

void Date::_addDays(int64_t n) {
    // A zero step returns before the validity check, so it leaves even an impossible date alone
    // without throwing.
    if (n == 0) return;
    int64_t dn = daysFromCivil(_year, _month, _day);
    // Results past the 16-bit year cannot be stored.
    const int64_t maxDay = daysBeforeYear(65536);
    // The bounds are moved to the other side so that dn + n is computed only once it is known to
    // fit. Results up to year 65535 can be stored, but a date past 9999 has day number 0 here and
    // cannot be moved again.
    if (dn == 0 || n < 1 - dn || n > maxDay - dn) throw std::runtime_error(CALC_FAILED);
    int64_t y;
    unsigned m, d;
    civilFromDays(dn + n, y, m, d);
    _year = uint16_t(y);
    _month = uint8_t(m);
    _day = uint8_t(d);
}

void Date::_add(int64_t years, int64_t months, int64_t days, int64_t hours, int64_t minutes,
                int64_t seconds) {
    // The time part goes first, and its day carry can change the month that the date part starts
    // from. 2024-01-31 23:00 plus one month and two hours becomes February 1 01:00, then March 1
    // 01:00.
    if (hours || minutes || seconds) {
        if (!validDate(*this)) throw std::runtime_error(CALC_FAILED);
        // 128 bits are needed because any 64-bit count may arrive, and hours times 3600 would
        // overflow.
        __int128 tod = __int128(_hour) * 3600 + _minute * 60 + _second + __int128(hours) * 3600 +
                       __int128(minutes) * 60 + seconds;
        __int128 wholeDays = tod / 86400;
        tod %= 86400;
        // Division truncates toward zero, so a negative remainder borrows a day: 00:30 minus one
        // hour is -1800, which becomes 84600, or 23:30, with wholeDays at -1.
        if (tod < 0) {
            tod += 86400;
            --wholeDays;
        }
        _hour = uint8_t(tod / 3600);
        _minute = uint8_t(tod / 60 % 60);
        _second = uint8_t(tod % 60);
        if (wholeDays > INT64_MAX || wholeDays < INT64_MIN) throw std::runtime_error(CALC_FAILED);
        _addDays(int64_t(wholeDays));
    }
    if (!years && !months && !days) return;
    // Checked again because the carry above may have moved the date into year 10000.
    if (!validYmd(_year, _month, _day)) throw std::runtime_error(CALC_FAILED);
    __int128 y = years;
    if (months) {
        // Works on months counted from 0 with floor division. January minus one month gives o =
        // -1, adjusted to r = 11 and q = -1: December of the year before.
        __int128 o = __int128(_month - 1) + months;
        __int128 q = o / 12, r = o % 12;
        if (r < 0) {
            r += 12;
            --q;
        }
        _month = uint8_t(r + 1);
        y += q;
    }
    if (y) _year = uint16_t(uint64_t(_year + y));
    // Days are added from the first of the target month, because that month may lack the old day.
    // Surplus days run on instead of being clamped: 2023-01-31 plus one month is February 1 plus
    // 30 days, March 3.
    __int128 shift = __int128(_day) - 1 + days;
    _day = 1;
    if (shift) {
        if (shift > INT64_MAX || shift < INT64_MIN) throw std::runtime_error(CALC_FAILED);
        _addDays(int64_t(shift));
    }
}

void Date::addHMS(uint64_t h, uint64_t m, uint64_t s) {
    _add(0, 0, 0, int64_t(h), int64_t(m), int64_t(s));
}
void Date::subtractHMS(uint64_t h, uint64_t m, uint64_t s) {
    _add(0, 0, 0, -int64_t(h), -int64_t(m), -int64_t(s));
}
void Date::addYMD(uint64_t y, uint64_t mo, uint64_t d) {
    _add(int64_t(y), int64_t(mo), int64_t(d), 0, 0, 0);
}
void Date::subtractYMD(uint64_t y, uint64_t mo, uint64_t d) {
    _add(-int64_t(y), -int64_t(mo), -int64_t(d), 0, 0, 0);
}
void Date::addYMDHMS(uint64_t y, uint64_t mo, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
    _add(int64_t(y), int64_t(mo), int64_t(d), int64_t(h), int64_t(mi), int64_t(s));
}
void Date::subtractYMDHMS(uint64_t y, uint64_t mo, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
    // Negated in unsigned arithmetic: the minimum signed value has no positive twin.
    _add(int64_t(0 - y), int64_t(0 - mo), int64_t(0 - d), int64_t(0 - h), int64_t(0 - mi), int64_t(0 - s));
}

Date Date::operator+(const DateDiff& d) const {
    Date r(*this);
    r += d;
    return r;
}
// Negative parts survive the trip through unsigned, since _add takes them as signed again. For
// valid dates a and b, b + (a - b) therefore gives a.
Date& Date::operator+=(const DateDiff& d) {
    addYMDHMS(0, 0, uint64_t(d.days()), uint64_t(d.hours()), uint64_t(d.minutes()), uint64_t(d.seconds()));
    return *this;
}
Date Date::operator-(const DateDiff& d) const {
    Date r(*this);
    r -= d;
    return r;
}
Date& Date::operator-=(const DateDiff& d) {
    subtractYMDHMS(0, 0, uint64_t(d.days()), uint64_t(d.hours()), uint64_t(d.minutes()),
                   uint64_t(d.seconds()));
    return *this;
}

DateDiff Date::operator-(const Date& o) const {
    if (!validDate(*this) || !validDate(o)) throw std::runtime_error("DateDiff calculation failed!");
    int64_t days = daysFromCivil(_year, _month, _day) - daysFromCivil(o._year, o._month, o._day);
    int64_t secs = (_hour * 3600 + _minute * 60 + _second) - (o._hour * 3600 + o._minute * 60 + o._second);
    // Brings days and seconds to the same sign. 2024-03-02 01:00 minus 2024-03-01 23:00 starts as
    // 1 day and -79200 seconds and ends as 0 days and 7200 seconds, two hours. Truncating division
    // then keeps that sign in each part.
    if (days > 0 && secs < 0) {
        --days;
        secs += 86400;
    } else if (days < 0 && secs > 0) {
        ++days;
        secs -= 86400;
    }
    return DateDiff(days, secs / 3600, secs / 60 % 60, secs % 60);
}

// Year and month must be set beforehand. Unreadable day text returns before anything changes, the
// time included; an unreadable time with a colon returns after the day has been set.
void Date::_setDayHour(const char* day, const char* at) {
    size_t len = strlen(day);
    if (day[0] >= '0' && day[0] <= '9' && (day[1] == '\0' || (day[1] >= '0' && day[1] <= '9'))) {
        _day = uint8_t(atoi(day));
    } else if (strncmp(day, "last", 4) == 0) {
        int wd = parseWeekday(day + 4);
        if (!wd) return;
        // Finds the month's last day by going to the first of the next month and back one day,
        // then steps back to the weekday. For "lastSun" in October 2024 the 31st is a Thursday, so
        // (4 - 7 + 7) % 7 = 4 days back gives the 27th.
        _day = 1;
        _add(0, 1, 0, 0, 0, 0);
        _addDays(-1);
        _addDays(-((dayOfWeek() - wd + 7) % 7));
    } else if (len >= 6 && (day[3] == '>' || day[3] == '<') && day[4] == '=') {
        // An unreadable weekday would never match; treat it like any other bad day text.
        int wd = parseWeekday(day);
        if (!wd) return;
        _day = uint8_t(atoi(day + 5));
        int cur = dayOfWeek();
        if (cur == 0) _addDays(1);  // an impossible day: fails like any step from it
        // Moves zero to six days, forward for ">=" and back for "<=", and may leave the month.
        // "Sun>=8" in March 2024 starts on Friday the 8th: (7 - 5 + 7) % 7 = 2 gives the 10th.
        _addDays(day[3] == '>' ? (wd - cur + 7) % 7 : -((cur - wd + 7) % 7));
    } else {
        return;
    }
    if (strchr(at, ':')) {
        char* end;
        unsigned h = unsigned(strtoul(at, &end, 10));
        if (end == at || *end != ':') return;
        const char* mp = end + 1;
        unsigned m = unsigned(strtoul(mp, &end, 10));
        if (end == mp || m > 59) return;
        // Hour 24 means midnight at the end of the day, stored as hour 0 of the next day.
        if (h == 24) {
            h = 0;
            _addDays(1);
        }
        _hour = uint8_t(h);
        _minute = uint8_t(m);
    } else {
        unsigned h = unsigned(atoi(at));
        if (h == 24) {
            h = 0;
            _addDays(1);
        }
        _hour = uint8_t(h);
    }
}

void Date::convertFromTz(const DateTimeZone& tz) {
    int16_t offset, save;
    std::string fmt, letter;
    try {
        tz.getConversionVars(*this, offset, fmt, save, letter, DateTimeZone::WALL_CLOCK);
    } catch (const std::exception&) {
        throw std::runtime_error("no viable timezone data found conversion not possible!");
    }
    // Both values are minutes, and local time is UTC plus their sum, so it is subtracted: with
    // offset 60 and save 60, 12:00 becomes 10:00.
    int total = offset + save;
    if (total != 0) _add(0, 0, 0, 0, -total, 0);
}

// ---- formatting ----

void Date::format(char* buf, unsigned long size, const char* pattern, const DateTimeZone& tz) const {
    int16_t offset, save;
    std::string fmt, letter;
    try {
        tz.getConversionVars(*this, offset, fmt, save, letter);
    } catch (const std::exception&) {
        throw std::runtime_error("no viable timezone data found conversion not possible!");
    }
    Date local(*this);
    int total = offset + save;
    // A non-zero shift requires a valid date and throws otherwise; with a zero shift the fields
    // are printed as they stand.
    if (total != 0) local._add(0, 0, 0, 0, total, 0);
    std::string abbr = DateTimeZone::abbreviation(fmt, letter, offset, save);
    tm t = fieldsToTm(local);
    // tm_wday counts Sunday as 0, so 7 wraps to 0.
    t.tm_wday = local.dayOfWeek() % 7;
    // The check also guards the table index, since month 0 would read before the row. Days count
    // from 0: 2024-03-01 gives 60 + 1 - 1 = 60.
    if (validYmd(local._year, local._month, local._day))
        t.tm_yday = daysBeforeMonth[leap(local._year)][local._month - 1] + local._day - 1;
    t.tm_isdst = save != 0;
    t.tm_gmtoff = long(total) * 60;
    // Only the pointer is stored, so abbr must outlive the strftime call.
    t.tm_zone = abbr.c_str();
    size_t n = strftime(buf, size, pattern, &t);
    if (n == 0 && pattern[0] != '\0' && strncmp(pattern, "%p", 2) != 0) throw std::runtime_error(NO_SPACE);
}

void Date::format(char* buf, unsigned long size, const char* pattern) const {
    format(buf, size, pattern, DateTimeZone::utcTz);
}

std::string Date::format(const char* pattern, const DateTimeZone& tz) const {
    // Limits the result to 199 characters plus the terminator.
    char buf[200];
    buf[0] = '\0';
    format(buf, sizeof buf, pattern, tz);
    return buf;
}

std::string Date::format(const char* pattern) const {
    return format(pattern, DateTimeZone::utcTz);
}

std::string Date::toIso8601() const {
    // Holds exactly the 20 characters of a four-digit year's text plus the terminator; a fifth
    // year digit makes strftime return 0. The Z is literal and relies on the fields being UTC.
    char buf[21];
    tm t = fieldsToTm(*this);
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t) == 0) throw std::runtime_error("Invalid date");
    return buf;
}

std::string Date::toIso8601Date() const {
    char buf[11];
    tm t = fieldsToTm(*this);
    if (strftime(buf, sizeof buf, "%Y-%m-%d", &t) == 0) throw std::runtime_error("Invalid date");
    return buf;
}

Date::operator std::string() const {
    return format(FMT_SQL);
}

std::ostream& operator<<(std::ostream& os, const Date& d) {
    return os << d.format(Date::FMT_SQL);
}

std::string Date::formatEpochLocal(long epoch, const char* pattern) {
    // localtime_r is not required to read the zone setting itself, so a changed TZ is picked up
    // here.
    tzset();
    time_t e = epoch;
    tm t{};
    if (!localtime_r(&e, &t)) throw std::runtime_error(sysError("localtime_r failed: ", errno));
    return formatTm(t, pattern, nullptr);
}

std::string Date::formatEpochLocal(long epoch, const char* pattern, const char* locale) {
    locale_t loc = newlocale(LC_ALL_MASK, locale, locale_t(0));
    if (!loc) throw std::runtime_error(sysError("failed to allocate locale: ", errno));
    // Created only after the null check, so freelocale gets a real locale. The locale affects
    // names and formats, not the zone.
    LocaleGuard guard{loc};
    tzset();
    time_t e = epoch;
    tm t{};
    if (!localtime_r(&e, &t)) throw std::runtime_error(sysError("localtime_r failed: ", errno));
    return formatTm(t, pattern, loc);
}

namespace {
long nowSeconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        throw std::runtime_error(sysError("clock_gettime failed: ", errno));
    return long(ts.tv_sec);
}
}  // namespace

std::string Date::localtime(const char* pattern) {
    return formatEpochLocal(nowSeconds(), pattern);
}

std::string Date::localtime(const char* pattern, const char* locale) {
    return formatEpochLocal(nowSeconds(), pattern, locale);
}
