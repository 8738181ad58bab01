// MySQL's and MariaDB's forms of the portable dialect.
#include "DB/MysqlSettings.h"
#include "DB/SqlNode.h"
#include "DB/SqlText.h"
#include "DB/SqlTokens.h"
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <string>

namespace {

#define W(x)                                                                                 \
    do {                                                                                     \
        if (int rc_ = sqlWriterInterface.write(drv, conn, out, (x), top, order)) return rc_; \
    } while (0)
#define A(x)                                                     \
    do {                                                         \
        if (sqlWriterInterface.append(out, (x)) != 0) return -1; \
    } while (0)

const char* nameText(const SqlNode* n) {
    while (n && n->kind == NODE_QUALIFIED) n = n->node(1);
    return n && n->kind == NODE_IDENTIFIER ? n->text(0) : "";
}

// Asks the server whether the index exists: 1 yes, 0 no, -1 failure. The
// statement is always finished, so nothing stays open on the connection.
int indexExists(DB_CONN* conn, const SqlNode* table, const SqlNode* index) {
    DB_STMT* stmt = db_prepare_passthrough(conn, "mysql",
                                           "SELECT COUNT(1) AS idx_exists FROM INFORMATION_SCHEMA.STATISTICS "
                                           "WHERE table_schema=DATABASE() AND table_name=? AND index_name=?",
                                           2);
    if (!stmt) return -1;
    DB_ROW* row = nullptr;
    int result = -1;
    if (db_param_add_string(stmt, nameText(table)) == 0 && db_param_add_string(stmt, nameText(index)) == 0 &&
        db_execute(stmt) == 0 && db_fetchrow(stmt, &row) == 0 && row)
        result = db_col_get_int32_idx(row, 0) > 0 ? 1 : 0;
    db_finish(stmt);
    return result;
}

int writeCreateTable(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* n, int top, uint32_t* order) {
    A("CREATE TABLE");
    if (n->num(2)) A(" IF NOT EXISTS");
    W(n->node(0));
    A(" (");
    W(n->node(1));
    std::string tail;
    {
        std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
        tail = ") ENGINE=InnoDB CHARACTER SET ";
        tail += _charset ? _charset : "utf8mb4";
        tail += " COLLATE ";
        tail += _collation ? _collation : "utf8mb4_unicode_ci";
        if (_row_format) {
            tail += " ROW_FORMAT ";
            tail += _row_format;
        }
    }
    A(tail.c_str());
    return 0;
}

int writeCreateIndex(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* n, int top, uint32_t* order) {
    // MySQL has no CREATE INDEX IF NOT EXISTS: ask first, and do nothing when it is there.
    if (n->num(4) && conn) {
        // The answer holds only now: a cached "DO 0" would never create a
        // dropped index again, a cached CREATE fails when run a second time.
        out->askedServer = true;
        int exists = indexExists(conn, n->node(2), n->node(1));
        if (exists < 0) return -1;
        if (exists) {
            A("DO 0");
            return 0;
        }
    }
    A("CREATE");
    if (n->num(0)) A(" UNIQUE");
    A(" INDEX");
    W(n->node(1));
    A(" ON");
    W(n->node(2));
    A(" (");
    W(n->node(3));
    A(")");
    return 0;
}

}  // namespace

int mysqlDialectHook(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* n, int top, int* handled,
                     uint32_t* order) {
    *handled = 1;
    switch (n->kind) {
        case NODE_CONCAT:
            A(" CONCAT(");
            W(n->node(0));
            A(", ");
            W(n->node(1));
            A(" )");
            return 0;
        case NODE_CREATE_TABLE:
            return writeCreateTable(drv, conn, out, n, top, order);
        case NODE_CREATE_INDEX:
            return writeCreateIndex(drv, conn, out, n, top, order);
        case NODE_STRING:
            // The driver's sessions read backslash escapes, so they are doubled too.
            return sqlAppendStringLiteral(out, n->text(0), true) != 0 ? -1 : 0;
        default:
            break;
    }
    *handled = 0;
    return 0;
}
