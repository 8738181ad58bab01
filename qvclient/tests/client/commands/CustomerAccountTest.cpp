/*
 * Checks which account names and uids count as a customer's. A name must first pass as a single
 * path component; its uid is then held against a range read from a login.defs file. The verdict
 * comes back as a kind or as refusal text, where an empty string means no objection. The judge and
 * refusal tests look names up among the accounts of the host that runs them.
 */
#include "client/commands/CustomerAccount.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CustomerAccount, NamesMustBeOnePlainPathComponent) {
    for (const char* name : {"u1", "web-1", "a.b", "x_y", "Root", "caf\xc3\xa9", "ftp@example.test"})
        EXPECT_TRUE(CustomerAccount::validName(name)) << name;
    // The explicit length 4 keeps the NUL and the x after it; built from the bare literal, the
    // string would end at "u1", a valid name.
    const std::string invalid[] = {"",      ".",     "..",      "-r",   "--help", "a/b",
                                   "/",     " u1",   "u 1",     "u\t1", "u1\n",   std::string("u1\0x", 4),
                                   "u\x7f", "$(id)", "hc9a;id", "a|b",  "a'b",    "a\"b",
                                   "a*b",   "`id`",  "a&b",     "a>b",  "a\\b",   "~u1"};
    for (const std::string& name : invalid) EXPECT_FALSE(CustomerAccount::validName(name)) << name;
}

// The range as useradd reads it: comments and unknown keys skipped, values
// in any base, a value that is no number leaving its default.
TEST(CustomerAccount, RangeComesFromLoginDefs) {
    qvtest::TempDir dir;
    const std::string defs =
        dir.write("login.defs", "# UID_MIN 5\nUID_MIN\t\t 2000\nGID_MIN 7\nUID_MAX 0x10000\n");
    const auto range = CustomerAccount::hostRange(defs);
    EXPECT_EQ(range.min, 2000u);
    EXPECT_EQ(range.max, 65536u);
    // A negative number is turned down like a word, so both bounds keep their defaults, 1000 and
    // 60000.
    const auto bad = CustomerAccount::hostRange(dir.write("bad.defs", "UID_MIN -1\nUID_MAX many\n"));
    EXPECT_EQ(bad.min, 1000u);
    EXPECT_EQ(bad.max, 60000u);
    const auto none = CustomerAccount::hostRange(dir.file("missing"));
    EXPECT_EQ(none.min, 1000u);
    EXPECT_EQ(none.max, 60000u);
    // Uid 0 stays outside even when the range itself starts at 0.
    EXPECT_FALSE(CustomerAccount::inRange(0, CustomerAccount::Range{0, 100}));
    EXPECT_FALSE(CustomerAccount::inRange(1999, range));
    EXPECT_TRUE(CustomerAccount::inRange(2000, range));
    EXPECT_FALSE(CustomerAccount::inRange(65537, range));
}

TEST(CustomerAccount, SystemAccountsAreRefusedAndUnknownNamesAreUnknown) {
    for (const char* name : {"root", "daemon", "nobody", "bin"})
        EXPECT_EQ(CustomerAccount::judge(name), CustomerAccount::Kind::Refused) << name;
    EXPECT_EQ(CustomerAccount::judge("no-such-account-qv"), CustomerAccount::Kind::Unknown);
    // A malformed name is Refused, not Unknown, although no such account need exist.
    EXPECT_EQ(CustomerAccount::judge("-r"), CustomerAccount::Kind::Refused);
}

// The refusal says why, so the panel can tell a typing error from an account
// outside the customer range.
TEST(CustomerAccount, RefusalSaysWhy) {
    EXPECT_EQ(CustomerAccount::refusal("root"), "'root' is not a customer account: uid 0");
    // rfind from position 0 returns 0 only for a matching prefix, which leaves the text after the
    // parenthesis unchecked.
    EXPECT_EQ(CustomerAccount::refusal("daemon").rfind("'daemon' is not a customer account: uid 1 is outside "
                                                       "UID_MIN-UID_MAX (",
                                                       0),
              0u);
    EXPECT_EQ(CustomerAccount::refusal("no-such-account-qv"),
              "'no-such-account-qv' is not a customer account: no such account");
    // With false, a missing account is no ground for refusal.
    EXPECT_EQ(CustomerAccount::refusal("no-such-account-qv", false), "");
    EXPECT_EQ(CustomerAccount::refusal("a\nb"),
              "'a\\x0ab' is not a customer account: not one plain path component");
    // The same false does not excuse a malformed name.
    EXPECT_EQ(CustomerAccount::reason("$(id)", false), "not one plain path component");
}
