/*
 * Keeps a nested-set tree numbered while rows come and go: a node's left and right numbers enclose
 * those of its descendants. Both operations first read the reference row, then work from the
 * numbers found there. An insert opens its gap before writing the row; a removal deletes the row
 * before closing its gap. These are separate statements, so the numbers read at the start must
 * stay current until the last one has run.
 */
#include "DB/NestedSet.h"

#include "DB/Connection.h"
#include "DB/Row.h"
#include "DB/SqlFactory.h"
#include "DB/Statement.h"

#include <memory>
#include <stdexcept>

namespace {

// Runs a statement whose parameters are one value and, with a scope, the scope.
void run(DB::Connection& conn, const std::string& text, unsigned long value, bool scoped,
         unsigned long scope) {
    std::unique_ptr<DB::Statement> stmt = conn.prepare(text.c_str());
    // The value fills :1 and the scope :2, so texts passed in must number their placeholders that
    // way.
    stmt->bindUInt64(&value);
    if (scoped) stmt->bindUInt64(&scope);
    stmt->execute();
}

}  // namespace

NestedSet::NestedSet(const std::string& table, const std::string& id, const std::string& left,
                     const std::string& right, const std::string& level, const std::string& scope)
    : _table(table), _id(id), _left(left), _right(right), _level(level), _scope(scope) {}

// Opens a gap of two at the parent's right number and puts the row in it. With a parent at (1,4)
// and its child at (2,3), the parent becomes (1,6) and the new row gets 4 and 5.
unsigned long NestedSet::insertChild(DB::Connection& conn, SqlFactory& row, unsigned long parentId) {
    const bool scoped = !_scope.empty();
    const std::string scopeCond = scoped ? " AND " + _scope + "=:2" : "";
    unsigned long parentRight, level = 0, scope = 0;
    {
        std::unique_ptr<DB::Statement> stmt =
            conn.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str());
        stmt->bindUInt64(&parentId);
        stmt->execute();
        // The row belongs to the statement, so the needed numbers are copied out before the block
        // ends.
        DB::Row* r = stmt->fetchRow();
        if (!r) throw std::runtime_error("Unable to find reference node for nested set insert");
        parentRight = r->uint64(_right.c_str());
        if (!_level.empty()) level = r->uint64(_level.c_str());
        if (scoped) scope = r->uint64(_scope.c_str());
    }
    // A left number cannot equal the parent's right one, so ">" is enough here. The right numbers
    // below need ">=", because the parent's own must move too for it to enclose the new row.
    run(conn, "UPDATE " + _table + " SET " + _left + "=" + _left + "+2 WHERE " + _left + "> :1" + scopeCond,
        parentRight, scoped, scope);
    run(conn,
        "UPDATE " + _table + " SET " + _right + "=" + _right + "+2 WHERE " + _right + ">= :1" + scopeCond,
        parentRight, scoped, scope);

    row.add(_left.c_str(), parentRight);
    row.add(_right.c_str(), parentRight + 1);
    if (!_level.empty()) row.add(_level.c_str(), level + 1);
    if (scoped) row.add(_scope.c_str(), scope);
    {
        std::unique_ptr<DB::Statement> insert = row.getInsertStmt(conn, _table.c_str());
        insert->execute();
    }
    row.remove(_left.c_str());
    row.remove(_right.c_str());
    if (!_level.empty()) row.remove(_level.c_str());
    if (scoped) row.remove(_scope.c_str());
    // The INSERT must stay the last statement on this connection before this call, or the id could
    // be another row's.
    return conn.lastInsertId();
}

// Removing the leaf (2,3) from a parent at (1,6) moves its sibling from (4,5) to (2,3) and the
// parent to (1,4).
void NestedSet::removeLeaf(DB::Connection& conn, unsigned long id) {
    const bool scoped = !_scope.empty();
    const std::string scopeCond = scoped ? " AND " + _scope + "=:2" : "";
    unsigned long left, scope = 0;
    {
        std::unique_ptr<DB::Statement> stmt =
            conn.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str());
        stmt->bindUInt64(&id);
        stmt->execute();
        DB::Row* r = stmt->fetchRow();
        if (!r) throw std::runtime_error("Unable to find nested set node to remove");
        left = r->uint64(_left.c_str());
        unsigned long right = r->uint64(_right.c_str());
        // A node without descendants has nothing between its two numbers, so they differ by
        // exactly 1.
        if (right - left != 1) throw std::runtime_error("Can't remove node: not a leaf");
        if (scoped) scope = r->uint64(_scope.c_str());
    }
    run(conn, "DELETE FROM " + _table + " WHERE " + _id + "=:1" + scopeCond, id, scoped, scope);
    // The left number serves as the limit for both updates: the deleted row alone held left and
    // left + 1, so whatever is greater lies past the gap.
    run(conn,
        "UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + " > :1" + scopeCond,
        left, scoped, scope);
    run(conn,
        "UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + " > :1" + scopeCond,
        left, scoped, scope);
}
