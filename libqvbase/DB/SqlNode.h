#pragma once

// Statement tree of the portable SQL dialect. Nodes live in the node storage
// of their SqlParseState and are valid only as long as it.

#include <cstdint>

enum SqlNodeKind : uint32_t {
    NODE_SELECT = 0,
    NODE_INSERT = 1,
    NODE_UPDATE = 2,
    NODE_DELETE = 3,
    NODE_ALTER_TABLE = 4,
    NODE_DROP = 5,
    NODE_CREATE_TABLE = 6,
    NODE_TABLE_EXPRESSION = 7,
    NODE_UNION = 8,
    NODE_BEGIN = 9,
    NODE_COMMIT = 10,
    NODE_ROLLBACK = 11,
    NODE_LIST = 14,
    NODE_IDENTIFIER = 15,
    NODE_NUMBER = 16,
    NODE_PARAMETER = 17,
    NODE_STRING = 18,
    NODE_PARENS = 19,
    NODE_VALUES = 20,
    NODE_INSERT_COLUMNS = 21,
    NODE_ALIAS = 22,
    NODE_QUALIFIED = 23,
    NODE_OR = 24,
    NODE_AND = 25,
    NODE_NOT = 26,
    NODE_IS = 27,
    NODE_IS_NOT = 28,
    NODE_COMPARISON = 30,
    NODE_ARITHMETIC = 31,
    NODE_CONCAT = 32,
    NODE_SORT_KEY = 33,
    NODE_ORDER_BY = 34,
    NODE_NULL = 35,
    NODE_ASSIGNMENT = 36,
    NODE_JOIN = 40,
    NODE_COALESCE = 42,
    NODE_IF = 43,
    NODE_CHAR_LENGTH = 44,
    NODE_AGGREGATE = 45,
    NODE_LIMIT = 46,
    NODE_WITH_LIMIT = 47,
    NODE_LIKE = 48,
    NODE_NOT_LIKE = 49,
    NODE_COLUMN_DEF = 50,
    NODE_DATA_TYPE = 51,
    NODE_ADD_COLUMN = 52,
    NODE_RENAME = 54,
    NODE_PRIMARY_KEY = 55,
    NODE_CREATE_INDEX = 56,
    NODE_FOREIGN_KEY = 57,
    NODE_IN = 58,
};

// Join type bits of NODE_JOIN.
enum : int64_t {
    SQL_JOIN_LEFT = 1,
    SQL_JOIN_RIGHT = 2,
    SQL_JOIN_FULL = 4,
    SQL_JOIN_OUTER = 8,
    SQL_JOIN_INNER = 16
};

struct SqlNode;

// One operand: a sub-node (may be null), a text in the node storage, or an
// integer (token code, character code, flag or number). The node kind says which.
union SqlOperand {
    SqlNode* node;
    const char* text;
    int64_t num;
};

struct SqlNode {
    static constexpr int maxOperands = 6;

    uint32_t kind;
    SqlOperand op[maxOperands];

    SqlNode* node(int i) const { return op[i].node; }
    const char* text(int i) const { return op[i].text; }
    int64_t num(int i) const { return op[i].num; }
};
