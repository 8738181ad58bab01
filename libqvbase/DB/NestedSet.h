#pragma once

#include <string>

class SqlFactory;
namespace DB {
class Connection;
}

// A tree kept in one table with the nested-set encoding (left and right
// numbers; optional level and scope columns). Holds only the names; every
// operation runs its statements on the given connection, without a
// transaction of its own.
class NestedSet {
public:
    // level and scope may be empty: the table keeps no level, or one tree.
    NestedSet(const std::string& table, const std::string& id, const std::string& left,
              const std::string& right, const std::string& level, const std::string& scope);

    // Adds row as the last child of parentId and returns the new row's id.
    // The tree columns are added to row for the INSERT and taken out again.
    // std::runtime_error when the parent does not exist; DB::DBException for
    // database errors.
    unsigned long insertChild(DB::Connection& conn, SqlFactory& row, unsigned long parentId);
    // Deletes a leaf and closes its gap. std::runtime_error for a missing
    // row or one that is not a leaf, before anything changed.
    void removeLeaf(DB::Connection& conn, unsigned long id);

private:
    std::string _table, _id, _left, _right, _level, _scope;
};
