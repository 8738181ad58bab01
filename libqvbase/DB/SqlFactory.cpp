/*
 * Collects column values as texts in a map sorted by name and builds statements from them. The add
 * overloads render a value to text, or to an empty optional for NULL. Each statement method walks
 * the map to write names and numbered placeholders, and build walks it again to bind the values.
 * Both walks must visit the same columns in the same order, or values land in the wrong columns.
 * Table names, column names and the where text enter the SQL as given; only values are bound.
 */
#include "DB/SqlFactory.h"

#include "DB/Connection.h"
#include "DB/Statement.h"

#include <cstdio>
#include <memory>

namespace {

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char buf[64];
    // Output is cut at 63 characters, which is ample for the integers and short SQL pieces
    // formatted here.
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

const char* SqlFactory::find(const char* name) const {
    auto it = _columns.find(name);
    // The pointer leads into the map entry and ends with it, or when the column gets a new value.
    return it == _columns.end() || !it->second ? nullptr : it->second->c_str();
}

int SqlFactory::remove(const char* name) {
    _columns.erase(name);
    return 0;
}

void SqlFactory::setNullIfEmpty(const char* name) {
    auto it = _columns.find(name);
    if (it != _columns.end() && it->second && it->second->empty()) it->second.reset();
}

int SqlFactory::add(const char* name, const std::string& value) {
    _columns[name] = value;
    return 0;
}

int SqlFactory::add(const char* name, const char* value) {
    if (value)
        _columns[name] = std::string(value);
    else
        _columns[name].reset();
    return 0;
}

int SqlFactory::add(const char* name, long value) {
    return add(name, format("%li", value));
}
int SqlFactory::add(const char* name, unsigned int value) {
    return add(name, format("%u", value));
}
int SqlFactory::add(const char* name, int value) {
    return add(name, format("%i", value));
}
int SqlFactory::add(const char* name, unsigned long value) {
    return add(name, format("%lu", value));
}

int SqlFactory::add(const char* name, float value) {
    // Fixed notation may run past 20 characters for large magnitudes; keep it whole.
    char buf[64];
    // Six decimals are written, so 1.5 becomes "1.500000". The largest float has 39 digits before
    // the point, which still fits the buffer.
    snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
    return add(name, std::string(buf));
}

int SqlFactory::add(const char* name, Date& value) {
    if (value.empty()) return add(name, static_cast<const char*>(nullptr));
    return add(name, value.format(Date::FMT_SQL));
}

void SqlFactory::set(const std::map<std::string, Value>& values) {
    for (const auto& [name, v] : values) {
        const char* n = name.c_str();
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Date>) {
                    // The visited value is const, while add takes a Date by non-const reference.
                    Date copy = x;
                    add(n, copy);
                } else {
                    set(n, x);
                }
            },
            v);
    }
}

std::unique_ptr<DB::Statement> SqlFactory::build(DB::Connection& conn, const std::string& text,
                                                 bool valuesOnly) {
    std::unique_ptr<DB::Statement> stmt = conn.prepare(text.c_str());
    // INSERT and UPDATE give a NULL column a placeholder, SELECT does not. Binding one there would
    // shift every later value by one.
    for (const auto& [name, value] : _columns) {
        if (value)
            stmt->bindString(value->c_str());
        else if (!valuesOnly)
            stmt->bindString(nullptr);
    }
    return stmt;
}

std::unique_ptr<DB::Statement> SqlFactory::getSelectStmt(DB::Connection& conn, const char* table,
                                                         const char* columns) {
    // WHERE is written unconditionally, so at least one column must be set.
    std::string text = std::string("SELECT ") + columns + " FROM " + table + " WHERE ";
    unsigned int n = 0;
    bool first = true;
    for (const auto& [name, value] : _columns) {
        if (!first) text += " AND ";
        first = false;
        text += name;
        // In SQL a comparison with NULL is never true, so NULL needs its own test and uses up no
        // number. Columns a="5", b=NULL, c="x" give "a=:1 AND b IS NULL AND c=:2".
        text += value ? format("=:%u", ++n) : std::string(" IS NULL");
    }
    return build(conn, text, true);
}

std::unique_ptr<DB::Statement> SqlFactory::getInsertStmt(DB::Connection& conn, const char* table) {
    std::string names, marks;
    unsigned int n = 0;
    for (const auto& entry : _columns) {
        // Every column takes a placeholder here, NULL or not, so n also tells whether a separator
        // is due.
        if (n) {
            names += ", ";
            marks += ", ";
        }
        names += entry.first;
        marks += format(":%u", ++n);
    }
    return build(conn, std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")",
                 false);
}

// With two columns set, the SET part uses :1 and :2, so the first placeholder in where must be :3.
std::unique_ptr<DB::Statement> SqlFactory::getUpdateStmt(DB::Connection& conn, const char* table,
                                                         const char* where, unsigned int limit) {
    std::string text = std::string("UPDATE ") + table + " SET ";
    unsigned int n = 0;
    for (const auto& entry : _columns) {
        if (n) text += ", ";
        text += entry.first + format("=:%u", ++n);
    }
    text += std::string(" WHERE ") + where;
    if (limit) text += format(" LIMIT %u", limit);
    return build(conn, text, false);
}

bool SqlFactory::json2sql(json* j, SqlFactory* factory, const JSONrules* rules, const char** error) {
    for (; rules->key; ++rules) {
        // The index operator creates a missing member as null, so one test covers both cases.
        // Columns stored by earlier rules stay in the factory when a later rule fails.
        json& member = (*j)[rules->key];
        if (member.is_null()) {
            if (error) *error = rules->key;
            return false;
        }
        if (!rules->column) continue;
        // Integers outside the 32-bit (signed) or 63-bit (unsigned) range keep their exact value.
        if (member.is_number_unsigned()) {
            uint64_t v = member.get<uint64_t>();
            if (v <= uint64_t(INT64_MAX))
                factory->add(rules->column, static_cast<long>(v));
            else
                factory->add(rules->column, static_cast<unsigned long>(v));
        } else if (member.is_number_integer()) {
            int64_t v = member.get<int64_t>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                factory->add(rules->column, static_cast<int>(v));
            else
                factory->add(rules->column, static_cast<long>(v));
        } else
            factory->add(rules->column, member.get<std::string>());
    }
    return true;
}
