#pragma once

// Proleptic Gregorian calendar arithmetic shared by the date classes.

#include <cstdint>

namespace Calendar {

inline bool leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days before the first of each month, [leap][month - 1]; [..][12] is the year.
inline constexpr int daysBeforeMonth[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                               {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// Days from 0001-01-01 to the first of January of year y.
inline int64_t daysBeforeYear(int64_t y) {
    int64_t p = y - 1;
    return p * 365 + p / 4 - p / 100 + p / 400;
}

}  // namespace Calendar
