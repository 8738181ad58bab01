#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Request;

// The paging, sorting, column, filter and search parameters of a table
// listing, checked against the caller's lists. Invalid parameters end the
// constructor with Http::exception 400. A plain value: one thread at a time.
class TableQuery {
public:
    // sortable's first entry is the default sort column; filters map a
    // parameter name to the pattern its non-empty value must match. A pattern
    // that does not compile throws the regular-expression error.
    TableQuery(const Request& request, const std::vector<std::string>& showable,
               const std::vector<std::string>& sortable, const std::map<std::string, const char*>& filters);

    bool show(const std::string& column) const { return _show.count(column) != 0; }
    const std::string& sort() const { return _sort; }
    bool sortDesc() const { return _sortDesc; }
    // Throws std::out_of_range for a name without a filter rule.
    const std::string& filter(const std::string& name) const { return _filters.at(name); }
    unsigned int page() const { return _page; }
    unsigned int count() const { return _count; }
    void count(unsigned int count) { _count = count; }
    const std::string& search() const { return _search; }
    // The search as a LIKE pattern with '\' as escape character; "" without search.
    const char* searchSql() const { return _searchSql.c_str(); }

private:
    std::set<std::string> _show;
    std::string _sort;
    bool _sortDesc = false;
    std::map<std::string, std::string> _filters;
    uint32_t _page = 1;
    uint32_t _count = 0;
    std::string _search;
    std::string _searchSql;
};
