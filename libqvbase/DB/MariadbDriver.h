#pragma once

// Internals of the built-in "mysql" driver (table drv_mariadb), shared by its
// source files and reachable by tests. The driver calls the client library
// only through DB::mysqlClient (DB/MysqlClient.h).
//
// Threads: a connection and its statements are used by one thread at a time
// (the flat layer's rule); the driver keeps no other state of its own except
// the process-wide settings of DB/MysqlSettings.h (under their lock) and the
// sleep hook below, which is set while no connection is in use.

#include "DB/MariadbDecimal.h"
#include "DB/MysqlClient.h"
#include "DB/db.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DB {

// How the driver waits between connect attempts and re-preparations; tests
// put a recorder here. Runs on the calling thread.
extern void (*mariadbSleep)(unsigned int seconds);

// Largest buffer a result column gets (plus one for the terminator); a longer
// value is fetched truncated and reads as none from col_string.
constexpr unsigned long mariadbResultCap = 1UL << 20;

namespace Mariadb {

// The loaded client library, by its short name in the driver's files.
inline MysqlClient& my = mysqlClient;

// Per-statement state, the DB_STMT's driver data.
struct Stmt {
    MYSQL_STMT* native = nullptr;
    MYSQL_RES* result = nullptr;  // a plain query's stored result
    MYSQL_ROW plainRow = nullptr;
    // Result side, one entry per column, made at the first execution.
    std::vector<MYSQL_BIND> resBinds;
    std::vector<unsigned long> resLengths;
    std::vector<my_bool> resNull;
    std::vector<my_bool> resError;
    std::vector<std::vector<char>> resBuffers;
    std::vector<std::array<char, 32>> colTexts;
    // Parameter side, one entry per placeholder of the driver text.
    std::vector<MYSQL_BIND> params;
    std::vector<unsigned long> paramLengths;
    std::vector<my_bool> paramNull;
    // Date and decimal values the driver made for the binds, kept until reset.
    std::vector<std::unique_ptr<MYSQL_TIME>> ownedTimes;
    std::vector<std::unique_ptr<std::string>> ownedTexts;
    int16_t bound = 0;
};

inline Stmt* data(DB_STMT* stmt) {
    return static_cast<Stmt*>(stmt->driver_data);
}
inline MYSQL* native(DB_CONN* conn) {
    return static_cast<MYSQL*>(conn->native);
}

bool isLost(unsigned int error);

// Connection side (MariadbDriver.cpp).
int connect(DB_CONN* conn);
// Whether the connection's options hold "no-retry".
bool noRetry(DB_CONN* conn);
// Reconnects when the connection has no native handle; 0 or -1.
int reconnectOnDemand(DB_CONN* conn);
// Closes the native handle after a lost connection: the cache forgotten,
// the transaction flag cleared.
void dropConnection(DB_CONN* conn);
void log(DB_CONN* conn, const char* text);
// db_escape_string for this driver.
char* escapeString(DB_CONN* conn, const char* text, size_t length);
// The byte lengths of text's characters in the connection's client
// character set, as its escape reads them (a byte that starts no whole
// character counts alone). 0, or -1 with the reason in the error text.
int characterLengths(DB_CONN* conn, const char* text, size_t length, std::vector<size_t>& lengths);

// Statement side (MariadbStatement.cpp).
int prepare(DB_STMT* stmt);
int execute(DB_STMT* stmt);
int fetch(DB_STMT* stmt, DB_ROW** row);
uint64_t affectedRows(DB_STMT* stmt);
void reset(DB_STMT* stmt);
void freeStmt(DB_STMT* stmt);
void invalidate(DB_STMT* stmt);
int bindString(DB_STMT* stmt, const char* value);
int bindInt32(DB_STMT* stmt, const int32_t* value);
int bindUint32(DB_STMT* stmt, const uint32_t* value);
int bindInt64(DB_STMT* stmt, const int64_t* value);
int bindUint64(DB_STMT* stmt, const uint64_t* value);
int bindFloat(DB_STMT* stmt, const float* value);
int bindDouble(DB_STMT* stmt, const double* value);
int bindDatetime(DB_STMT* stmt, const DB_TIME* value);
int bindDecimal(DB_STMT* stmt, const DB_DECIMAL* value);

// Columns (MariadbColumns.cpp).
const char* colString(DB_ROW* row, int index);
int32_t colInt32(DB_ROW* row, int index);
uint32_t colUint32(DB_ROW* row, int index);
int64_t colInt64(DB_ROW* row, int index);
uint64_t colUint64(DB_ROW* row, int index);
float colFloat(DB_ROW* row, int index);
double colDouble(DB_ROW* row, int index);
int colDatetime(DB_ROW* row, int index, DB_TIME* out);
DB_DECIMAL colDecimal(DB_ROW* row, int index, int8_t scale);
int colIsNull(DB_ROW* row, int index);
int colType(DB_ROW* row, int index);

}  // namespace Mariadb
}  // namespace DB
