/*
 * Turns a parsed statement tree into SQL text, appended piece by piece to one output. SqlWriter is
 * the entry and stops exceptions; behind it writeNode offers the node to the driver's dialect hook
 * and otherwise applies the common rules. Both hooks and rules come back through SqlWriter for
 * child nodes, so the hook sees nested nodes too. Links that nest to the left are unrolled in a
 * loop, while other nesting recurses under a depth bound kept in the output. translateSql joins
 * this to the parser and sets up the order map. A failure ends the writing at once and leaves the
 * text half written.
 */
#include "DB/SqlWriter.h"

#include "DB/SqlNode.h"
#include "DB/SqlParseState.h"
#include "DB/SqlTokens.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Drivers call back through this pair. As write is SqlWriter itself, children written by a hook
// still get the hook and the depth count.
const DB_WRITER sqlWriterInterface = {SqlWriter, sqlTextAppend};

// Builds the whole literal in a buffer and appends it once, so a failed append leaves no half
// literal behind. The text must not be null, since strlen reads it.
int sqlAppendStringLiteral(SqlText* out, const char* s, bool doubleBackslash) {
    size_t n = std::strlen(s);
    // At worst each byte is doubled, and the leading space, two quotes and the zero take 4 more.
    // For it's, n is 4: 12 bytes are reserved and 9 are used.
    char* lit = static_cast<char*>(std::malloc(2 * n + 4));
    if (!lit) return -1;
    char* p = lit;
    *p++ = ' ';
    *p++ = '\'';
    for (; *s; ++s) {
        // A byte to be doubled is written here and again by the next statement; other bytes are
        // written only there.
        if (*s == '\'' || (doubleBackslash && *s == '\\')) *p++ = *s;
        *p++ = *s;
    }
    *p++ = '\'';
    *p = '\0';
    // The result is kept so that the buffer is freed after success and failure alike.
    int rc = sqlTextAppend(out, lit);
    std::free(lit);
    return rc;
}

namespace {

// One-character operators arrive as their character code, the others as tokens. Null makes the
// comparison rule fail before it writes anything.
const char* comparisonText(int64_t op) {
    switch (op) {
        case '=':
            return " =";
        case '<':
            return " <";
        case '>':
            return " >";
        case TKNE:
            return " <>";
        case TKGE:
            return " >=";
        case TKLE:
            return " <=";
        default:
            return nullptr;
    }
}

// Null is no error here, unlike in the other tables: an IS node may carry no truth value, and its
// rule then adds nothing.
const char* truthText(int64_t t) {
    switch (t) {
        case TKTRUE:
            return " TRUE";
        case TKFALSE:
            return " FALSE";
        case TKUNKNOWN:
            return " UNKNOWN";
        default:
            return nullptr;
    }
}

// VARCHAR is not in the table because it needs a length; the data type rule writes it. Null makes
// that rule fail.
const char* dataTypeText(int64_t t) {
    switch (t) {
        case TKINTEGER:
            return " INTEGER";
        case TKSMALLINT:
            return " SMALLINT";
        case TKTINYINT:
            return " TINYINT";
        case TKBIGINT:
            return " BIGINT";
        case TKDATETIME:
            return " DATETIME";
        case TKTEXT:
            return " TEXT";
        case TKFLOAT:
            return " FLOAT";
        case TKDOUBLE:
            return " DOUBLE";
        default:
            return nullptr;
    }
}

// Each text ends with the open parenthesis. The aggregate rule adds the optional ALL or DISTINCT,
// the operand and the closing one.
const char* aggregateText(int64_t f) {
    switch (f) {
        case TKAVG:
            return " AVG(";
        case TKCOUNT:
            return " COUNT(";
        case TKMAX:
            return " MAX(";
        case TKMIN:
            return " MIN(";
        case TKSUM:
            return " SUM(";
        default:
            return nullptr;
    }
}

// Deeper trees are refused: each level costs a few stack frames, and the
// writer may run on threads with small stacks.
constexpr int maxWriteDepth = 400;

// The operand that a chain link (lists, unions, AND, OR, + - * /, ||, joins)
// writes first, with nothing before it; -1 for every other kind. Such links
// nest to the left, as long as the statement, so the writer walks them down
// in a loop instead of recursing once per link.
int leadOperand(const SqlNode* n) {
    // A kind with a lead slot here needs its rule in writeTail, every other kind in write. A kind
    // changed in one place only falls into a default branch and fails the translation.
    switch (n->kind) {
        case NODE_LIST:
        case NODE_UNION:
        case NODE_OR:
        case NODE_AND:
        case NODE_CONCAT:
        case NODE_JOIN:
            return 0;
        // Slot 0 holds the operator character, which moves the left operand to slot 1 and the
        // right one to slot 2.
        case NODE_ARITHMETIC:
            return 1;
        default:
            return -1;
    }
}

// The common rules of one node, with the writer's arguments bound.
class CommonRules {
public:
    CommonRules(DB_DRV* drv, DB_CONN* conn, SqlText* out, int top, uint32_t* order)
        : _drv(drv), _conn(conn), _out(out), _top(top), _order(order) {}

    // A kind that is not a chain link (leadOperand below).
    int write(const SqlNode* n);
    // A chain link after its lead operand has been written.
    int writeTail(const SqlNode* n);

private:
    // Goes through SqlWriter rather than write, so that a child gets the null test, the dialect
    // hook and the depth count. An absent child writes nothing and succeeds.
    int w(const SqlNode* n) { return SqlWriter(_drv, _conn, _out, n, _top, _order); }
    int a(const char* s) { return sqlTextAppend(_out, s); }

    // The pointers are borrowed for the length of one writeNode call.
    DB_DRV* _drv;
    DB_CONN* _conn;
    SqlText* _out;
    // The rules do not read this themselves; they only hand it on to the children.
    int _top;
    // May be null: placeholders are then written without being recorded.
    uint32_t* _order;
};

// Leaves the calling rule at the first failure with the child's own code. The do-while makes it
// one statement, so it can follow an if without braces.
#define W(x)                            \
    do {                                \
        if (int rc_ = w(x)) return rc_; \
    } while (0)
// The same for plain text. Text appended earlier stays, so the output is of no use after a
// failure.
#define A(x)                      \
    do {                          \
        if (a(x) != 0) return -1; \
    } while (0)

// Operands bring their own leading space, so a keyword before one ends without it: "DELETE FROM",
// " users", " WHERE", " id", " =", " 5" join up correctly. A rule that breaks this runs two words
// together.
int CommonRules::write(const SqlNode* n) {
    switch (n->kind) {
        case NODE_SELECT:
            A(n->num(0) == TKALL ? "SELECT ALL" : n->num(0) == TKDISTINCT ? "SELECT DISTINCT" : "SELECT");
            W(n->node(1));
            W(n->node(2));
            return 0;
        case NODE_INSERT:
            A("INSERT INTO");
            W(n->node(0));
            A(" ");
            W(n->node(1));
            return 0;
        case NODE_UPDATE:
            A("UPDATE");
            W(n->node(0));
            A(" SET");
            W(n->node(1));
            if (n->node(2)) {
                A(" WHERE");
                W(n->node(2));
            }
            return 0;
        case NODE_DELETE:
            A("DELETE FROM");
            W(n->node(0));
            if (n->node(1)) {
                A(" WHERE");
                W(n->node(1));
            }
            return 0;
        case NODE_ALTER_TABLE:
            A("ALTER TABLE");
            W(n->node(0));
            // The space is needed because the ADD COLUMN and RENAME TO rules start without one.
            A(" ");
            W(n->node(1));
            return 0;
        case NODE_DROP:
            A("DROP ");
            A(n->num(0) == TKINDEX ? "INDEX" : "TABLE");
            if (n->num(2)) A(" IF EXISTS");
            W(n->node(1));
            // The common form names the table of the index as well, as in DROP INDEX i ON t.
            if (n->num(0) == TKINDEX) {
                A(" ON");
                W(n->node(3));
            }
            return 0;
        case NODE_CREATE_TABLE:
            A("CREATE TABLE");
            if (n->num(2)) A(" IF NOT EXISTS");
            W(n->node(0));
            A(" (");
            W(n->node(1));
            A(")");
            return 0;
        // SQL fixes the order of these clauses. Each keyword depends on its child, since a keyword
        // with no operand would be a syntax error.
        case NODE_TABLE_EXPRESSION:
            A(" FROM");
            W(n->node(0));
            if (n->node(1)) {
                A(" WHERE");
                W(n->node(1));
            }
            if (n->node(2)) {
                A(" GROUP BY");
                W(n->node(2));
            }
            if (n->node(3)) {
                A(" HAVING");
                W(n->node(3));
            }
            return 0;
        case NODE_BEGIN:
            A("BEGIN");
            return 0;
        case NODE_COMMIT:
            A("COMMIT");
            return 0;
        case NODE_ROLLBACK:
            A("ROLLBACK");
            return 0;
        case NODE_IDENTIFIER:
        case NODE_NUMBER:
            A(" ");
            A(n->text(0));
            return 0;
        case NODE_PARAMETER:
            A(" ?");
            // Element 0 is raised first and then used as the index, so the numbers start at
            // element 1. Placeholders for :2, :1 and :2 leave 3, 2, 1, 2. The text shows only a
            // question mark, so this map alone tells which parameter belongs to which place.
            if (_order) _order[++_order[0]] = uint32_t(n->num(0));
            return 0;
        case NODE_STRING:
            return sqlAppendStringLiteral(_out, n->text(0), false);
        case NODE_PARENS:
            A(" (");
            W(n->node(0));
            A(")");
            return 0;
        case NODE_VALUES:
            A(" VALUES");
            W(n->node(0));
            return 0;
        case NODE_INSERT_COLUMNS:
            A(" (");
            W(n->node(0));
            A(")");
            W(n->node(1));
            return 0;
        case NODE_ALIAS:
            W(n->node(0));
            A(" AS");
            W(n->node(1));
            return 0;
        case NODE_QUALIFIED: {
            // Only qualifier.name: a name of three or more parts has no form here.
            const SqlNode* q = n->node(0);
            const SqlNode* name = n->node(1);
            // The names are read directly below, not through W, because W would put a space after
            // the dot. The kinds must therefore be checked here, before anything is written.
            if (!q || !name || q->kind != NODE_IDENTIFIER || name->kind != NODE_IDENTIFIER) return -1;
            A(" ");
            A(q->text(0));
            A(".");
            A(name->text(0));
            return 0;
        }
        case NODE_NOT:
            A(" NOT");
            W(n->node(0));
            return 0;
        case NODE_IS:
        case NODE_IS_NOT:
            W(n->node(0));
            A(n->kind == NODE_IS ? " IS" : " IS NOT");
            W(n->node(1));
            // With a NULL node in slot 1 the text ends there; with slot 1 empty and TKTRUE in slot
            // 2 it becomes IS TRUE.
            if (const char* t = truthText(n->num(2))) A(t);
            return 0;
        case NODE_COMPARISON: {
            const char* op = comparisonText(n->num(0));
            if (!op) return -1;
            W(n->node(1));
            A(op);
            W(n->node(2));
            return 0;
        }
        case NODE_SORT_KEY:
            W(n->node(0));
            // Anything but DESC becomes ASC, so the direction is written out in either case.
            A(n->num(1) == TKDESC ? " DESC" : " ASC");
            return 0;
        case NODE_ORDER_BY:
            W(n->node(0));
            A(" ORDER BY");
            W(n->node(1));
            return 0;
        case NODE_NULL:
            A(" NULL");
            return 0;
        case NODE_ASSIGNMENT:
            W(n->node(0));
            A("=");
            W(n->node(1));
            return 0;
        case NODE_COALESCE:
            A(" COALESCE(");
            W(n->node(0));
            A(")");
            return 0;
        case NODE_IF:
            A(" IF(");
            W(n->node(0));
            A(", ");
            W(n->node(1));
            A(", ");
            W(n->node(2));
            A(")");
            return 0;
        case NODE_CHAR_LENGTH:
            A(" CHAR_LENGTH(");
            W(n->node(0));
            A(")");
            return 0;
        case NODE_AGGREGATE: {
            const char* f = aggregateText(n->num(0));
            if (!f) return -1;
            A(f);
            if (n->num(1) == TKALL) A("ALL ");
            if (n->num(1) == TKDISTINCT) A("DISTINCT ");
            W(n->node(2));
            A(")");
            return 0;
        }
        case NODE_LIMIT:
            A(" LIMIT");
            W(n->node(0));
            if (n->node(1)) {
                A(" OFFSET");
                W(n->node(1));
            }
            return 0;
        case NODE_WITH_LIMIT:
            W(n->node(0));
            W(n->node(1));
            return 0;
        case NODE_LIKE:
        case NODE_NOT_LIKE:
            W(n->node(0));
            A(n->kind == NODE_LIKE ? " LIKE" : " NOT LIKE");
            W(n->node(1));
            return 0;
        case NODE_COLUMN_DEF:
            W(n->node(0));
            W(n->node(1));
            if (n->node(2)) {
                A(" DEFAULT");
                W(n->node(2));
            }
            // Slots 3 to 5 are mere flags and keep no order among themselves, so the options come
            // out in this fixed order.
            if (n->num(5)) A(" AUTO_INCREMENT");
            if (n->num(3)) A(" PRIMARY KEY");
            if (n->num(4)) A(" NOT NULL");
            return 0;
        case NODE_DATA_TYPE:
            // Only VARCHAR takes a child, its length: 40 gives VARCHAR( 40).
            if (n->num(0) == TKVARCHAR) {
                A(" VARCHAR(");
                W(n->node(1));
                A(")");
            } else {
                const char* t = dataTypeText(n->num(0));
                if (!t) return -1;
                A(t);
            }
            if (n->num(2)) A(" UNSIGNED");
            return 0;
        case NODE_ADD_COLUMN:
            A("ADD COLUMN");
            W(n->node(0));
            return 0;
        case NODE_RENAME:
            A("RENAME TO");
            W(n->node(0));
            return 0;
        case NODE_PRIMARY_KEY:
            A(" PRIMARY KEY (");
            W(n->node(1));
            A(")");
            return 0;
        case NODE_CREATE_INDEX:
            A("CREATE");
            if (n->num(0)) A(" UNIQUE");
            A(" INDEX");
            if (n->num(4)) A(" IF NOT EXISTS");
            W(n->node(1));
            A(" ON");
            W(n->node(2));
            A(" (");
            W(n->node(3));
            A(")");
            return 0;
        case NODE_FOREIGN_KEY: {
            static const char* const actions[] = {"", " CASCADE", " RESTRICT", " SET NULL"};
            int64_t act = n->num(3);
            // The action indexes the table above, so it is checked before use. 0 is refused too;
            // its empty entry only lets 1 to 3 index directly, with 3 giving SET NULL.
            if (act < 1 || act > 3) return -1;
            A(" FOREIGN KEY (");
            W(n->node(0));
            A(") REFERENCES ");
            W(n->node(1));
            A(" (");
            W(n->node(2));
            A(" ) ON DELETE");
            A(actions[act]);
            return 0;
        }
        // No parentheses are added round the right side; the child in slot 2 must bring them.
        case NODE_IN:
            W(n->node(1));
            if (n->num(0)) A(" NOT");
            A(" IN");
            W(n->node(2));
            return 0;
        default:
            // Chain links go to writeTail, so from writeNode only a kind with no rule at all gets
            // here.
            std::fprintf(stderr, "Unknown op: %i\n", int(n->kind));
            return -1;
    }
}

// Writes the operator and the right side only. In a + b + c the outer link's lead operand is the
// link a + b, so the calls write " + b" for the inner link and then " + c" for the outer one.
int CommonRules::writeTail(const SqlNode* n) {
    switch (n->kind) {
        case NODE_LIST:
            // A list link without a second element must not leave a trailing comma.
            if (n->node(1)) {
                A(",");
                W(n->node(1));
            }
            return 0;
        case NODE_UNION:
            A(" UNION ");
            W(n->node(1));
            return 0;
        case NODE_OR:
        case NODE_AND:
            A(n->kind == NODE_OR ? " OR" : " AND");
            W(n->node(1));
            return 0;
        case NODE_ARITHMETIC: {
            // The operator is a single character, so a space, that character and the zero fill the
            // array.
            char op[3] = {' ', char(n->num(0)), '\0'};
            A(op);
            W(n->node(2));
            return 0;
        }
        case NODE_CONCAT:
            A(" || ");
            W(n->node(1));
            return 0;
        case NODE_JOIN: {
            // A set of bits, tested in the order in which SQL wants the words: LEFT and OUTER
            // together give LEFT OUTER JOIN, and no bit gives a plain JOIN.
            int64_t t = n->num(1);
            if (t & SQL_JOIN_LEFT) A(" LEFT");
            if (t & SQL_JOIN_RIGHT) A(" RIGHT");
            if (t & SQL_JOIN_FULL) A(" FULL");
            if (t & SQL_JOIN_OUTER) A(" OUTER");
            if (t & SQL_JOIN_INNER) A(" INNER");
            A(" JOIN");
            W(n->node(2));
            if (n->node(3)) {
                A(" ON");
                W(n->node(3));
            }
            return 0;
        }
        default:
            return -1;
    }
}

#undef W
#undef A

// Counts the nodes being written on one output while it lives.
class DepthScope {
public:
    // The count sits in the output because nested nodes return through SqlWriter and perhaps a
    // hook, neither of which passes a depth. The destructor lowers it on every way out, exceptions
    // included.
    explicit DepthScope(SqlText* out) : _out(out) { ++_out->depth; }
    ~DepthScope() { --_out->depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    SqlText* _out;
};

// Writes one node together with the run of lead operands below it. The first failure is returned
// as it is.
int writeNode(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, uint32_t* order) {
    // Counts nested calls, not links: a chain of 1000 ANDs is walked in the loop below and takes
    // one level for itself. The test comes before the count is raised, so a refusal leaves it
    // balanced.
    if (out->depth >= maxWriteDepth) return -1;
    DepthScope scope(out);
    CommonRules rules(drv, conn, out, top, order);
    // Chain links whose lead operand is being written; their tails follow,
    // innermost first.
    std::vector<const SqlNode*> links;
    // An absent lead operand ends the walk with n null; the tails are still written.
    for (const SqlNode* n = node; n;) {
        if (drv && drv->dialect) {
            // Starts at 0, so a hook that leaves it alone passes the node on to the common rules.
            // The hook is asked for each lead operand too, not just for the first node.
            int handled = 0;
            if (int rc = drv->dialect(drv, conn, out, n, top, &handled, order)) return rc;
            // A hook that takes a node has written all of it, lead operand included. Only the
            // links above it still need their tails.
            if (handled) break;
        }
        int lead = leadOperand(n);
        if (lead < 0) {
            if (int rc = rules.write(n)) return rc;
            break;
        }
        links.push_back(n);
        n = n->node(lead);
    }
    // The innermost link was pushed last. For a OR b OR c the vector holds the outer link and then
    // the inner one; after a, the backward walk writes OR b and then OR c.
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (int rc = rules.writeTail(*it)) return rc;
    return 0;
}

}  // namespace

// Null succeeds without writing, which lets rules pass optional children untested. The vector of
// links in writeNode can throw when memory runs out, and that becomes -1 here.
int SqlWriter(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, uint32_t* order) {
    if (!node) return 0;
    // Hooks reach this through a C table: nothing may pass out of it.
    try {
        return writeNode(drv, conn, out, node, top, order);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace DB {

// On failure ok stays false, text stays empty and error gives the reason.
SqlTranslation translateSql(DB_DRV* drv, DB_CONN* conn, const char* sql) {
    SqlTranslation r;
    SqlParseState state;
    if (sqlParse(&state, sql) != 0) {
        // The parser can fail without a message, and a std::string must not be assigned a null
        // pointer.
        r.error = state.error ? state.error : "syntax error";
        return r;
    }
    r.parameters = state.highestParameter;
    r.references = state.parameterReferences;
    // One element more than the references, for the count in front. It must start at zero because
    // the placeholder rule counts up from it.
    r.order.assign(size_t(state.parameterReferences) + 1, 0);
    SqlText out;
    if (SqlWriter(drv, conn, &out, state.root, 1, r.order.data()) != 0) {
        r.error = "Error while translating SQL command";
        // The map may be partly filled by now, so it is dropped.
        r.order.clear();
        return r;
    }
    // Cuts the map to what was recorded. With 3 references the common rules leave 4 elements; a
    // hook that numbers its own placeholders leaves only the count, 0.
    r.order.resize(size_t(r.order[0]) + 1);
    // The result takes its own copy, because out frees its text on return.
    r.text = out.c_str();
    r.askedServer = out.askedServer;
    r.ok = true;
    return r;
}

}  // namespace DB
