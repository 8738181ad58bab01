#include "LocalSubmit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const HEADER =
    "# Written by qvpolicyd: the logins at their sending limit, whose sendmail\n"
    "# postfix refuses. Do not edit.\n";

}  // namespace

// The table postfix reads as "!texthash:": who sendmail refuses.
TEST(LocalSubmit, TableNamesOnlyLoginsAtTheirLimit) {
    const std::vector<std::pair<std::string, uid_t>> accounts = {
        {"root", 0},     {"daemon", 1},  {"www-data", 33}, {"cust", 2001},
        {"other", 2002}, {"Root", 2003}, {"nobody", 65534}};
    const std::pair<uid_t, uid_t> ordinary{1000, 60000};
    struct Case {
        std::set<std::string> atLimit;
        std::set<std::string> logins;
        std::string lines;
    } cases[] = {
        {{}, {"cust"}, ""},
        // Folded, as postfix asks; a row without an account still listed.
        {{"cust", "Gone"}, {"cust", "Gone", "other"}, "cust at-limit\ngone at-limit\n"},
        // "*" at its limit: every customer without a row of her own, never
        // root or a system account; "Root" folds like root and is left to
        // the milter.
        {{"*"}, {"other"}, "cust at-limit\n"},
        {{"*", "other"}, {"other"}, "cust at-limit\nother at-limit\n"},
        // A row "ROOT" (no such account) would refuse root.
        {{"ROOT", "Root"}, {"ROOT", "Root"}, ""},
        // Names a texthash key cannot hold.
        {{"a b", "#x", "tab\t"}, {"a b", "#x", "tab\t"}, ""},
        // A line break would add a key of the row's choosing.
        {{"x\nroot", "x\rroot"}, {"x\nroot", "x\rroot"}, ""},
        // postfix folds a UTF-8 key fully: the Kelvin sign K is "k", and
        // "\u212Aust" would refuse "kust"; "\u017Fkiss" (long s) "skiss".
        {{"\xe2\x84\xaaust", "\xc5\xbfkiss", "cust"}, {"\xe2\x84\xaaust", "\xc5\xbfkiss"}, "cust at-limit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(LocalSubmit::atLimitText(c.atLimit, c.logins, accounts, ordinary), HEADER + c.lines);
    }
    // A customer's entry named like the system's account: not by name.
    EXPECT_EQ(LocalSubmit::atLimitText({"*"}, {}, {{"daemon", 1}, {"daemon", 2001}}, ordinary), HEADER);
}

TEST(LocalSubmit, KeyOfLoginFollowsOwnRowThenWildcard) {
    LocalSubmit::State state;
    state.logins = {"cust"};
    EXPECT_EQ(LocalSubmit::keyOf(state, "cust", false), "cust");
    EXPECT_EQ(LocalSubmit::keyOf(state, "other", false), "");
    state.wildcard = true;
    EXPECT_EQ(LocalSubmit::keyOf(state, "other", false), "*");
    // Root and the system accounts are never held by "*".
    EXPECT_EQ(LocalSubmit::keyOf(state, "root", true), "");
    EXPECT_FALSE(LocalSubmit::limited(state, "root", true));
}

TEST(LocalSubmit, RootAndSystemAccountsAreOutsideTheOrdinaryRange) {
    const std::pair<uid_t, uid_t> ordinary{1000, 60000};
    for (auto [uid, system] : std::vector<std::pair<uid_t, bool>>{
             {0, true}, {999, true}, {1000, false}, {60000, false}, {60001, true}, {65534, true}}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(LocalSubmit::systemUid(uid, ordinary), system);
    }
    EXPECT_TRUE(LocalSubmit::systemAccount("root"));
    EXPECT_FALSE(LocalSubmit::systemAccount("no-such-login-here"));
    EXPECT_FALSE(LocalSubmit::systemAccount("root@example.test"));
}
