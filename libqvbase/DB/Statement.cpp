/*
 * Puts an object around a DB_STMT: the constructors take it over, binds, execution and fetches go
 * straight to the flat db_ functions, and the destructor finishes it. A nonzero result from a
 * bind, execute or fetch goes to fail(), which turns the connection's error text into a
 * DBException. fetchRow keeps one Row and points it at each new record, so an earlier pointer then
 * shows the later record.
 */
#include "DB/Statement.h"

#include "DB/DBException.h"
#include "DB/Row.h"
#include "DB/dbSecrets.h"

#include <exception>

namespace DB {

Statement::Statement(DB_STMT* stmt) : _stmt(stmt) {}

Statement::Statement(DB_STMT* stmt, const Connection& conn) : _stmt(stmt), _conn(conn) {}

Statement::~Statement() {
    // db_finish may free the statement, so the row taken from it goes first. _conn is a member and
    // is released only after this body, when db_finish no longer needs the connection.
    _row.reset();
    db_finish(_stmt);
}

void Statement::fail() {
    std::string message = maskSecrets(db_error(_stmt->conn), _stmt->secrets);
    throwDBException(DBException(message, shownSql(_stmt)));
}

void Statement::bindString(const char* value) {
    if (db_param_add_string(_stmt, value) != 0) fail();
}

void Statement::bindInt32(const int* value) {
    if (db_param_add_int32(_stmt, value) != 0) fail();
}

void Statement::bindUInt32(const unsigned* value) {
    if (db_param_add_uint32(_stmt, value) != 0) fail();
}

void Statement::bindInt64(const long* value) {
    // The cast relies on long being 64 bits wide, as on 64-bit Linux.
    if (db_param_add_int64(_stmt, reinterpret_cast<const int64_t*>(value)) != 0) fail();
}

void Statement::bindUInt64(const unsigned long* value) {
    if (db_param_add_uint64(_stmt, reinterpret_cast<const uint64_t*>(value)) != 0) fail();
}

void Statement::bindFloat(const float* value) {
    if (db_param_add_float(_stmt, value) != 0) fail();
}

void Statement::bindDouble(const double* value) {
    if (db_param_add_double(_stmt, value) != 0) fail();
}

void Statement::bindDateTime(const DB_TIME* value) {
    if (db_param_add_datetime(_stmt, value) != 0) fail();
}

void Statement::execute() {
    if (db_execute(_stmt) != 0) fail();
}

Row* Statement::fetchRow() {
    DB_ROW* row = nullptr;
    if (db_fetchrow(_stmt, &row) != 0) fail();
    if (!row) {
        // After the last record the Row is destroyed, so pointers returned earlier are no longer
        // valid.
        _row.reset();
        return nullptr;
    }
    if (_row)
        _row->reset(row);
    else
        _row = std::make_unique<Row>(row);
    return _row.get();
}

uint64_t Statement::affectedRows() {
    return db_affected_rows(_stmt);
}

int Statement::colCount() const {
    return db_col_count(_stmt);
}

const char* Statement::colName(int index) const {
    return db_col_name(_stmt, index);
}

int Statement::colIndex(const char* name) const {
    return db_col_idx(_stmt, name);
}

bool Statement::hasColumn(const char* name) const {
    return db_col_idx(_stmt, name) >= 0;
}

}  // namespace DB
