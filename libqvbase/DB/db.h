#pragma once

#include <cstdint>

// Date-time value of the flat database interface, passed by value.
struct DB_TIME {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

// Version text of the database access layer; never null, never fails.
extern "C" const char* db_lib_version(void);
