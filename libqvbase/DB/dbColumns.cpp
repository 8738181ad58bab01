// Column access of the flat database interface: bad indexes and missing rows
// give the type's empty value instead of reaching the driver.
#include "DB/db.h"

#include <strings.h>

#include <cstring>

namespace {

// The gate before each driver call here. While col_count is still -1, no index passes, since 0 <
// -1 is false.
bool valid(DB_ROW* row, int index) {
    return row && row->stmt && index >= 0 && index < row->stmt->col_count;
}

// Gives -1 for a missing row or an unknown name. valid() refuses that index, so the by-name
// getters need no error path of their own.
int indexOf(DB_ROW* row, const char* name) {
    return row ? db_col_idx(row->stmt, name) : -1;
}

}  // namespace

extern "C" {

// -1 means either no statement or a column count the driver does not know yet.
int db_col_count(DB_STMT* stmt) {
    return stmt ? stmt->col_count : -1;
}

const char* db_col_name(DB_STMT* stmt, int index) {
    if (!stmt || !stmt->col_names || index < 0 || index >= stmt->col_count) return nullptr;
    return stmt->col_names[index];
}

int db_col_idx(DB_STMT* stmt, const char* name) {
    if (!stmt || !name || !stmt->col_names || stmt->col_count <= 0) return -1;
    // The first match wins, ignoring case: with columns "id" and "ID", looking up "Id" gives 0,
    // and the second is reachable by index only.
    for (int i = 0; i < stmt->col_count; ++i)
        if (stmt->col_names[i] && strcasecmp(stmt->col_names[i], name) == 0) return i;
    return -1;
}

// Defines an index and a name getter per type; entry is the driver table member to call. An empty
// result such as 0 can also be a real value, so callers tell them apart with db_col_is_null_idx.
#define DB_COL(type, suffix, entry, empty)                                               \
    type db_col_get_##suffix##_idx(DB_ROW* row, int index) {                             \
        return valid(row, index) ? row->stmt->conn->driver->entry(row, index) : (empty); \
    }                                                                                    \
    type db_col_get_##suffix##_name(DB_ROW* row, const char* name) {                     \
        return db_col_get_##suffix##_idx(row, indexOf(row, name));                       \
    }
DB_COL(const char*, string, col_string, nullptr)
DB_COL(int32_t, int32, col_int32, 0)
DB_COL(uint32_t, uint32, col_uint32, 0)
DB_COL(int64_t, int64, col_int64, 0)
DB_COL(uint64_t, uint64, col_uint64, 0)
DB_COL(float, float, col_float, 0.0f)
DB_COL(double, double, col_double, 0.0)
#undef DB_COL

int db_col_get_datetime_idx(DB_ROW* row, int index, DB_TIME* out) {
    if (!valid(row, index) || row->stmt->conn->driver->col_datetime(row, index, out) != 0) {
        // Also clears whatever a failing driver call left in out, which must therefore point to a
        // DB_TIME even when the row is missing.
        std::memset(out, 0, sizeof *out);
        return -1;
    }
    return 0;
}

int db_col_get_datetime_name(DB_ROW* row, const char* name, DB_TIME* out) {
    return db_col_get_datetime_idx(row, indexOf(row, name), out);
}

int db_col_is_null_idx(DB_ROW* row, int index) {
    // A missing column counts as NULL, so a misspelt name looks the same as an empty field.
    return valid(row, index) ? row->stmt->conn->driver->col_is_null(row, index) : 1;
}

int db_col_is_null_name(DB_ROW* row, const char* name) {
    return db_col_is_null_idx(row, indexOf(row, name));
}

// A missing column reads as an integer: callers treat the code as advisory.
int db_col_type_idx(DB_ROW* row, int index) {
    return valid(row, index) ? row->stmt->conn->driver->col_type(row, index) : DB_TYPE_INTEGER;
}

int db_col_type_name(DB_ROW* row, const char* name) {
    return db_col_type_idx(row, indexOf(row, name));
}

}  // extern "C"
