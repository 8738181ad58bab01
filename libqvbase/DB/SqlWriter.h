#pragma once

// The SQL writer: turns a statement tree of the portable dialect into the SQL
// of one product. Each node goes first to the driver's dialect hook; what the
// hook leaves is written by the common rules. Keeps no state of its own: any
// thread may write its own tree into its own output.

#include "DB/SqlText.h"
#include "DB/db.h"

#include <cstdint>
#include <string>
#include <vector>

struct SqlNode;

// Writes one node (none writes nothing). order, when given, is the parameter
// order map: element 0 counts the placeholders written, each common-rule
// placeholder appends its parameter number; the caller sizes it for the
// parse's parameter references plus one. 0, or non-zero after a failure (a
// kind without a rule writes "Unknown op: %i" to standard error).
int SqlWriter(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, uint32_t* order);

// Writes " '" text "'" with every quote doubled, and every backslash too when
// doubleBackslash (for products that read backslash escapes). Products read a
// double-quoted word as a name, so a string is never written in double quotes.
int sqlAppendStringLiteral(SqlText* out, const char* text, bool doubleBackslash);

// The writer's operations as drivers receive them at init.
extern const DB_WRITER sqlWriterInterface;

// Dialect hooks of the built-in "sqlite" and "mysql" drivers.
int sqliteDialectHook(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, int* handled,
                      uint32_t* order);
int mysqlDialectHook(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, int* handled,
                     uint32_t* order);

namespace DB {

// Parse and write in one step, for the flat layer and the tools.
struct SqlTranslation {
    bool ok = false;
    std::string text;             // the driver text when ok
    std::vector<uint32_t> order;  // the order map: count, then one number per placeholder
    uint32_t parameters = 0;      // the highest :n
    uint32_t references = 0;      // parameter references in the text
    std::string error;            // the parser's message, or the translation failure
    bool askedServer = false;     // the text holds an answer of the server: not to be reused
};

// Translates sql for drv (none: common rules only) on conn (none: no
// connection-dependent checks). Never throws for bad SQL; any thread.
SqlTranslation translateSql(DB_DRV* drv, DB_CONN* conn, const char* sql);

}  // namespace DB
