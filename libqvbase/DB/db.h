#pragma once

#include <cstdint>

// Flat C-style interface of the database access layer.

// Date-time value passed by value through the flat interface.
struct DB_TIME {
    int32_t year;
    int32_t month;  // 1 to 12
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

extern "C" {

// Version text of the database access layer; never null, never fails.
const char* db_lib_version(void);
}
