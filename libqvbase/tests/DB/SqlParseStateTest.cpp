/*
 * Parses SQL text into a node tree and checks the tree's shape, the chunked storage behind it and
 * the errors a failed parse leaves. A parse fills a SqlParseState, and the tree hangs from its
 * root. To compare trees as plain strings, a table gives each compound node kind a name and an
 * operand shape, and a recursive printer walks the nodes by that shape. The remaining tests read
 * the state directly: its chunk list, its error text and whether it owns that text.
 */
#include "DB/SqlParseState.h"

#include "DB/SqlTokens.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Operand shape per kind: n node, i integer, t text.
const std::map<uint32_t, std::pair<const char*, const char*>> kinds = {
    {NODE_SELECT, {"SELECT", "inn"}},
    {NODE_INSERT, {"INSERT", "nn"}},
    {NODE_UPDATE, {"UPDATE", "nnn"}},
    {NODE_DELETE, {"DELETE", "nn"}},
    {NODE_ALTER_TABLE, {"ALTER_TABLE", "nn"}},
    {NODE_DROP, {"DROP", "inin"}},
    {NODE_CREATE_TABLE, {"CREATE_TABLE", "nni"}},
    {NODE_TABLE_EXPRESSION, {"TABLE_EXPRESSION", "nnnn"}},
    {NODE_UNION, {"UNION", "nn"}},
    {NODE_BEGIN, {"BEGIN", ""}},
    {NODE_COMMIT, {"COMMIT", ""}},
    {NODE_ROLLBACK, {"ROLLBACK", ""}},
    {NODE_LIST, {"LIST", "nn"}},
    {NODE_PARENS, {"PARENS", "n"}},
    {NODE_VALUES, {"VALUES", "n"}},
    {NODE_INSERT_COLUMNS, {"INSERT_COLUMNS", "nn"}},
    {NODE_ALIAS, {"ALIAS", "nn"}},
    {NODE_QUALIFIED, {"QUALIFIED", "nn"}},
    {NODE_OR, {"OR", "nn"}},
    {NODE_AND, {"AND", "nn"}},
    {NODE_NOT, {"NOT", "n"}},
    {NODE_IS, {"IS", "nni"}},
    {NODE_IS_NOT, {"IS_NOT", "nni"}},
    {NODE_COMPARISON, {"COMPARISON", "inn"}},
    {NODE_ARITHMETIC, {"ARITHMETIC", "inn"}},
    {NODE_CONCAT, {"CONCAT", "nn"}},
    {NODE_SORT_KEY, {"SORT_KEY", "ni"}},
    {NODE_ORDER_BY, {"ORDER_BY", "nn"}},
    {NODE_NULL, {"NULL", ""}},
    {NODE_ASSIGNMENT, {"ASSIGNMENT", "nn"}},
    {NODE_JOIN, {"JOIN", "ninn"}},
    {NODE_COALESCE, {"COALESCE", "n"}},
    {NODE_IF, {"IF", "nnn"}},
    {NODE_CHAR_LENGTH, {"CHAR_LENGTH", "n"}},
    {NODE_AGGREGATE, {"AGGREGATE", "iin"}},
    {NODE_LIMIT, {"LIMIT", "nn"}},
    {NODE_WITH_LIMIT, {"WITH_LIMIT", "nn"}},
    {NODE_LIKE, {"LIKE", "nn"}},
    {NODE_NOT_LIKE, {"NOT_LIKE", "nn"}},
    {NODE_COLUMN_DEF, {"COLUMN_DEF", "nnniii"}},
    {NODE_DATA_TYPE, {"DATA_TYPE", "ini"}},
    {NODE_ADD_COLUMN, {"ADD_COLUMN", "n"}},
    {NODE_RENAME, {"RENAME", "n"}},
    {NODE_PRIMARY_KEY, {"PRIMARY_KEY", "in"}},
    {NODE_CREATE_INDEX, {"CREATE_INDEX", "innni"}},
    {NODE_FOREIGN_KEY, {"FOREIGN_KEY", "nnni"}},
    {NODE_IN, {"IN", "inn"}},
};

// Prints a node as NAME(operand, ...), calling itself for child nodes, so nesting in the text
// mirrors nesting in the tree. An absent child prints as "-", which keeps operand positions
// visible: LIMIT(1, -) is a limit without an offset. Names and numbers print as they are, strings
// in quotes and parameters with their colon.
std::string dump(const SqlNode* n) {
    if (!n) return "-";
    switch (n->kind) {
        case NODE_IDENTIFIER:
        case NODE_NUMBER:
            return n->text(0);
        case NODE_STRING:
            return std::string("'") + n->text(0) + "'";
        case NODE_PARAMETER:
            return ":" + std::to_string(n->num(0));
        default:
            break;
    }
    auto k = kinds.find(n->kind);
    // A kind without a table entry still prints, as "?" and its number, so the failed comparison
    // shows which kind is unlisted.
    if (k == kinds.end()) return "?" + std::to_string(n->kind);
    std::string s = k->second.first;
    const char* shape = k->second.second;
    // Kinds with an empty shape, such as NULL or BEGIN, print without parentheses.
    if (!*shape) return s;
    s += "(";
    for (int i = 0; shape[i]; ++i) {
        if (i) s += ", ";
        // The shape letter selects the accessor. It has to agree with how the parser filled that
        // operand, since the node is read by position alone.
        s += shape[i] == 'n' ? dump(n->node(i)) : std::to_string(n->num(i));
    }
    return s + ")";
}

// Returns the printed tree, or "error: " and the message, so an unexpected parse failure appears
// in the comparison itself. The text is built while the state still exists, because the nodes are
// reached through it.
std::string tree(const std::string& sql) {
    SqlParseState state;
    if (sqlParse(&state, sql.c_str()) != 0) return std::string("error: ") + state.error;
    return dump(state.root);
}

// A plain FROM t. The three empty operands are the places of WHERE, GROUP BY and HAVING, in that
// order.
const std::string T = "TABLE_EXPRESSION(t, -, -, -)";

// Operators made of one character appear as their character code: 61 is '=', 45 is '-' and 42 is
// '*'. Named tokens go through std::to_string, so these expectations follow the numbers in the
// token header. A select list starts as LIST(a, -) and grows to the left, while GROUP BY b, c
// pairs its first two items directly as LIST(b, c). Both spellings of LIMIT give LIMIT(10, 5),
// count before offset.
TEST(SqlParseState, Trees) {
    const struct {
        std::string sql;
        std::string tree;
    } cases[] = {
        {"SELECT x.* FROM t x",
         "SELECT(0, LIST(QUALIFIED(x, *), -), TABLE_EXPRESSION(ALIAS(t, x), -, -, -))"},
        {"SELECT * FROM t", "SELECT(0, *, " + T + ")"},
        {"SELECT a, b, c FROM t", "SELECT(0, LIST(LIST(LIST(a, -), b), c), " + T + ")"},
        {"SELECT a FROM t LIMIT 5, 10", "WITH_LIMIT(SELECT(0, LIST(a, -), " + T + "), LIMIT(10, 5))"},
        {"SELECT a FROM t LIMIT 10 OFFSET 5", "WITH_LIMIT(SELECT(0, LIST(a, -), " + T + "), LIMIT(10, 5))"},
        {"SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id",
         "SELECT(0, LIST(a, -), TABLE_EXPRESSION(JOIN(t, 9, u, COMPARISON(61, QUALIFIED(t, id), QUALIFIED(u, "
         "id))), "
         "-, -, -))"},
        {"SELECT DISTINCT COUNT(ALL a) AS n FROM t GROUP BY b, c HAVING MAX(d) >= :1",
         "SELECT(" + std::to_string(TKDISTINCT) + ", LIST(ALIAS(AGGREGATE(" + std::to_string(TKCOUNT) + ", " +
             std::to_string(TKALL) + ", a), n), -), TABLE_EXPRESSION(t, -, LIST(b, c), COMPARISON(" +
             std::to_string(TKGE) + ", AGGREGATE(" + std::to_string(TKMAX) + ", 0, d), :1)))"},
        {"INSERT INTO t (a, b, c) VALUES (:1, :2, 'x'), (1, 2, 3)",
         "INSERT(t, INSERT_COLUMNS(LIST(LIST(a, b), c), VALUES(LIST(PARENS(LIST(LIST(:1, :2), 'x')), "
         "PARENS(LIST(LIST(1, 2), 3))))))"},
        {"UPDATE t SET a = a - 1 * 2 WHERE NOT b LIKE 'x%' LIMIT 1",
         "WITH_LIMIT(UPDATE(t, ASSIGNMENT(a, ARITHMETIC(45, a, ARITHMETIC(42, 1, 2))), NOT(LIKE(b, 'x%'))), "
         "LIMIT(1, -))"},
        {"SELECT a FROM t WHERE (a = 1) IS NOT UNKNOWN OR b IS NULL",
         "SELECT(0, LIST(a, -), TABLE_EXPRESSION(t, OR(IS_NOT(PARENS(COMPARISON(61, a, 1)), -, " +
             std::to_string(TKUNKNOWN) + "), IS(b, NULL, 0)), -, -))"},
        {"CREATE TABLE t (a INTEGER UNSIGNED AUTO_INCREMENT DEFAULT 1 PRIMARY KEY NOT NULL, b VARCHAR(8))",
         "CREATE_TABLE(t, LIST(COLUMN_DEF(a, DATA_TYPE(" + std::to_string(TKINTEGER) +
             ", -, 1), 1, 1, 1, 1), COLUMN_DEF(b, DATA_TYPE(" + std::to_string(TKVARCHAR) +
             ", 8, 0), -, 0, 0, 0)), 0)"},
        {"DROP INDEX IF EXISTS i ON t", "DROP(" + std::to_string(TKINDEX) + ", i, 1, t)"},
        {"SELECT a FROM s.t", "SELECT(0, LIST(a, -), TABLE_EXPRESSION(QUALIFIED(s, t), -, -, -))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(tree(c.sql), c.tree);
    }
}

// The name is almost five times the 1024 bytes of an ordinary chunk, so it cannot fit in one and
// must still come back whole.
TEST(SqlParseState, IdentifierLongerThanAChunkGetsAChunkOfItsOwn) {
    std::string name(5000, 'c');
    SqlParseState state;
    ASSERT_EQ(sqlParse(&state, ("SELECT " + name + " FROM t").c_str()), 0) << state.error;
    EXPECT_EQ(dump(state.root), "SELECT(0, LIST(" + name + ", -), " + T + ")");
    // 5000 characters and the terminating zero.
    EXPECT_GE(state.storageHeld(), 5001u);
}

// Nineteen columns need more nodes than one chunk holds, while no single item is large enough to
// call for a chunk of another size.
TEST(SqlParseState, NodesComeFromOneKibibyteChunks) {
    SqlParseState state;
    ASSERT_EQ(sqlParse(&state, "SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s FROM t"), 0);
    size_t chunks = 0;
    for (const SqlChunk* c = state.firstChunk; c; c = c->next, ++chunks) {
        EXPECT_EQ(c->size, SqlChunk::defaultSize);
        EXPECT_LE(c->used, c->size);
    }
    EXPECT_GT(chunks, 1u);
    // The root has to go together with the chunks, as it would otherwise point into released
    // storage.
    state.release();
    EXPECT_EQ(state.firstChunk, nullptr);
    EXPECT_EQ(state.root, nullptr);
}

// Each open parenthesis stays on the parser's stack until its partner arrives, so the nesting
// depth drives the stack depth. 3000 levels force it to grow; 10001 go past its limit and fail as
// an ordinary parse error.
TEST(SqlParseState, StackGrowsPastItsFirstDepthAndStopsAtTheLimit) {
    auto nested = [](int depth) {
        return "SELECT " + std::string(size_t(depth), '(') + "a" + std::string(size_t(depth), ')') +
               " FROM t";
    };
    SqlParseState deep;
    EXPECT_EQ(sqlParse(&deep, nested(3000).c_str()), 0) << deep.error;

    SqlParseState tooDeep;
    EXPECT_EQ(sqlParse(&tooDeep, nested(10001).c_str()), -1);
    EXPECT_STREQ(tooDeep.error, "memory exhausted");
}

// The parser composes its message for the statement at hand, so the state is marked as owner of
// the text. The scanner's fixed messages leave errorOwned at 0.
TEST(SqlParseState, ParserMessagesAreOwnedByTheState) {
    SqlParseState state;
    EXPECT_EQ(sqlParse(&state, "SELECT"), -1);
    EXPECT_EQ(state.errorOwned, 1);
    EXPECT_EQ(state.root, nullptr);
}

}  // namespace
