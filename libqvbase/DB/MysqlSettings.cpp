/*
 * Gives the driver's table settings their values from before the first connect.
 */
#include "DB/MysqlSettings.h"

char* _charset = nullptr;
char* _collation = nullptr;
const char* _row_format = "DYNAMIC";

namespace DB {
std::mutex mysqlSettingsLock;
}
