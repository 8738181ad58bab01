#include "LocalSubmit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const char* const HEADER =
    "# Written by qvpolicyd whenever limits change: the logins that may submit\n"
    "# mail without asking its lookup socket. Do not edit.\n";

}  // namespace

// The table postfix reads before the lookup socket: who passes unasked.
TEST(LocalSubmit, TableLetsOnlyLoginsWithoutLimitsPassUnasked) {
    const std::vector<std::pair<std::string, uid_t>> accounts = {
        {"root", 0}, {"daemon", 1}, {"www-data", 33}, {"cust", 2001}, {"nobody", 65534}, {"tool.x", 998}};
    const std::pair<uid_t, uid_t> ordinary{1000, 60000};
    struct Case {
        std::vector<std::string> keys;
        std::string rule;
    } cases[] = {
        // No limits at all: everyone.
        {{}, "/^/ OK\n"},
        // Addresses are SMTP logins, never local ones.
        {{"alice@example.test", "*@example.test"}, "/^/ OK\n"},
        // Everyone but the logins with rows; a dot is no wildcard.
        {{"cust", "a.b", "x$"}, "!/^(a[.]b|cust|x[$])$/ OK\n"},
        // "*" holds the customers: only root's and the system accounts'
        // logins pass, those with rows of their own excepted.
        {{"*", "daemon"}, "/^(root|www-data|nobody|tool[.]x)$/ OK\n"},
        // A login that cannot be written as plain text must not pass
        // unasked: then only the system's accounts do.
        {{"we|ird"}, "/^(root|daemon|www-data|nobody|tool[.]x)$/ OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(LocalSubmit::mapText(c.keys, accounts, ordinary), HEADER + c.rule);
    }
    // postfix folds the login before it asks: the rules match regardless
    // of case, so "Cust" with a row never passes as "cust", and a system
    // account named as a customer folds ("Root" beside "root", or the row
    // "CUST" of a customer "cust") asks the socket, which knows her uid.
    EXPECT_EQ(LocalSubmit::mapText({"Cust"}, accounts, ordinary), HEADER + std::string("!/^(Cust)$/ OK\n"));
    EXPECT_EQ(LocalSubmit::mapText({"*", "DAEMON"}, {{"root", 0}, {"Root", 2001}, {"daemon", 1}, {"bin", 2}},
                                   ordinary),
              HEADER + std::string("/^(bin)$/ OK\n"));
    // Nobody to list: no rule, every login asks.
    EXPECT_EQ(LocalSubmit::mapText({"*", "root"}, {{"root", 0}, {"cust", 2001}}, ordinary), HEADER);
}

// postfix's matcher slows down steeply with the length of an alternation:
// a few names to a pattern, negated ones nested so that only a login
// outside every group passes.
TEST(LocalSubmit, ManyNamesAreSplitIntoSmallPatterns) {
    const std::pair<uid_t, uid_t> ordinary{1000, 60000};
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, uid_t>> accounts;
    std::string group[3];
    for (int i = 0; i < 45; ++i) {
        const std::string name = "n" + std::to_string(100 + i);
        keys.push_back(name);
        accounts.emplace_back(name, uid_t(100 + i));
        group[i / 20] += (i % 20 ? "|" : "") + name;
    }
    EXPECT_EQ(LocalSubmit::mapText(keys, {}, ordinary),
              HEADER + ("if !/^(" + group[0] + ")$/\nif !/^(" + group[1] + ")$/\n!/^(" + group[2] +
                        ")$/ OK\nendif\nendif\n"));
    EXPECT_EQ(LocalSubmit::mapText({"*"}, accounts, ordinary),
              HEADER + ("/^(" + group[0] + ")$/ OK\n/^(" + group[1] + ")$/ OK\n/^(" + group[2] + ")$/ OK\n"));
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
