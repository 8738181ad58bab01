// SQLite's forms of the portable dialect.
#include "DB/SqlNode.h"
#include "DB/SqlTokens.h"
#include "DB/SqlWriter.h"

#include <cstdio>

namespace {

// Children return through the writer table and so reach this hook again. Both macros leave the
// function on failure and expect drv, conn, out, top and order in scope.
#define W(x)                                                                                 \
    do {                                                                                     \
        if (int rc_ = sqlWriterInterface.write(drv, conn, out, (x), top, order)) return rc_; \
    } while (0)
#define A(x)                                                     \
    do {                                                         \
        if (sqlWriterInterface.append(out, (x)) != 0) return -1; \
    } while (0)

// Differs from the common rule in the type of a key, the spelling of AUTOINCREMENT and the order
// of the options.
int writeColumnDef(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* n, int top, uint32_t* order) {
    const SqlNode* type = n->node(1);
    bool primary = n->num(3) != 0;
    bool autoIncrement = n->num(5) != 0;
    W(n->node(0));
    // Only INTEGER PRIMARY KEY is the rowid alias that AUTOINCREMENT needs.
    if (primary && ((type && type->num(0) == TKBIGINT) || autoIncrement))
        A(" INTEGER");
    else
        W(type);
    if (n->node(2)) {
        A(" DEFAULT");
        W(n->node(2));
    }
    // SQLite takes AUTOINCREMENT only after PRIMARY KEY. A BIGINT key id with auto increment
    // becomes id INTEGER PRIMARY KEY AUTOINCREMENT.
    if (primary) A(" PRIMARY KEY");
    if (autoIncrement) A(" AUTOINCREMENT");
    if (n->num(4)) A(" NOT NULL");
    return 0;
}

}  // namespace

int sqliteDialectHook(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* n, int top, int* handled,
                      uint32_t* order) {
    *handled = 1;
    // A case that returns has taken the node. One that breaks reaches the end, where handled is
    // cleared and the common rules take over.
    switch (n->kind) {
        case NODE_DROP:
            // SQLite's DROP INDEX has no ON part, so the table in slot 3 is left out.
            A("DROP ");
            A(n->num(0) == TKINDEX ? "INDEX" : "TABLE");
            if (n->num(2)) A(" IF EXISTS");
            W(n->node(1));
            return 0;
        case NODE_BEGIN:
            // Takes the write lock now, so a busy database shows up here and not at the first
            // write.
            A("BEGIN IMMEDIATE");
            return 0;
        case NODE_PARAMETER: {
            // SQLite numbers its placeholders itself; the order map stays empty.
            char buf[24];
            // ?2 means parameter 2 wherever it stands, so a parameter used twice is bound once.
            std::snprintf(buf, sizeof buf, " ?%u", unsigned(n->num(0)));
            A(buf);
            return 0;
        }
        case NODE_IF:
            // IF(a, b, c) becomes CASE WHEN a THEN b ELSE c END.
            A(" CASE WHEN ");
            W(n->node(0));
            A(" THEN ");
            W(n->node(1));
            A(" ELSE ");
            W(n->node(2));
            A(" END ");
            return 0;
        case NODE_CHAR_LENGTH:
            A(" LENGTH(");
            W(n->node(0));
            A(")");
            return 0;
        case NODE_LIKE:
        case NODE_NOT_LIKE:
            // Patterns arrive with backslash escapes; SQLite has no default escape.
            W(n->node(0));
            A(n->kind == NODE_LIKE ? " LIKE" : " NOT LIKE");
            W(n->node(1));
            A(" ESCAPE '\\'");
            return 0;
        case NODE_COLUMN_DEF:
            return writeColumnDef(drv, conn, out, n, top, order);
        case NODE_IS:
        case NODE_IS_NOT:
            // SQLite knows no UNKNOWN; a truth value is unknown exactly when it is NULL.
            if (n->num(2) != TKUNKNOWN) break;
            // Slot 1 is not written, as the whole test becomes IS NULL or IS NOT NULL.
            W(n->node(0));
            A(n->kind == NODE_IS ? " IS NULL" : " IS NOT NULL");
            return 0;
        default:
            break;
    }
    *handled = 0;
    return 0;
}
