/*
 * Turns a request's query parameters into the checked settings of a table listing. The constructor
 * does all the work in one pass: columns to show, sort, filters, paging, then search, and the
 * first bad value throws, so no half-checked object exists. An absent parameter and an empty one
 * are treated alike.
 */
#include "DB/TableQuery.h"

#include "Http/HttpException.h"
#include "Socket/Request.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <cstdlib>

namespace {

const std::string& param(const Request& request, const std::string& name) {
    // Callers receive a reference, so the empty result needs an object that outlives the call.
    static const std::string none;
    return request.hasParam(name) ? request[name] : none;
}

// strtoul's reading (white space, sign, digits up to the first other
// character), cut to 32 bits as the listing keeps them.
uint32_t number(const std::string& text) {
    // "12abc" gives 12 and "abc" gives 0; with a 64-bit unsigned long, "4294967297" is cut to 1.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

TableQuery::TableQuery(const Request& request, const std::vector<std::string>& showable,
                       const std::vector<std::string>& sortable,
                       const std::map<std::string, const char*>& filters) {
    const std::string& show = param(request, "show");
    if (!show.empty()) {
        size_t start = 0;
        for (;;) {
            size_t comma = show.find(',', start);
            // For "a,b" the first round takes "a" and moves start to 2; the second finds no comma,
            // takes "b" and ends. "a," yields an empty last piece, which is refused unless
            // showable lists it.
            std::string piece =
                show.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!listed(showable, piece))
                throw Http::exception(Http::BAD_REQUEST, "Unrecognized show flag: " + piece);
            _show.insert(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }

    const std::string& sort = param(request, "sort");
    if (sort.empty()) {
        if (!sortable.empty()) _sort = sortable.front();
    } else {
        size_t comma = sort.find(',');
        // Without a comma the count is npos and the whole text is the column; "name,desc" gives
        // "name".
        std::string column = sort.substr(0, comma);
        if (!listed(sortable, column))
            throw Http::exception(Http::BAD_REQUEST, "Unrecognized sort value: " + sort);
        _sort = column;
        if (comma != std::string::npos) {
            std::string direction = sort.substr(comma + 1);
            if (direction == "desc")
                _sortDesc = true;
            else if (direction != "asc")
                throw Http::exception(Http::BAD_REQUEST, "Unrecognized sort direction: " + direction);
        }
    }

    for (const auto& [name, pattern] : filters) {
        const std::string& value = param(request, name);
        if (!value.empty() && !RegEx(pattern, 0).match(value, 0))
            throw Http::exception(Http::BAD_REQUEST, "Invalid filter value for " + name);
        // Stored even when empty, so filter() throws just for names that have no rule.
        _filters[name] = value;
    }

    const std::string& page = param(request, "page");
    if (!page.empty()) _page = number(page);
    // Covers "0" and text without digits; pages count from 1.
    if (_page == 0) _page = 1;
    const std::string& count = param(request, "count");
    if (!count.empty()) _count = number(count);

    _search = param(request, "search");
    if (!_search.empty()) {
        // Escape LIKE's wildcards and the escape character itself, then match anywhere.
        std::string pattern = _search;
        // The backslash goes first, or those added for _ and % would be doubled. "50%" becomes
        // "50\%" and ends as "%50\%%".
        StringUtil::replaceAll("\\", "\\\\", pattern);
        StringUtil::replaceAll("_", "\\_", pattern);
        StringUtil::replaceAll("%", "\\%", pattern);
        _searchSql = "%" + pattern + "%";
    }
}
