/*
 * Checks the text-building half of the database commands: strings and flags go in, SQL text,
 * patterns or exceptions come out, so no database server is needed. A version text is first turned
 * into a Flavour, and the statement builders then pick their SQL syntax from that Flavour alone.
 * The other tests cover what goes into such statements: escaped grant patterns, quoted and checked
 * database names, and host patterns made from networks. Most tests are tables, so a new rule is
 * usually one more row.
 */
#include "client/commands/DatabaseHandler.h"
#include "client/commands/MySQLNetwork.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Flavour = DatabaseHandler::Flavour;

// Sets the flags directly, so the statement tests do not depend on how applyVersion reads a
// version.
Flavour flavour(bool mariadb, bool alterUser, const char* plugin = "mysql_native_password") {
    Flavour f;
    f.isMariaDB = mariadb;
    f.alterUserSupported = alterUser;
    f.authPlugin = plugin;
    return f;
}

// ALTER USER counts as supported from 10.2.0 for MariaDB and from 5.7.6 otherwise, compared part
// by part: 5.8.0 passes because 8 beats 7, although its last part is below 6. "10.6-MariaDB" is
// recognised as MariaDB, but with only two number parts it does not get the second flag.
// "10.6.12-Maria" is not MariaDB and so is measured against 5.7.6.
TEST(DatabaseStatementsTest, VersionTextsSetTheFlavourFlags) {
    struct Case {
        const char* version;
        bool mariadb;
        bool alterUser;
    } cases[] = {
        {"10.6.12-MariaDB-log", true, true},
        {"10.2.0-MariaDB", true, true},
        {"10.1.48-MariaDB", true, false},
        {"11.0.1-mariadb", true, true},
        {"8.0.36", false, true},
        {"5.7.6-log", false, true},
        {"5.7.5", false, false},
        {"5.8.0", false, true},
        // Only the text right after the first hyphen counts.
        {"5.5.5-10.6.12-MariaDB", false, false},
        {"10.6-MariaDB", true, false},
        {"MariaDB", false, false},
        {"", false, false},
        {"10.6.12-Maria", false, true},
    };
    for (const Case& c : cases) {
        // A new Flavour for each row keeps flags set by one version from showing up in the next.
        Flavour f;
        DatabaseHandler::applyVersion(c.version, f);
        EXPECT_EQ(f.isMariaDB, c.mariadb) << c.version;
        EXPECT_EQ(f.alterUserSupported, c.alterUser) << c.version;
    }
}

// Without ALTER USER support the statement is SET PASSWORD, where a plain password is wrapped in
// PASSWORD() and a hash stands bare. With it, a hash follows AS on MySQL but USING on MariaDB, and
// a plain MariaDB password names no plugin.
TEST(DatabaseStatementsTest, PasswordStatementFollowsTheFlavour) {
    struct Case {
        Flavour f;
        bool hashed;
        const char* text;
    } cases[] = {
        {flavour(false, false), false, "SET PASSWORD FOR 'u'@'h' = PASSWORD('pw')"},
        {flavour(true, false), true, "SET PASSWORD FOR 'u'@'h' = 'pw'"},
        {flavour(false, true), false, "ALTER USER 'u'@'h' IDENTIFIED WITH mysql_native_password BY 'pw'"},
        {flavour(false, true, "caching_sha2_password"), true,
         "ALTER USER 'u'@'h' IDENTIFIED WITH caching_sha2_password AS 'pw'"},
        {flavour(true, true), false, "ALTER USER 'u'@'h' IDENTIFIED BY 'pw'"},
        {flavour(true, true), true, "ALTER USER 'u'@'h' IDENTIFIED WITH mysql_native_password USING 'pw'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DatabaseHandler::passwordStatement(c.f, "u", "h", "pw", c.hashed), c.text);
}

// Unlike the password statement, CREATE USER has the same form in the rows without ALTER USER
// support; only the MariaDB flag and the hash choose the wording. REQUIRE SSL comes last.
TEST(DatabaseStatementsTest, CreateUserStatementFollowsTheFlavour) {
    struct Case {
        Flavour f;
        bool hashed;
        bool ssl;
        const char* text;
    } cases[] = {
        {flavour(false, false), false, false,
         "CREATE USER 'u'@'h' IDENTIFIED WITH mysql_native_password BY 'pw'"},
        {flavour(false, true, "caching_sha2_password"), true, true,
         "CREATE USER 'u'@'h' IDENTIFIED WITH caching_sha2_password AS 'pw' REQUIRE SSL"},
        {flavour(true, false), false, true, "CREATE USER 'u'@'h' IDENTIFIED BY 'pw' REQUIRE SSL"},
        {flavour(true, true), true, false,
         "CREATE USER 'u'@'h' IDENTIFIED WITH mysql_native_password USING 'pw'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DatabaseHandler::createUserStatement(c.f, "u", "h", "pw", c.hashed, c.ssl), c.text);
}

TEST(DatabaseStatementsTest, EscapingAndNames) {
    EXPECT_EQ(DatabaseHandler::escapePattern("my_db%"), "my\\_db\\%");
    EXPECT_EQ(DatabaseHandler::escapePattern("a\\b"), "a\\\\b");
    EXPECT_EQ(DatabaseHandler::quoteName("a`b"), "`a``b`");

    for (const char* good : {"my_db", "a-b", "x%y", "o'db"})
        EXPECT_NO_THROW(DatabaseHandler::checkDatabaseName(good));
    // One character over the limit of 64.
    std::string tooLong(65, 'a');
    // The explicit length 3 keeps the NUL inside the name; built from the bare literal it would
    // end after "a" and be a valid name. "MySQL" shows that system schemas are matched regardless
    // of case.
    for (const std::string& bad :
         {std::string(), tooLong, std::string("a`b"), std::string("a\nb"), std::string("a\0b", 3),
          std::string("mysql"), std::string("MySQL"), std::string("information_schema"),
          std::string("performance_schema"), std::string("sys")})
        EXPECT_THROW(DatabaseHandler::checkDatabaseName(bad), std::runtime_error) << bad;
    EXPECT_NO_THROW(DatabaseHandler::checkDatabaseName(std::string(64, 'a')));
    // Characters, not bytes: 22 CJK characters are 66 bytes.
    std::string cjk;
    for (int i = 0; i < 22; ++i) cjk += "\xe4\xb8\xad";
    EXPECT_NO_THROW(DatabaseHandler::checkDatabaseName(cjk));
    // Carries on from 22 to exactly 64 characters, 192 bytes, so that one more character must
    // fail.
    for (int i = 22; i < 64; ++i) cjk += "\xe4\xb8\xad";
    EXPECT_NO_THROW(DatabaseHandler::checkDatabaseName(cjk));
    EXPECT_THROW(DatabaseHandler::checkDatabaseName(cjk + "\xe4\xb8\xad"), std::runtime_error);
}

// A gbk character may end in the byte of "_": only characters of their own
// are escaped, and the stored pattern (UTF-8) is read back the same way.
TEST(DatabaseStatementsTest, GrantPatternsByCharacter) {
    // The element "\xad_" is one character and stays whole, while the "_" after it is an element
    // of its own and gets the backslash.
    EXPECT_EQ(DatabaseHandler::escapePattern(std::vector<std::string>{"s", "\xe4\xb8", "\xad_", "_", "1"}),
              "s\xe4\xb8\xad_\\_1");
    // Starts as true so that the check below proves the call clears it when each wildcard is
    // escaped.
    bool wildcard = true;
    EXPECT_EQ(DatabaseHandler::unescapeGrant("my\\_db\\%\\\\\\'x", wildcard), "my_db%\\'x");
    EXPECT_FALSE(wildcard);
    // An unescaped "_" sets the flag, and the text comes back unchanged.
    EXPECT_EQ(DatabaseHandler::unescapeGrant("shop\xe4\xb8\xad_1", wildcard), "shop\xe4\xb8\xad_1");
    EXPECT_TRUE(wildcard);
    EXPECT_EQ(DatabaseHandler::unescapeGrant("a%", wildcard), "a%");
    EXPECT_TRUE(wildcard);
}

TEST(DatabaseStatementsTest, HostPatterns) {
    struct Case {
        const char* network;
        const char* pattern;
    } cases[] = {
        {"192.168.10.7/24", "192.168.10.0/255.255.255.0"},
        {"10.0.0.0/8", "10.0.0.0/255.0.0.0"},
        {"172.16.5.1/16", "172.16.0.0/255.255.0.0"},
        {"10.1.0.0/20", "10.1.0.0"},
        {"10.1.2.3", "10.1.2.3"},
        {"0.0.0.0/0", "0.0.0.0"},
        {"2001:db8::/32", "2001:db8::%"},
        {"2001::1:2:3:0/112", "2001::1:2:3:%"},
        {"::/0", "::%"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8:0:10::/64", "2001:db8:0:10::%"},
    };
    for (const Case& c : cases) EXPECT_EQ(MySQLNetwork(c.network).hostPattern(), c.pattern) << c.network;
    // Only addresses and networks parse: host names and a lone "%" are refused, as is a prefix
    // longer than the 32 bits of an IPv4 address.
    for (const char* bad : {"localhost", "%", "10.0.0.0/33", "example.org"})
        EXPECT_THROW(MySQLNetwork{std::string(bad)}, std::runtime_error) << bad;
}

}  // namespace
