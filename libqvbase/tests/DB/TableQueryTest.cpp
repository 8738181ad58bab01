/*
 * Checks how request parameters become a TableQuery: visible columns, sort order, pattern filters,
 * paging and search. The tests pass a map of parameters to query(), which builds the object
 * against one shared set of columns and patterns, or to refusal(), which turns an Http::exception
 * into a comparable status and message. The last test brings its own pattern table, because a
 * broken pattern has to surface as another kind of error than a bad request.
 */
#include "DB/TableQuery.h"

#include "Http/HttpException.h"
#include "ParamRequest.h"
#include "Util/StringUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

const std::vector<std::string> showable = {"id", "name", "size"};
// The defaults test expects "name" when no sort is given, which is the first entry here but not in
// showable.
const std::vector<std::string> sortable = {"name", "id"};
const std::map<std::string, const char*> filters = {{"uid", "^[0-9]+$"}, {"kind", "ab"}};

// The request lives only until this returns, so the tests read the result after its source is
// gone.
TableQuery query(std::map<std::string, std::string> params) {
    qvtest::ParamRequest r(std::move(params));
    return TableQuery(r, showable, sortable, filters);
}

// The status and message of the exception; status 0 when none was thrown.
std::pair<int, std::string> refusal(std::map<std::string, std::string> params) {
    try {
        query(std::move(params));
    } catch (const Http::exception& e) {
        return {e.status(), e.what()};
    }
    return {0, ""};
}

TEST(TableQuery, NoParametersGiveTheDefaults) {
    TableQuery q = query({});
    EXPECT_FALSE(q.show("id"));
    EXPECT_EQ(q.sort(), "name");
    EXPECT_FALSE(q.sortDesc());
    EXPECT_EQ(q.filter("uid"), "");
    EXPECT_EQ(q.filter("kind"), "");
    // A filter missing from the table throws, while a known one without a parameter gives an empty
    // string.
    EXPECT_THROW(q.filter("nosuch"), std::out_of_range);
    EXPECT_EQ(q.page(), 1u);
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.search(), "");
    EXPECT_STREQ(q.searchSql(), "");
    q.count(25);
    EXPECT_EQ(q.count(), 25u);
}

TEST(TableQuery, ReadsValidParameters) {
    TableQuery q = query({{"show", "id,size"},
                          {"sort", "id,desc"},
                          {"uid", "42"},
                          {"kind", "xaby"},
                          {"page", "3x"},
                          {"count", " 20"},
                          {"search", "a_b%c"}});
    EXPECT_TRUE(q.show("id"));
    EXPECT_TRUE(q.show("size"));
    EXPECT_FALSE(q.show("name"));
    EXPECT_EQ(q.sort(), "id");
    EXPECT_TRUE(q.sortDesc());
    EXPECT_EQ(q.filter("uid"), "42");
    EXPECT_EQ(q.filter("kind"), "xaby");  // no anchors: a match anywhere will do
    // Reading stops at the first non-digit and skips leading blanks: "3x" gives 3 and " 20" gives
    // 20.
    EXPECT_EQ(q.page(), 3u);
    EXPECT_EQ(q.count(), 20u);
    EXPECT_EQ(q.search(), "a_b%c");
    EXPECT_STREQ(q.searchSql(), "%a\\_b\\%c%");
    EXPECT_FALSE(query({{"sort", "name,asc"}}).sortDesc());
}

TEST(TableQuery, SearchPatternEscapesBackslashFirst) {
    // The input 5\% first becomes 5\\% and then 5\\\%, before the outer wildcards are added. In
    // the other order the backslash put before the percent sign would be doubled too, leaving that
    // sign a wildcard.
    EXPECT_STREQ(query({{"search", "5\\%"}}).searchSql(), "%5\\\\\\%%");
    EXPECT_STREQ(query({{"search", "plain"}}).searchSql(), "%plain%");
}

TEST(TableQuery, PageZeroOrUnreadableIsOne) {
    for (const char* page : {"0", "abc", "", "4294967296"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(query({{"page", page}}).page(), 1u);
    }
    EXPECT_EQ(query({{"count", "0"}}).count(), 0u);
}

TEST(TableQuery, InvalidParametersAreRefusedWith400) {
    // An empty item counts as an unknown one, so "id,,name" and "name," are refused, and matching
    // is case-sensitive.
    struct Case {
        std::map<std::string, std::string> params;
        std::string message;
    } cases[] = {
        {{{"show", "id,,name"}}, "Unrecognized show flag: "},
        {{{"show", "ID"}}, "Unrecognized show flag: ID"},
        {{{"sort", "name,DESC"}}, "Unrecognized sort direction: DESC"},
        {{{"sort", "name,"}}, "Unrecognized sort direction: "},
        {{{"sort", "nosuch,desc"}}, "Unrecognized sort value: nosuch,desc"},
        {{{"uid", "4a"}}, "Invalid filter value for uid"},
        {{{"kind", "xyz"}}, "Invalid filter value for kind"},
        // The first invalid parameter in reading order is the one reported.
        {{{"show", "bad"}, {"sort", "bad"}}, "Unrecognized show flag: bad"},
    };
    for (const Case& c : cases) {
        auto [status, message] = refusal(c.params);
        EXPECT_EQ(status, 400) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

TEST(TableQuery, BrokenFilterPatternPassesTheRegExError) {
    qvtest::ParamRequest r(std::map<std::string, std::string>{{"f", "x"}});
    std::map<std::string, const char*> broken = {{"f", "(unclosed"}};
    // EXPECT_THROW also accepts derived classes, so the second attempt catches Http::exception
    // first to rule that type out.
    EXPECT_THROW(TableQuery(r, showable, sortable, broken), std::runtime_error);
    try {
        TableQuery(r, showable, sortable, broken);
    } catch (const Http::exception&) {
        ADD_FAILURE() << "a pattern error is not a request error";
    } catch (const std::runtime_error&) {
    }
}

}  // namespace
