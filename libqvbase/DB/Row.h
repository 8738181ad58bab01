#pragma once

#include "DB/db.h"

namespace DB {

// A view of the current row of a statement; belongs to the statement. Index
// forms take the column number, name forms a column name compared ignoring
// case. A missing column gives none, 0, 0.0, a zeroed date, or NULL.
class Row {
public:
    explicit Row(DB_ROW* row) : _row(row) {}

    const char* operator[](int index) const { return string(index); }
    const char* operator[](const char* name) const { return string(name); }
    const char* string(int index) const;
    const char* string(const char* name) const;
    int32_t int32(int index) const;
    int32_t int32(const char* name) const;
    uint32_t uint32(int index) const;
    uint32_t uint32(const char* name) const;
    int64_t int64(int index) const;
    int64_t int64(const char* name) const;
    uint64_t uint64(int index) const;
    uint64_t uint64(const char* name) const;
    float getFloat(int index) const;
    float getFloat(const char* name) const;
    double getDouble(int index) const;
    double getDouble(const char* name) const;
    DB_TIME datetime(int index) const;
    DB_TIME datetime(const char* name) const;
    bool isNull(int index) const;
    bool isNull(const char* name) const;
    int colType(int index) const;
    int colType(const char* name) const;
    bool hasColumn(const char* name) const;

    DB_ROW* handle() const { return _row; }
    void reset(DB_ROW* row) { _row = row; }

private:
    DB_ROW* _row;
};

}  // namespace DB
