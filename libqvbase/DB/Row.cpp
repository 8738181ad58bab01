/*
 * Reads the columns of a row by passing each getter on to the C function for its type, once by
 * index and once by name. The row pointer goes through unchecked except in hasColumn.
 */
#include "DB/Row.h"

namespace DB {

// The text is handed on without a copy, so the caller does not own it.
const char* Row::string(int index) const {
    return db_col_get_string_idx(_row, index);
}
const char* Row::string(const char* name) const {
    return db_col_get_string_name(_row, name);
}
int32_t Row::int32(int index) const {
    return db_col_get_int32_idx(_row, index);
}
int32_t Row::int32(const char* name) const {
    return db_col_get_int32_name(_row, name);
}
uint32_t Row::uint32(int index) const {
    return db_col_get_uint32_idx(_row, index);
}
uint32_t Row::uint32(const char* name) const {
    return db_col_get_uint32_name(_row, name);
}
int64_t Row::int64(int index) const {
    return db_col_get_int64_idx(_row, index);
}
int64_t Row::int64(const char* name) const {
    return db_col_get_int64_name(_row, name);
}
uint64_t Row::uint64(int index) const {
    return db_col_get_uint64_idx(_row, index);
}
uint64_t Row::uint64(const char* name) const {
    return db_col_get_uint64_name(_row, name);
}
float Row::getFloat(int index) const {
    return db_col_get_float_idx(_row, index);
}
float Row::getFloat(const char* name) const {
    return db_col_get_float_name(_row, name);
}
double Row::getDouble(int index) const {
    return db_col_get_double_idx(_row, index);
}
double Row::getDouble(const char* name) const {
    return db_col_get_double_name(_row, name);
}
DB_TIME Row::datetime(int index) const {
    // Zeroed first, so that a call which writes nothing still yields a defined date.
    DB_TIME t{};
    db_col_get_datetime_idx(_row, index, &t);
    return t;
}
DB_TIME Row::datetime(const char* name) const {
    DB_TIME t{};
    db_col_get_datetime_name(_row, name, &t);
    return t;
}
bool Row::isNull(int index) const {
    // Only a result of exactly 1 counts as NULL; whatever else the call returns reads as not null.
    return db_col_is_null_idx(_row, index) == 1;
}
bool Row::isNull(const char* name) const {
    return db_col_is_null_name(_row, name) == 1;
}
int Row::colType(int index) const {
    return db_col_type_idx(_row, index);
}
int Row::colType(const char* name) const {
    return db_col_type_name(_row, name);
}
bool Row::hasColumn(const char* name) const {
    // Looks the name up in the statement, not the value in the row, so a column holding NULL still
    // counts as present. The first column has index 0, hence ">= 0". Without a row the answer is
    // false.
    return _row && db_col_idx(_row->stmt, name) >= 0;
}

}  // namespace DB
