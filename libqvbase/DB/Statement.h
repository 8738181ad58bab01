#pragma once

#include "DB/Connection.h"
#include "DB/db.h"

#include <memory>

namespace DB {

class Row;

// One statement in use; the destructor finishes it. Used on its
// connection's thread only. A statement made by Connection keeps a handle on
// its connection, so the connection stays open (and out of its pool) until
// the statement is gone.
class Statement {
public:
    // Keeps nothing alive: the caller destroys it before the connection's
    // last handle.
    explicit Statement(DB_STMT* stmt);
    Statement(DB_STMT* stmt, const Connection& conn);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Each binds the next positional parameter; none binds NULL. A text is
    // read when execute runs, so it stays valid until then. Throw
    // DBException (the error text, the statement's driver text).
    void bindString(const char* value);
    void bindInt32(const int* value);
    void bindUInt32(const unsigned* value);
    void bindInt64(const long* value);
    void bindUInt64(const unsigned long* value);
    void bindFloat(const float* value);
    void bindDouble(const double* value);
    void bindDateTime(const DB_TIME* value);
    void execute();
    // The statement's row, valid until the next fetchRow; none after the last.
    Row* fetchRow();
    uint64_t affectedRows();
    int colCount() const;
    const char* colName(int index) const;
    int colIndex(const char* name) const;
    bool hasColumn(const char* name) const;

    DB_STMT* handle() const { return _stmt; }

private:
    [[noreturn]] void fail();

    DB_STMT* _stmt;
    std::unique_ptr<Row> _row;
    Connection _conn;
};

}  // namespace DB
