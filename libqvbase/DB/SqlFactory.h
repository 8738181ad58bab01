#pragma once

#include "Util/Date.h"
#include "Util/Json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace DB {
class Connection;
class Statement;
}  // namespace DB

// The column values of one table row, kept as texts in column-name order, and
// the portable SELECT, INSERT and UPDATE statements built from them with every
// value bound. A value type: one thread at a time. The statements bind
// pointers to the factory's own texts, so the factory stays alive and
// unchanged until they have been executed.
class SqlFactory {
public:
    // One rule of json2sql: the member key, and the column it is stored
    // under (null: the member must only be present). A null key ends a list.
    struct JSONrules {
        const char* key;
        const char* column;
    };
    using Value = std::variant<std::string, const char*, int, unsigned int, unsigned long, Date, float>;

    SqlFactory() = default;

    uint64_t size() const { return _columns.size(); }
    // The column's text; null both for a missing column and for NULL.
    const char* find(const char* name) const;
    const char* get(const char* name) const { return find(name); }
    int remove(const char* name);
    // An empty text becomes NULL; anything else stays.
    void setNullIfEmpty(const char* name);

    // Each stores the rendered value under the column (replacing an old
    // value) and returns 0. A null text or an empty Date stores NULL.
    int add(const char* name, const std::string& value);
    int add(const char* name, const char* value);
    int add(const char* name, long value);
    int add(const char* name, unsigned int value);
    int add(const char* name, int value);
    int add(const char* name, float value);
    int add(const char* name, unsigned long value);
    int add(const char* name, Date& value);
    int set(const char* name, const std::string& value) { return add(name, value); }
    int set(const char* name, const char* value) { return add(name, value); }
    int set(const char* name, unsigned int value) { return add(name, value); }
    int set(const char* name, int value) { return add(name, value); }
    int set(const char* name, float value) { return add(name, value); }
    int set(const char* name, unsigned long value) { return add(name, value); }
    void set(const std::map<std::string, Value>& values);

    // New statements for the caller; DB::DBException on failure.
    std::unique_ptr<DB::Statement> getSelectStmt(DB::Connection& conn, const char* table,
                                                 const char* columns);
    std::unique_ptr<DB::Statement> getInsertStmt(DB::Connection& conn, const char* table);
    // Placeholders in `where` are numbered after the columns and bound by the
    // caller; limit 0 is no limit.
    std::unique_ptr<DB::Statement> getUpdateStmt(DB::Connection& conn, const char* table, const char* where,
                                                 unsigned int limit);

    // Stores the members the rules name; false (and *error = the rule's key)
    // at the first member that is missing or null. Missing members are added
    // to json as null. Other member types than integers and strings throw
    // the JSON library's type error.
    static bool json2sql(json* json, SqlFactory* factory, const JSONrules* rules, const char** error);

private:
    // Prepares text and binds the given columns' values in column order.
    std::unique_ptr<DB::Statement> build(DB::Connection& conn, const std::string& text, bool valuesOnly);

    std::map<std::string, std::optional<std::string>> _columns;
};
