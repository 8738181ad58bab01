#include "DB/db.h"

extern "C" const char* db_lib_version(void) {
    return "1.23.6";
}
