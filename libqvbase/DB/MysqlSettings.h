#pragma once

// Process-wide settings of the MariaDB driver that created tables are written
// with. The driver's connect replaces them; translations read them. Both hold
// mysqlSettingsLock while they touch any of the three.

#include <mutex>

extern "C" {
// Client character set and CHARACTER SET of created tables; none stands for
// "utf8mb4". Owned (malloc'ed) text.
extern char* _charset;
// COLLATE of created tables; none stands for "utf8mb4_unicode_ci". Owned text.
extern char* _collation;
// ROW_FORMAT of created tables, "DYNAMIC" until the driver clears it; none
// leaves it out. Not owned: a constant text.
extern const char* _row_format;
}

namespace DB {
extern std::mutex mysqlSettingsLock;
}
