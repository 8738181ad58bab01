// The customer-database commands against a private MariaDB server, checked
// with the server's own client.

#include "DB/Driver.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "DatabaseTestSupport.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Util/WatcherPtr.h"
#include "client/CommandOwner.h"

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using DatabaseHandlerPeerTest = dbtest::DatabaseHandlerFixture;
using dbtest::Sent;

TEST_F(DatabaseHandlerPeerTest, ConnectReportsTheFlavourAndRefusesOtherTypes) {
    Sent reply = connect({{"stats", 2}});
    EXPECT_EQ(reply.cmd, "QV.db.connect.status");
    EXPECT_EQ(reply.task, 77u);
    EXPECT_EQ(reply.data["status"], true) << reply.data.dump();
    EXPECT_EQ(reply.data["server"], "s1");
    EXPECT_EQ(reply.data["config"]["name"], "MariaDB");
    EXPECT_TRUE(reply.data["config"].contains("have_ssl"));
    ASSERT_NE(DatabaseHandler::lookup("s1"), nullptr);
    EXPECT_TRUE(DatabaseHandler::lookup("s1")->flavour.isMariaDB);
    EXPECT_TRUE(DatabaseHandler::lookup("s1")->flavour.alterUserSupported);
    // The timer is made on the loop thread.
    ASSERT_TRUE(qvtest::runUntil(loop, [] { return bool(DatabaseHandler::lookup("s1")->statsTimer); }));

    Sent other = connect({{"type", "pgsql"}}, "s2");
    EXPECT_EQ(other.data,
              (json{{"server", "s2"}, {"status", false}, {"msg", "Database type not supported!"}}));
    EXPECT_NE(log.text().find("Database type 'pgsql' not supported right now!"), std::string::npos);
    EXPECT_EQ(DatabaseHandler::lookup("s2"), nullptr);

    Sent refused = connect({{"login", "nobody"}, {"passwd", "wrong"}}, "s3");
    EXPECT_EQ(refused.data["status"], false);
    EXPECT_FALSE(refused.data["msg"].get<std::string>().empty());

    QvcpRequest request(nullptr);
    request.setCmd("QV.db.connect");
    json noServer{{"login", "root"}};
    EXPECT_THROW(DatabaseHandler::connectDb(request, noServer, loop), json::exception);
}

TEST_F(DatabaseHandlerPeerTest, AddCreatesTheAccountsAndDeleteRemovesThem) {
    ASSERT_EQ(connect().data["status"], true);
    json reply = add("my_db", "u1", {{"connectfrom", {"10.0.0.0/8", "192.168.10.7/24"}}, {"external", 2}});
    EXPECT_EQ(reply, (json{{"status", true}, {"server", "s1"}, {"type", "mysql"}, {"name", "my_db"}}));
    EXPECT_EQ(hostsOf("u1"), "%\tANY\n10.0.0.0/255.0.0.0\t\n192.168.10.0/255.255.255.0\t\nlocalhost\t\n");
    EXPECT_EQ(sql("SELECT DISTINCT Db FROM mysql.db WHERE User='u1'"), "my\\_db\n");
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'my\\_db'"), "my_db\n");

    Sent deleted = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                        {{"server", "s1"}, {"type", "mysql"}, {"name", "my_db"}, {"login", "u1"}});
    EXPECT_EQ(deleted.task, 0u);
    EXPECT_EQ(deleted.data["status"], true) << deleted.data.dump();
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.db WHERE User='u1'"), "0\n");
    EXPECT_EQ(hostsOf("u1"), "");
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'my\\_db'"), "");
}

TEST_F(DatabaseHandlerPeerTest, RefusedNamesAndMissingInputRunNoStatement) {
    ASSERT_EQ(connect().data["status"], true);
    for (const char* name : {"x`; DROP DATABASE mysql; --", "mysql", ""}) {
        json reply = add(name, "u2");
        EXPECT_EQ(reply["status"], false) << name;
        EXPECT_EQ(reply["name"], name);
        json gone = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                         {{"server", "s1"}, {"type", "mysql"}, {"name", name}, {"login", "u2"}})
                        .data;
        EXPECT_EQ(gone["status"], false) << name;
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'mysql'"), "mysql\n");
    EXPECT_EQ(hostsOf("u2"), "");

    json missing = call(&DatabaseHandler::addDatabase, "QV.db.add",
                        {{"server", "s1"}, {"type", "mysql"}, {"name", "d"}, {"login", "u2"}})
                       .data;
    EXPECT_EQ(missing, (json{{"status", false},
                             {"msg", "missing input"},
                             {"server", "s1"},
                             {"type", "mysql"},
                             {"name", "d"}}));
    json unknown =
        call(&DatabaseHandler::addDatabase, "QV.db.add",
             {{"server", "nope"}, {"type", "mysql"}, {"name", "d"}, {"login", "u2"}, {"passwd", "x"}})
            .data;
    EXPECT_EQ(unknown["msg"], "Database 'nope' not connected");
    json wrongType =
        call(&DatabaseHandler::addDatabase, "QV.db.add",
             {{"server", "s1"}, {"type", "pgsql"}, {"name", "d"}, {"login", "u2"}, {"passwd", "x"}})
            .data;
    EXPECT_EQ(wrongType["msg"], "Database type incompatible!");
}

// An "external" that no int holds, a truth value or a fraction was cut to
// some setting (2^40 acted as 0 and answered success): each is refused with
// the reason and 400 before any statement runs.
TEST_F(DatabaseHandlerPeerTest, ExternalThatIsNoIntegerIsRefusedWithTheReason) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("kept", "u3")["status"], true);
    const std::vector<std::pair<json, std::string>> cases = {
        {int64_t(1) << 40, "Number out of range for 'external'"},
        {1e20, "Number out of range for 'external'"},
        {-1e300, "Number out of range for 'external'"},
        {true, "Invalid 'external': a number expected"},
        {"1", "Invalid 'external': a number expected"},
        {1.5, "Invalid 'external': a whole number expected"},
    };
    for (const auto& [external, reason] : cases) {
        SCOPED_TRACE(external.dump());
        for (const auto& [cmd, handler, name] :
             {std::tuple{"QV.db.add", &DatabaseHandler::addDatabase, "fresh"},
              std::tuple{"QV.db.update", &DatabaseHandler::updateDatabase, "kept"}}) {
            json payload{{"server", "s1"}, {"type", "mysql"},
                         {"name", name},   {"login", name == std::string("kept") ? "u3" : "u4"},
                         {"passwd", "pw"}, {"external", external}};
            QvcpRequest request(nullptr);
            request.setCmd(cmd);
            try {
                handler(request, payload);
                ADD_FAILURE() << cmd << " was not refused";
            } catch (const Qvcp::exception& e) {
                EXPECT_EQ(e.status(), Qvcp::STATUS_BAD_REQUEST);
                EXPECT_EQ(std::string(e.what()), reason);
            }
        }
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'fresh'"), "");
    EXPECT_EQ(hostsOf("u4"), "");
    EXPECT_EQ(hostsOf("u3"), "localhost\t\n");
    // A whole number in a float's form is still that number.
    EXPECT_EQ(add("fresh", "u4", {{"external", 1.0}})["status"], true);
    EXPECT_EQ(hostsOf("u4"), "%\t\nlocalhost\t\n");
}

TEST_F(DatabaseHandlerPeerTest, DeleteOfASharedLoginRemovesOnlyThatGrant) {
    ASSERT_EQ(connect().data["status"], true);
    // The grant rows hold the escaped names: compared with the raw name, the
    // grant of my_db would survive its database.
    ASSERT_EQ(add("my_db", "u3")["status"], true);
    sql("CREATE DATABASE other_db");
    sql("GRANT ALL ON `other\\_db`.* TO 'u3'@'localhost'");
    json reply = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                      {{"server", "s1"}, {"type", "mysql"}, {"name", "my_db"}, {"login", "u3"}})
                     .data;
    EXPECT_EQ(reply["status"], true) << reply.dump();
    EXPECT_EQ(sql("SELECT Db FROM mysql.db WHERE User='u3'"), "other\\_db\n");
    EXPECT_EQ(hostsOf("u3"), "localhost\t\n");
    // A later database of the old name is not open to the account.
    sql("CREATE DATABASE my_db");
    EXPECT_EQ(sql("SHOW GRANTS FOR 'u3'@'localhost'").find("my"), std::string::npos);
}

TEST_F(DatabaseHandlerPeerTest, UserCommandsOrderHostsAndAnswerWithTheTaskId) {
    ASSERT_EQ(connect().data["status"], true);
    sql("SET GLOBAL log_output='TABLE'");
    sql("SET GLOBAL general_log=1");
    Sent created = call(&DatabaseHandler::createUser, "QV.db.user.create",
                        {{"server", "s1"},
                         {"type", "mysql"},
                         {"name", "udb"},
                         {"login", "u4"},
                         {"passwd", "pw"},
                         {"connectfrom", {"localhost", "%", "10.0.0.0/8"}}},
                        4242);
    sql("SET GLOBAL general_log=0");
    EXPECT_EQ(created.task, 4242u);
    EXPECT_EQ(created.data["status"], true) << created.data.dump();
    EXPECT_EQ(created.data["msg"], "OK. User created");
    EXPECT_EQ(created.data["login"], "u4");
    EXPECT_EQ(created.data["connectfrom"], (json{"localhost", "%", "10.0.0.0/8"}));
    EXPECT_EQ(sql("SELECT SUBSTRING_INDEX(SUBSTRING_INDEX(argument, '@', -1), ' ', 1) FROM mysql.general_log "
                  "WHERE argument LIKE 'CREATE USER%' AND command_type <> 'Prepare' ORDER BY event_time"),
              "'%'\n'10.0.0.0/255.0.0.0'\n'localhost'\n");
    EXPECT_EQ(sql("SELECT Db FROM mysql.db WHERE User='u4' AND Host='%'"), "udb\n");

    Sent none =
        call(&DatabaseHandler::createUser, "QV.db.user.create",
             {{"server", "s1"}, {"type", "mysql"}, {"name", "udb"}, {"login", "u5"}, {"passwd", "pw"}});
    EXPECT_EQ(none.data["msg"], "OK. User created");
    EXPECT_TRUE(none.data["connectfrom"].is_null());
    EXPECT_EQ(hostsOf("u5"), "");

    Sent dropped = call(&DatabaseHandler::deleteUser, "QV.db.user.delete",
                        {{"server", "s1"},
                         {"type", "mysql"},
                         {"name", "udb"},
                         {"login", "u4"},
                         {"connectfrom", {"%", "localhost"}}},
                        9);
    EXPECT_EQ(dropped.task, 9u);
    EXPECT_EQ(dropped.data["msg"], "OK. User deleted");
    EXPECT_EQ(hostsOf("u4"), "10.0.0.0/255.0.0.0\t\n");
}

TEST_F(DatabaseHandlerPeerTest, UpdateCopiesTheStoredPasswordAndFollowsTheNetworks) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("updb", "u6", {{"connectfrom", {"10.0.0.0/8"}}, {"external", 1}})["status"], true);
    auto update = [&](json extra) {
        json p{{"server", "s1"}, {"type", "mysql"}, {"name", "updb"}, {"login", "u6"}};
        p.update(extra);
        return call(&DatabaseHandler::updateDatabase, "QV.db.update", p).data;
    };
    json reply = update({{"connectfrom", {"192.168.1.0/24"}}, {"external", 2}});
    EXPECT_EQ(reply["status"], true) << reply.dump();
    EXPECT_EQ(reply["server"], "s1");
    // The % account stays as it was, without SSL.
    EXPECT_EQ(hostsOf("u6"), "%\t\n192.168.1.0/255.255.255.0\t\nlocalhost\t\n");
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT authentication_string) FROM mysql.user WHERE User='u6'"), "1\n");

    reply = update({{"connectfrom", {"192.168.1.0/24"}}, {"external", 0}, {"passwd", "newpw"}});
    EXPECT_EQ(reply["status"], true) << reply.dump();
    EXPECT_EQ(hostsOf("u6"), "192.168.1.0/255.255.255.0\t\nlocalhost\t\n");
    EXPECT_EQ(
        sql("SELECT COUNT(*) FROM mysql.user WHERE User='u6' AND authentication_string=PASSWORD('newpw')"),
        "2\n");

    json noExternal = update({{"connectfrom", json::array()}});
    EXPECT_EQ(noExternal["status"], false);
    EXPECT_NE(noExternal["msg"].get<std::string>().find("type must be number"), std::string::npos)
        << noExternal.dump();

    json noAccount =
        call(&DatabaseHandler::updateDatabase, "QV.db.update",
             {{"server", "s1"}, {"type", "mysql"}, {"name", "updb"}, {"login", "o'x"}, {"external", 0}})
            .data;
    EXPECT_EQ(
        noAccount["msg"],
        "Can't update external permissions for database 'updb' - no password found for 'o\\'x'@'localhost'");
}

TEST_F(DatabaseHandlerPeerTest, QuotedLoginsWorkAndPasswordsStayHidden) {
    ASSERT_EQ(connect().data["status"], true);
    const std::string password = "Sec'r\\et9";
    json reply = call(&DatabaseHandler::addDatabase, "QV.db.add",
                      {{"server", "s1"},
                       {"type", "mysql"},
                       {"name", "qdb"},
                       {"login", "o'brien"},
                       {"passwd", password}})
                     .data;
    ASSERT_EQ(reply["status"], true) << reply.dump();
    DB::Driver& driver = *DatabaseHandler::driver();
    EXPECT_NO_THROW(
        driver.connect("", "qdb", "o'brien", password.c_str(), ("socket=" + server->socket()).c_str()));

    // A NUL cuts the statement: the server echoes what it got «near '...'».
    const std::string cut = std::string("Hidden4711") + '\0' + "x'";
    json failed = call(&DatabaseHandler::createUser, "QV.db.user.create",
                       {{"server", "s1"},
                        {"type", "mysql"},
                        {"name", "qdb"},
                        {"login", "v1"},
                        {"passwd", cut},
                        {"connectfrom", {"localhost"}}})
                      .data;
    EXPECT_EQ(failed["status"], false);
    for (const std::string& text : {failed.dump(), log.text()}) {
        EXPECT_EQ(text.find("Hidden4711"), std::string::npos) << text;
        EXPECT_EQ(text.find("Sec'r"), std::string::npos);
        EXPECT_EQ(text.find("Sec\\'r"), std::string::npos);
    }
}

// A NUL would cut the statement after the database was made; CR and LF have
// no place in an account either. An empty login is the server's anonymous
// account, which any user name with its password opens; a trailing space
// names the account without it; the server would cut a longer name or
// refuse four-byte characters only after the database was made. All are
// refused before any statement runs.
TEST_F(DatabaseHandlerPeerTest, RefusedAccountTextsRunNoStatement) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("nuldb", "nu1")["status"], true);
    const size_t limit = DatabaseHandler::lookup("s1")->flavour.userNameLimit;
    EXPECT_EQ(sql("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA='mysql' AND TABLE_NAME='user' AND COLUMN_NAME='User'"),
              std::to_string(limit) + "\n");
    const std::string nul(1, '\0');
    const std::string tooLong = "nu" + std::string(limit - 1, 'x');
    const std::string longest = "nu" + std::string(limit - 3, 'x') + "\xc3\xa9";
    const std::string emoji = "nu\xf0\x9f\x98\x80";
    const std::string longText = "Invalid login: longer than " + std::to_string(limit) + " characters";
    const std::string bmpText = "Invalid login: characters outside the Basic Multilingual Plane";
    const json base{{"server", "s1"}, {"type", "mysql"}};
    struct Case {
        void (*handler)(QvcpRequest&, json&);
        const char* cmd;
        json payload;
        std::string msg;
    } cases[] = {
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", "nu2" + nul + "x"}, {"passwd", "pw"}},
         "Invalid login: holds NUL, CR or LF"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", "nu2"}, {"passwd", "p\rw"}},
         "Invalid passwd: holds NUL, CR or LF"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", "nu2"}, {"passwd", "pw"}, {"connectfrom", {"10.0.0.0/8\n"}}},
         "Invalid connectfrom: holds NUL, CR or LF"},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "nuldb"}, {"login", "nu1"}, {"passwd", "new" + nul + "pw"}, {"external", 1}},
         "Invalid passwd: holds NUL, CR or LF"},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "nuldb"}, {"login", "nu1"}, {"external", 1}, {"connectfrom", {"10.0.0.0/8", "\r"}}},
         "Invalid connectfrom: holds NUL, CR or LF"},
        {&DatabaseHandler::deleteDatabase,
         "QV.db.delete",
         {{"name", "nuldb"}, {"login", "nu1" + nul}},
         "Invalid login: holds NUL"},
        {&DatabaseHandler::createUser,
         "QV.db.user.create",
         {{"name", "nuldb"}, {"login", "nu3"}, {"passwd", "x" + nul}, {"connectfrom", {"localhost"}}},
         "Invalid passwd: holds NUL, CR or LF"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "nuldb"}, {"login", "nu1" + nul}, {"connectfrom", {"localhost"}}},
         "Invalid login: holds NUL"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "nuldb"}, {"login", "nu1"}, {"connectfrom", {"localhost\r"}}},
         "Invalid connectfrom: holds NUL, CR or LF"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", ""}, {"passwd", "pw"}},
         "Invalid login: empty"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", "   "}, {"passwd", "pw"}},
         "Invalid login: empty"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", "nu1 "}, {"passwd", "pw"}},
         "Invalid login: ends in a space"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", tooLong}, {"passwd", "pw"}},
         longText},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "nuldb2"}, {"login", emoji}, {"passwd", "pw"}},
         bmpText},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "nuldb"}, {"login", ""}, {"passwd", "x"}, {"external", 1}},
         "Invalid login: empty"},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "nuldb"}, {"login", tooLong}, {"external", 1}},
         longText},
        {&DatabaseHandler::createUser,
         "QV.db.user.create",
         {{"name", "nuldb"}, {"login", ""}, {"passwd", "x"}, {"connectfrom", {"localhost"}}},
         "Invalid login: empty"},
        {&DatabaseHandler::createUser,
         "QV.db.user.create",
         {{"name", "nuldb"}, {"login", emoji}, {"passwd", "x"}, {"connectfrom", {"localhost"}}},
         bmpText},
    };
    for (const auto& c : cases) {
        json payload = base;
        payload.update(c.payload);
        SCOPED_TRACE(std::string(c.cmd) + " " + c.msg);
        json reply = call(c.handler, c.cmd, payload).data;
        EXPECT_EQ(reply["status"], false);
        EXPECT_EQ(reply["msg"], c.msg);
        EXPECT_EQ(sql("SHOW DATABASES LIKE 'nuldb%'"), "nuldb\n");
        EXPECT_EQ(
            sql("SELECT User, Host FROM mysql.user WHERE User LIKE 'nu%' OR User = '' OR User LIKE ' %'"),
            "nu1\tlocalhost\n");
        EXPECT_EQ(
            sql("SELECT COUNT(*) FROM mysql.user WHERE User='nu1' AND authentication_string=PASSWORD('pw1')"),
            "1\n");
    }
    // The longest name the server keeps, counted in characters, is taken.
    EXPECT_EQ(add("nuldb3", longest)["status"], true);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'nuxx%'"), "1\n");
}

// Earlier versions made accounts the commands no longer create: the
// anonymous one, logins ending in a space (which the server keeps without
// it). Each can still be deleted, quoted exactly, and nothing else goes.
TEST_F(DatabaseHandlerPeerTest, StoredLoginsTheCommandsNoLongerMakeCanBeDeleted) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("keepdb", "keep1")["status"], true);
    sql("CREATE DATABASE anondb");
    sql("CREATE USER ''@'localhost'");
    sql("GRANT ALL ON anondb.* TO ''@'localhost'");
    sql("CREATE DATABASE spacedb");
    sql("CREATE USER 'old1 '@'localhost' IDENTIFIED BY 'x'");
    sql("CREATE USER 'old1 '@'10.0.0.0/255.0.0.0' IDENTIFIED BY 'x'");
    sql("GRANT ALL ON spacedb.* TO 'old1 '@'localhost'");
    sql("CREATE USER 'o\\'l\\\\d '@'localhost'");
    sql("CREATE USER 'line\nbreak'@'%'");
    // The line break shows as "|".
    const std::string accounts =
        "SELECT CONCAT(REPLACE(User, CHAR(10), '|'), '@', Host) FROM mysql.user "
        "WHERE User NOT IN ('root', 'mariadb.sys', 'qv', 'keep1') ORDER BY 1";
    ASSERT_EQ(sql(accounts),
              "@localhost\nline|break@%\no'l\\d@localhost\nold1@10.0.0.0/255.0.0.0\nold1@localhost\n");

    const json base{{"server", "s1"}, {"type", "mysql"}};
    struct Case {
        void (*handler)(QvcpRequest&, json&);
        const char* cmd;
        json payload;
        std::string left;  // the accounts left after it
    } cases[] = {
        {&DatabaseHandler::deleteDatabase,
         "QV.db.delete",
         {{"name", "anondb"}, {"login", ""}},
         "line|break@%\no'l\\d@localhost\nold1@10.0.0.0/255.0.0.0\nold1@localhost\n"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "spacedb"}, {"login", "old1 "}, {"connectfrom", {"10.0.0.0/8"}}},
         "line|break@%\no'l\\d@localhost\nold1@localhost\n"},
        {&DatabaseHandler::deleteDatabase,
         "QV.db.delete",
         {{"name", "spacedb"}, {"login", "old1 "}},
         "line|break@%\no'l\\d@localhost\n"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "x"}, {"login", "o'l\\d "}, {"connectfrom", {"localhost"}}},
         "line|break@%\n"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "x"}, {"login", "line\nbreak"}, {"connectfrom", {"%"}}},
         ""},
    };
    for (const auto& c : cases) {
        json payload = base;
        payload.update(c.payload);
        SCOPED_TRACE(std::string(c.cmd) + " " + payload.dump());
        json reply = call(c.handler, c.cmd, payload).data;
        EXPECT_EQ(reply["status"], true) << reply.dump();
        EXPECT_EQ(sql(accounts), c.left);
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE '%db'"), "keepdb\n");
    EXPECT_EQ(hostsOf("keep1"), "localhost\t\n");
    // The new checks still guard what the commands make.
    EXPECT_EQ(add("spacedb", "old1 ")["msg"], "Invalid login: ends in a space");
    EXPECT_EQ(add("anondb", "")["msg"], "Invalid login: empty");
    EXPECT_EQ(sql(accounts), "");
}

// In gbk and big5 the bytes ac 5c are one character: a backslash put before
// a quote after "€" (e2 82 ac) would end the literal, and the rest of a
// password or login would run as SQL on the agent's account.
TEST_F(DatabaseHandlerPeerTest, MultibyteCharsetsKeepEveryValueInItsLiteral) {
    ASSERT_EQ(connect().data["status"], true);
    // The table settings a connect names stay the process's.
    struct Restore {
        std::function<void()> back;
        ~Restore() { back(); }
    } restore{[this] { connect({{"options", "socket=" + server->socket() + ",charset=utf8mb4"}}); }};
    const std::string euro = "\xe2\x82\xac";
    const std::string victimHolds =
        "SELECT COUNT(*) FROM mysql.user WHERE User='victim' AND Host='localhost' AND "
        "authentication_string=PASSWORD('vpw')";
    sql("CREATE USER 'victim'@'localhost' IDENTIFIED BY 'vpw'");
    for (const char* charset : {"gbk", "big5"}) {
        SCOPED_TRACE(charset);
        ASSERT_EQ(connect({{"options", "socket=" + server->socket() + ",charset=" + charset}}).data["status"],
                  true);
        const std::string login = std::string("cu8") + charset;
        ASSERT_EQ(add(login + "db", login)["status"], true);
        const std::string takeOver = euro + "' , \"victim\"@\"localhost\" IDENTIFIED BY \"owned\" -- ";
        json updated = call(&DatabaseHandler::updateDatabase, "QV.db.update",
                            {{"server", "s1"},
                             {"type", "mysql"},
                             {"name", login + "db"},
                             {"login", login},
                             {"passwd", takeOver},
                             {"external", 0}})
                           .data;
        EXPECT_EQ(updated["status"], true) << updated.dump();
        EXPECT_EQ(sql(victimHolds), "1\n");
        // The whole text became the customer's password.
        DB::Driver& driver = *DatabaseHandler::driver();
        EXPECT_NO_THROW(driver.connect("", (login + "db").c_str(), login.c_str(), takeOver.c_str(),
                                       ("socket=" + server->socket() + ",charset=" + charset).c_str()));

        const std::string dropOther = euro + "' , \"victim\"@\"localhost\" -- x";
        for (auto [handler, cmd] : {std::pair{&DatabaseHandler::deleteUser, "QV.db.user.delete"},
                                    std::pair{&DatabaseHandler::createUser, "QV.db.user.create"}}) {
            json reply = call(handler, cmd,
                              {{"server", "s1"},
                               {"type", "mysql"},
                               {"name", login + "db"},
                               {"login", dropOther},
                               {"passwd", dropOther},
                               {"connectfrom", {"localhost"}}})
                             .data;
            SCOPED_TRACE(cmd + reply.dump());
            EXPECT_EQ(sql(victimHolds), "1\n");
        }
        // A database name ending inside a character would take the backtick.
        json name = add("cu8" + euro, login + "x");
        EXPECT_EQ(name["status"], false);
        EXPECT_EQ(name["msg"],
                  "Invalid database name: not whole characters of the connection's character set");
        EXPECT_EQ(hostsOf(login + "x"), "");
    }
}

// The server's own accounts and the agent's login are no customer's to
// change or drop, whatever the command.
TEST_F(DatabaseHandlerPeerTest, TheServersOwnAccountsAndTheAgentsLoginStay) {
    sql("CREATE USER 'qvadm'@'localhost' IDENTIFIED BY 'adminpw'");
    sql("GRANT ALL ON *.* TO 'qvadm'@'localhost' WITH GRANT OPTION");
    ASSERT_EQ(connect({{"login", "qvadm"}, {"passwd", "adminpw"}}).data["status"], true);
    ASSERT_EQ(add("owndb", "own1")["status"], true);
    const std::string accounts = "SELECT CONCAT(User, '@', Host) FROM mysql.user ORDER BY 1";
    const std::string before = sql(accounts);
    const json base{{"server", "s1"}, {"type", "mysql"}};
    struct Case {
        void (*handler)(QvcpRequest&, json&);
        const char* cmd;
        json payload;
        std::string msg;
    } cases[] = {
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "x"}, {"login", "mariadb.sys"}, {"connectfrom", {"localhost"}}},
         "Account 'mariadb.sys' belongs to the database server and is not changed"},
        {&DatabaseHandler::deleteDatabase,
         "QV.db.delete",
         {{"name", "owndb"}, {"login", "root"}},
         "Account 'root' belongs to the database server and is not changed"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "x"}, {"login", "root  "}, {"connectfrom", {"localhost"}}},
         "Account 'root  ' belongs to the database server and is not changed"},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "owndb"}, {"login", "root"}, {"passwd", "pw"}, {"external", 0}},
         "Account 'root' belongs to the database server and is not changed"},
        {&DatabaseHandler::createUser,
         "QV.db.user.create",
         {{"name", "owndb"}, {"login", "mysql"}, {"passwd", "pw"}, {"connectfrom", {"%"}}},
         "Account 'mysql' belongs to the database server and is not changed"},
        {&DatabaseHandler::addDatabase,
         "QV.db.add",
         {{"name", "owndb2"}, {"login", "PUBLIC"}, {"passwd", "pw"}},
         "Account 'PUBLIC' belongs to the database server and is not changed"},
        {&DatabaseHandler::deleteUser,
         "QV.db.user.delete",
         {{"name", "x"}, {"login", "qvadm"}, {"connectfrom", {"localhost"}}},
         "Account 'qvadm' is the agent's own and is not changed"},
        {&DatabaseHandler::deleteDatabase,
         "QV.db.delete",
         {{"name", "owndb"}, {"login", "qvadm"}},
         "Account 'qvadm' is the agent's own and is not changed"},
        {&DatabaseHandler::updateDatabase,
         "QV.db.update",
         {{"name", "owndb"}, {"login", "qvadm"}, {"passwd", "pw"}, {"external", 1}},
         "Account 'qvadm' is the agent's own and is not changed"},
    };
    for (const auto& c : cases) {
        json payload = base;
        payload.update(c.payload);
        SCOPED_TRACE(std::string(c.cmd) + " " + payload.dump());
        json reply = call(c.handler, c.cmd, payload).data;
        EXPECT_EQ(reply["status"], false);
        EXPECT_EQ(reply["msg"], c.msg);
        EXPECT_EQ(sql(accounts), before);
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'owndb%'"), "owndb\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE User='qvadm' AND "
                  "authentication_string=PASSWORD('adminpw')"),
              "1\n");

    // Nor is the agent's login a way into a customer's dump.
    json dumpPayload{{"random", 1},         {"database", "owndb"}, {"host", "localhost"},
                     {"username", "qvadm"}, {"password", "x"},     {"compress", false}};
    QvcpRequest request(nullptr);
    request.setCmd("QV.db.dump");
    try {
        DatabaseHandler::dump(request, dumpPayload, loop);
        ADD_FAILURE() << "the dump started";
    } catch (const Qvcp::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Exception while starting database dump: Account 'qvadm' is the agent's own and is not "
                     "used for a dump");
    }
}

// The server compares account names with trailing spaces ignored: a delete
// takes only the account of exactly the given bytes.
TEST_F(DatabaseHandlerPeerTest, ADeleteTakesOnlyTheAccountOfExactlyThatLogin) {
    ASSERT_EQ(connect().data["status"], true);
    sql("CREATE USER 'cu8pad'@'localhost'");
    sql("CREATE DATABASE cu8spdb");
    sql("CREATE USER 'cu8sp '@'localhost'");
    const std::string accounts =
        "SELECT GRANTEE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE LIKE '%cu8%' ORDER BY 1";
    ASSERT_EQ(sql(accounts), "'cu8pad'@'localhost'\n'cu8sp '@'localhost'\n");

    json padded = call(&DatabaseHandler::deleteUser, "QV.db.user.delete",
                       {{"server", "s1"},
                        {"type", "mysql"},
                        {"name", "x"},
                        {"login", "cu8pad   "},
                        {"connectfrom", {"localhost"}}})
                      .data;
    EXPECT_EQ(padded["status"], false);
    EXPECT_EQ(padded["msg"], "Database user 'cu8pad   '@'localhost' does not exist");
    json unpadded = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                         {{"server", "s1"}, {"type", "mysql"}, {"name", "cu8spdb"}, {"login", "cu8sp"}})
                        .data;
    EXPECT_EQ(unpadded["status"], false);
    EXPECT_EQ(unpadded["msg"], "Database user 'cu8sp' does not exist");
    EXPECT_EQ(sql(accounts), "'cu8pad'@'localhost'\n'cu8sp '@'localhost'\n");

    // The exact logins still go.
    json exact = call(&DatabaseHandler::deleteUser, "QV.db.user.delete",
                      {{"server", "s1"},
                       {"type", "mysql"},
                       {"name", "x"},
                       {"login", "cu8sp "},
                       {"connectfrom", {"localhost"}}})
                     .data;
    EXPECT_EQ(exact["status"], true) << exact.dump();
    EXPECT_EQ(sql(accounts), "'cu8pad'@'localhost'\n");
}

// The lock and statement bounds hold on a connection the server dropped
// (a KILL, its wait_timeout): the driver sets them again when it reconnects,
// so a customer's lock still holds no command for longer.
TEST_F(DatabaseHandlerPeerTest, ADroppedConnectionComesBackBounded) {
    ASSERT_EQ(connect().data["status"], true);
    DatabaseHandler::DbServer* s1 = DatabaseHandler::lookup("s1");
    ASSERT_NE(s1, nullptr);
    auto agentValue = [&](const char* query) {
        DatabaseHandler::threadInit();
        std::lock_guard<std::mutex> lock(s1->mutex);
        auto statement = s1->connection->prepare_passthrough("mysql", query, 0);
        statement->execute();
        DB::Row* row = statement->fetchRow();
        return row && !row->isNull(0) ? std::string(row->string(0)) : std::string("NULL");
    };
    const char* bounds =
        "SELECT CONCAT_WS(' ', @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout, "
        "@@SESSION.max_statement_time)";
    const std::string expected = std::to_string(DatabaseHandler::LOCK_WAIT_SECONDS) + " " +
                                 std::to_string(DatabaseHandler::LOCK_WAIT_SECONDS) + " " +
                                 std::to_string(DatabaseHandler::STATEMENT_SECONDS) + ".000000";
    EXPECT_EQ(agentValue(bounds), expected);
    for (int round = 0; round < 2; ++round) {
        const std::string id = agentValue("SELECT CONNECTION_ID()");
        sql("KILL " + id);
        // A command reconnects and runs.
        ASSERT_EQ(add("killdb" + std::to_string(round), "kill" + std::to_string(round))["status"], true);
        EXPECT_NE(agentValue("SELECT CONNECTION_ID()"), id);
        EXPECT_EQ(agentValue(bounds), expected) << "round " << round;
    }
}

// A database whose account fails goes again, with what accounts the command
// made; one that was there before stays.
TEST_F(DatabaseHandlerPeerTest, AFailedAccountTakesTheNewDatabaseWithIt) {
    ASSERT_EQ(connect().data["status"], true);
    // The server refuses a stored hash it cannot read, after the database and
    // the first account ("%" sorts first) are made.
    json reply = add("undodb", "undo1", {{"passwd", "not-a-hash"}, {"hashed", true}, {"external", 1}});
    EXPECT_EQ(reply["status"], false);
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'undodb'"), "");
    EXPECT_EQ(hostsOf("undo1"), "");
    EXPECT_NE(log.text().find("dropping database 'undodb' again"), std::string::npos) << log.text();

    sql("CREATE DATABASE undodb2");
    reply = add("undodb2", "undo2", {{"passwd", "not-a-hash"}, {"hashed", true}});
    EXPECT_EQ(reply["status"], false);
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'undodb2'"), "undodb2\n");
    EXPECT_EQ(hostsOf("undo2"), "");

    // An account that was there before stays too.
    ASSERT_EQ(add("keepdb", "keep1")["status"], true);
    reply = add("undodb3", "keep1", {{"passwd", "not-a-hash"}, {"hashed", true}, {"external", 1}});
    EXPECT_EQ(reply["status"], false);
    EXPECT_EQ(hostsOf("keep1"), "localhost\t\n");
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'undodb3'"), "");
}

// A database another login holds is not handed to a new login by its name:
// the row of the first customer stays hers. The name counts as the server
// folds it; a database of no other login, the same login again and a
// wildcard grant of some backup account change nothing.
TEST_F(DatabaseHandlerPeerTest, AddRefusesADatabaseAnotherLoginHoldsUnlessShared) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string second;  // the name the second login asks for
        bool refused;
    };
    const std::vector<Case> cases = {
        {"same name", {}, "shop", true},
        {"another case, names kept as given", {}, "SHOP", false},
        {"another case, names folded", {"--lower-case-table-names=1"}, "SHOP", true},
    };
    // The commands' turn follows the same rule: two names are one
    // database's turn only where the server folds them (V_SHOP2 and v_shop2
    // shared one under names kept as given).
    auto turn = [](const std::string& name) {
        QvcpRequest request(nullptr);
        request.setCmd("QV.db.delete");
        request.setFormat(QvcpPacket::JSON);
        request.setData(json{{"server", "s1"}, {"name", name}, {"login", "l"}}.dump());
        return CommandOwner::ofPanelCommand(request).key;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DatabaseHandler::closeConnections();
        server = std::make_unique<qvtest::MariaDbServer>();
        server->setOptions(c.options);
        ASSERT_EQ(server->start(), "");
        ASSERT_EQ(connect().data["status"], true);
        EXPECT_EQ(turn("V_SHOP2") == turn("v_shop2"), !c.options.empty());
        ASSERT_EQ(add("shop", "cust_a")["status"], true);
        sql("CREATE TABLE shop.orders (secret VARCHAR(20)); INSERT INTO shop.orders VALUES ('hers')");

        const json reply = add(c.second, "cust_b", {{"passwd", "pw2"}});
        EXPECT_EQ(reply["status"], !c.refused) << reply;
        if (!c.refused) continue;
        EXPECT_NE(reply.value("msg", "").find("holds grants of another login"), std::string::npos) << reply;
        EXPECT_EQ(hostsOf("cust_b"), "");
        // Said to be meant, the login is added.
        EXPECT_EQ(add(c.second, "cust_b", {{"passwd", "pw2"}, {"shared", true}})["status"], true);
        EXPECT_NE(sql("SHOW GRANTS FOR 'cust_b'@'localhost'").find("`shop`"), std::string::npos);
    }

    // Refused only for another login's grant on exactly that database.
    sql("CREATE DATABASE lone; CREATE DATABASE tabled; CREATE TABLE tabled.t (a INT); "
        "CREATE USER bk@localhost; GRANT SELECT ON `%`.* TO bk@localhost; "
        "CREATE USER cust_t@localhost; GRANT SELECT ON tabled.t TO cust_t@localhost");
    EXPECT_EQ(add("lone", "cust_c")["status"], true);
    EXPECT_EQ(add("lone", "cust_c")["status"], true);
    EXPECT_EQ(add("fresh", "cust_d")["status"], true);
    EXPECT_EQ(add("tabled", "cust_e")["status"], false);
    EXPECT_EQ(hostsOf("cust_e"), "");
    // A grant on one routine or one column of it is a grant on the database
    // too: with ALL the new login read the rows the routine's owner kept.
    sql("CREATE DATABASE routined; CREATE TABLE routined.t (a INT); INSERT INTO routined.t VALUES (7); "
        "CREATE PROCEDURE routined.p() SELECT a FROM routined.t; CREATE USER cust_r@localhost; "
        "GRANT EXECUTE ON PROCEDURE routined.p TO cust_r@localhost; "
        "CREATE DATABASE columned; CREATE TABLE columned.t (a INT, b INT); CREATE USER cust_k@localhost; "
        "GRANT SELECT (a) ON columned.t TO cust_k@localhost");
    for (const auto& [database, login] : {std::pair{"routined", "cust_f"}, std::pair{"columned", "cust_g"}}) {
        SCOPED_TRACE(database);
        const json reply = add(database, login);
        EXPECT_EQ(reply["status"], false) << reply;
        EXPECT_NE(reply.value("msg", "").find("holds grants of another login"), std::string::npos) << reply;
        EXPECT_EQ(hostsOf(login), "");
    }
}

// A customer's statement that holds a metadata lock for half a minute (a
// CREATE TABLE ... AS SELECT) holds neither the loop thread nor another
// customer's command; the statistics and the customer's own command give up
// their wait after the lock bound and answer. The bounds below are generous
// for a loaded host and still far below the half minute.
TEST_F(DatabaseHandlerPeerTest, ACustomersLockHoldsNoOtherCommand) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("slowdb", "slow1")["status"], true);
    qvtest::ChildProcess ctas({"mariadb", "--no-defaults", "--socket=" + server->socket(), "-uslow1", "-ppw1",
                               "-e", "CREATE TABLE slowdb.t AS SELECT SLEEP(90) AS s"});
    ASSERT_TRUE(qvtest::runUntil(
        loop,
        [&] {
            return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                       "'CREATE TABLE slowdb.t%'") == "1\n";
        },
        qvtest::kReadyWait));
    // While a run goes on, the next is skipped; a run goes on a thread of
    // its own.
    DatabaseHandler::DbServer* s1 = DatabaseHandler::lookup("s1");
    s1->statsRunning = true;
    DatabaseHandler::startStatistics("s1");
    EXPECT_NE(log.text().find("DB statistics for s1 skipped: the last run still goes on"), std::string::npos);
    s1->statsRunning = false;
    auto started = Clock::now();
    const auto statsStarted = started;
    DatabaseHandler::startStatistics("s1");
    EXPECT_LT(Clock::now() - started, 30s) << "the statistics ran on the loop thread";

    started = Clock::now();
    EXPECT_EQ(add("fastdb", "fast1")["status"], true);
    EXPECT_LT(Clock::now() - started, 30s);

    // The customer's own command waits for the lock, then answers and lets
    // the next command go.
    started = Clock::now();
    json gone = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                     {{"server", "s1"}, {"type", "mysql"}, {"name", "slowdb"}, {"login", "slow1"}})
                    .data;
    EXPECT_EQ(gone["status"], false);
    EXPECT_NE(gone["msg"].get<std::string>().find("Lock wait timeout"), std::string::npos) << gone.dump();
    EXPECT_LT(Clock::now() - started, 40s);
    started = Clock::now();
    EXPECT_EQ(add("fastdb2", "fast2")["status"], true);
    EXPECT_LT(Clock::now() - started, 30s);

    // The run ends on its own thread, which does not wake the loop: a tick
    // does, to look at the log.
    WatcherPtr<EventWatcherTimer> tick(loop.watchTimer(
        0.1, [](int) {}, true));
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return log.text().find("Updated MySQL statistics") != std::string::npos; },
        qvtest::kReadyWait))
        << log.text();
    // Its lock wait was bounded too, far below the minute and a half.
    EXPECT_LT(Clock::now() - statsStarted, 40s);

    // The held lock ends with the test, not with the sleep.
    const std::string holder =
        sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE slowdb.t%' AND "
            "COMMAND <> 'Killed'");
    if (!holder.empty()) sql("KILL " + holder);
}

// Her database's drops wait for a lock her own statement holds, one after
// another (the job queue runs one database's commands in turn). They held
// the server's one connection, so another customer's add waited behind
// every one of them; now it answers while hers still wait.
TEST_F(DatabaseHandlerPeerTest, HerLockedDatabasesDeletesHoldNoOtherCustomersAdd) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("herdb", "her1")["status"], true);
    qvtest::ChildProcess ctas({"mariadb", "--no-defaults", "--socket=" + server->socket(), "-uher1", "-ppw1",
                               "-e", "CREATE TABLE herdb.t AS SELECT SLEEP(120) AS s"});
    ASSERT_TRUE(qvtest::runUntil(
        loop,
        [&] {
            return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                       "'CREATE TABLE herdb.t%'") == "1\n";
        },
        qvtest::kReadyWait));
    constexpr int DELETES = 12;
    std::atomic<int> deleted{0};
    std::thread hers([&] {
        for (int i = 0; i < DELETES; ++i) {
            QvcpRequest request(nullptr);
            request.setCmd("QV.db.delete");
            json p{{"server", "s1"}, {"type", "mysql"}, {"name", "herdb"}, {"login", "her1"}};
            DatabaseHandler::deleteDatabase(request, p);
            deleted++;
        }
    });
    ASSERT_TRUE(qvtest::runUntil(
        loop,
        [&] {
            return sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                       "'DROP DATABASE%herdb%'") == "1\n";
        },
        qvtest::kReadyWait));
    json other{
        {"server", "s1"}, {"type", "mysql"}, {"name", "otherdb"}, {"login", "other1"}, {"passwd", "pw"}};
    QvcpRequest request(nullptr);
    request.setCmd("QV.db.add");
    DatabaseHandler::addDatabase(request, other);
    const int deletedBefore = deleted;
    const std::string grants = sql("SELECT Db FROM mysql.db WHERE User='other1'");

    const std::string holder =
        sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE herdb.t%' AND "
            "COMMAND <> 'Killed'");
    if (!holder.empty()) sql("KILL " + holder);
    hers.join();
    // Her first drop waits a lock bound (seconds) before it gives up; the
    // add takes a fraction of one.
    EXPECT_EQ(deletedBefore, 0) << "the add waited for her deletes";
    EXPECT_EQ(grants, "otherdb\n");
}

// Commands of one login on different databases may run at once; they make
// and change the same accounts, so they take the login's turns.
TEST_F(DatabaseHandlerPeerTest, AddsOfOneLoginOnSeveralDatabasesAtOnceAllSucceed) {
    ASSERT_EQ(connect().data["status"], true);
    constexpr int DATABASES = 6;
    std::vector<std::thread> adds;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < DATABASES; ++i)
        adds.emplace_back([&, i] {
            DatabaseHandler::threadInit();
            QvcpRequest request(nullptr);
            request.setCmd("QV.db.add");
            json p{{"server", "s1"},  {"type", "mysql"}, {"name", "many" + std::to_string(i)},
                   {"login", "many"}, {"passwd", "pw"},  {"external", 1}};
            DatabaseHandler::addDatabase(request, p);
        });
    for (auto& t : adds) t.join();
    for (const Sent& reply : take())
        if (reply.data.value("status", false)) succeeded++;
    EXPECT_EQ(succeeded, DATABASES);
    // The first add made the accounts; the others found them, as an add of
    // an existing login does, and undid nothing of the first's.
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT Db) FROM mysql.db WHERE User='many'"), "1\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'many_'"), "6\n");
    EXPECT_EQ(hostsOf("many"), "%\t\nlocalhost\t\n");
}

TEST_F(DatabaseHandlerPeerTest, StatisticsReportEveryDatabaseButTheSystemOnes) {
    sql("CREATE DATABASE emptydb");
    sql("CREATE TABLE qvtest.t (id INT PRIMARY KEY)");
    sql("INSERT INTO qvtest.t VALUES (1), (2), (3)");
    ASSERT_EQ(connect({{"stats", 1}}).data["status"], true);
    std::vector<Sent> reports;
    ASSERT_TRUE(qvtest::runUntil(
        loop,
        [&] {
            for (Sent& s : take())
                if (s.cmd == "MYSQLSTATS") reports.push_back(s);
            return !reports.empty();
        },
        10));
    EXPECT_EQ(reports[0].task, 0u);
    json byName;
    for (const json& entry : reports[0].data) byName[entry["db"].get<std::string>()] = entry;
    EXPECT_EQ(byName["emptydb"], (json{{"db", "emptydb"}, {"tables", 0}, {"rows", 0}, {"size", 0}}));
    EXPECT_EQ(byName["qvtest"]["tables"], 1);
    EXPECT_GT(byName["qvtest"]["size"].get<int64_t>(), 0);
    EXPECT_FALSE(byName.contains("mysql"));
    EXPECT_FALSE(byName.contains("information_schema"));
    // The run's length is counted in whole clock seconds, so a busy host can see 1.
    EXPECT_TRUE(std::regex_search(
        log.text(), std::regex(R"(Updated MySQL statistics \(needed [01] seconds, next run in 1 seconds\))")))
        << log.text();
}

// A customer's statements that hold their tables' locks (CREATE TABLE ... AS
// SELECT SLEEP) make every look at those tables wait: that database is left
// out, named in the log, and every other one is reported.
TEST_F(DatabaseHandlerPeerTest, StatisticsSkipADatabaseThatDoesNotAnswerInTime) {
    sql("CREATE DATABASE slowdb");
    sql("CREATE DATABASE fastdb");
    sql("CREATE TABLE fastdb.t (id INT PRIMARY KEY)");
    ASSERT_EQ(connect().data["status"], true);
    DatabaseHandler::setStatsDatabaseSeconds(2);
    struct Restore {
        ~Restore() { DatabaseHandler::setStatsDatabaseSeconds(DatabaseHandler::STATS_DATABASE_SECONDS); }
    } restore;
    std::vector<std::thread> holders;
    for (int i = 0; i < 6; ++i)
        holders.emplace_back([this, i] {
            server->sql("CREATE TABLE slowdb.t" + std::to_string(i) + " AS SELECT SLEEP(20) AS x;\n");
        });
    struct Join {
        std::vector<std::thread>& threads;
        ~Join() {
            for (auto& t : threads) t.join();
        }
    } join{holders};
    // The tables are there (their names are listed without opening them)
    // while their statements still hold them.
    const std::string running = "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='slowdb'";
    bool holding = false;
    for (int i = 0; i < 600 && !(holding = sql(running) == "6\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(holding);

    DatabaseHandler::collectStatistics("s1");
    std::vector<Sent> reports;
    for (Sent& s : take())
        if (s.cmd == "MYSQLSTATS") reports.push_back(s);
    ASSERT_EQ(reports.size(), 1u);
    json byName;
    for (const json& entry : reports[0].data) byName[entry["db"].get<std::string>()] = entry;
    EXPECT_EQ(byName["fastdb"]["tables"], 1);
    EXPECT_TRUE(byName.contains("qvtest"));
    EXPECT_FALSE(byName.contains("slowdb"));
    EXPECT_NE(log.text().find("DB statistics for s1: database 'slowdb' skipped"), std::string::npos)
        << log.text();
    // The holders end at once.
    std::istringstream ids(
        sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'CREATE TABLE slowdb%'"));
    for (std::string id; std::getline(ids, id);) server->sql("KILL " + id + ";\n");
}

TEST_F(DatabaseHandlerPeerTest, StatisticsWithOnlySystemDatabasesSendNothing) {
    // An account that sees only the system databases.
    sql("CREATE USER 'stat'@'localhost' IDENTIFIED BY 'statpw'");
    sql("GRANT SELECT ON mysql.* TO 'stat'@'localhost'");
    json p{
        {"server", "s9"}, {"login", "stat"}, {"passwd", "statpw"}, {"options", "socket=" + server->socket()}};
    ASSERT_EQ(
        call([this](QvcpRequest& r, json& d) { DatabaseHandler::connectDb(r, d, loop); }, "QV.db.connect", p)
            .data["status"],
        true);
    DatabaseHandler::collectStatistics("s9");
    EXPECT_TRUE(take().empty());
    EXPECT_NE(log.text().find("Updated MySQL statistics"), std::string::npos);

    DatabaseHandler::collectStatistics("unknown");
    EXPECT_NE(
        log.text().find("Error while generating DB Stats for unknown: Database 'unknown' not connected"),
        std::string::npos);
}

// The value of a query on a registered server's own connection.
std::string serverValue(DatabaseHandler::DbServer& server, const char* query) {
    DatabaseHandler::threadInit();
    std::lock_guard<std::mutex> lock(server.mutex);
    auto statement = server.connection->prepare_passthrough("mysql", query, 0);
    statement->execute();
    DB::Row* row = statement->fetchRow();
    return row && !row->isNull(0) ? std::string(row->string(0)) : std::string("NULL");
}

// The client library escapes in the set its options name. MariaDB 10.11
// knows no gb18030 and keeps utf8mb4 without a word: after "€" the escape
// would leave the password's backslash as the last byte of a gb18030
// character, and the quote after it would end the literal, so that
// "root@localhost IDENTIFIED VIA mysql_native_password" ran as SQL. Such a
// connect is refused, and each connection keeps its own set whatever
// another server's options name, also when it is opened again.
TEST_F(DatabaseHandlerPeerTest, AConnectWhoseCharacterSetTheServerDoesNotUseIsRefused) {
    ASSERT_EQ(connect().data["status"], true);
    ASSERT_EQ(add("csdb", "cs1")["status"], true);
    const std::string rootBefore = sql("SHOW CREATE USER 'root'@'localhost'");
    const std::string attack = "\xe2\x82\xac\\', root@localhost IDENTIFIED VIA mysql_native_password #";
    const std::string gb18030 = "socket=" + server->socket() + ",charset=gb18030";
    for (const char* name : {"s1", "s9"}) {
        SCOPED_TRACE(name);
        Sent refused = connect({{"options", gb18030}}, name);
        EXPECT_EQ(refused.data["status"], false);
        EXPECT_NE(refused.data.value("msg", std::string())
                      .find("the server does not use the character set 'gb18030' of the client"),
                  std::string::npos)
            << refused.data.dump();
        json updated = call(&DatabaseHandler::updateDatabase, "QV.db.update",
                            {{"server", name},
                             {"type", "mysql"},
                             {"name", "csdb"},
                             {"login", "cs1"},
                             {"passwd", attack},
                             {"external", 0}})
                           .data;
        // s1 keeps its utf8mb4 connection: the whole text is the password.
        if (std::string(name) == "s1") {
            EXPECT_EQ(updated["status"], true) << updated.dump();
            EXPECT_NO_THROW(DatabaseHandler::driver()->connect("", "csdb", "cs1", attack.c_str(),
                                                               ("socket=" + server->socket()).c_str()));
        } else {
            EXPECT_EQ(updated["msg"], "Database 's9' not connected");
        }
        EXPECT_EQ(sql("SHOW CREATE USER 'root'@'localhost'"), rootBefore);
    }

    // Another server's set is its own.
    ASSERT_EQ(connect({{"options", "socket=" + server->socket() + ",charset=gbk"}}, "s2").data["status"],
              true);
    DatabaseHandler::DbServer* s1 = DatabaseHandler::lookup("s1");
    DatabaseHandler::DbServer* s2 = DatabaseHandler::lookup("s2");
    ASSERT_TRUE(s1 && s2);
    const char* sets = "SELECT CONCAT_WS(' ', @@character_set_client, @@character_set_connection)";
    EXPECT_EQ(serverValue(*s2, sets), "gbk gbk");
    sql("KILL " + serverValue(*s1, "SELECT CONNECTION_ID()"));
    ASSERT_EQ(add("csdb2", "cs2")["status"], true);
    EXPECT_EQ(serverValue(*s1, sets), "utf8mb4 utf8mb4");
}

// Under gbk or big5 the UTF-8 bytes of "中_" read as two characters, the
// second ending in the byte of "_". A backslash put before that byte joined
// the character before it instead, and left a live "_" after it: the grant
// named another database than the one made. The pattern is built from the
// connection's characters, and the grant is checked against the database.
TEST_F(DatabaseHandlerPeerTest, AGrantInAMultibyteSetNamesItsDatabase) {
    const std::string name = "shop\xe4\xb8\xad_1";
    for (const char* charset : {"gbk", "big5"}) {
        SCOPED_TRACE(charset);
        const std::string options = "socket=" + server->socket() + ",charset=" + charset;
        ASSERT_EQ(connect({{"options", options}}).data["status"], true);
        const std::string login = std::string("mb") + charset;
        json reply = add(name, login);
        ASSERT_EQ(reply["status"], true) << reply.dump();
        // The account reaches its database, and only that one.
        EXPECT_NO_THROW(
            DatabaseHandler::driver()->connect("", name.c_str(), login.c_str(), "pw1", options.c_str()));
        DB::Driver& driver = *DatabaseHandler::driver();
        std::unique_ptr<DB::Connection> own =
            driver.connect("", name.c_str(), login.c_str(), "pw1", options.c_str());
        auto seen = own->prepare_passthrough(
            "mysql",
            "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME <> 'information_schema'", 0);
        seen->execute();
        EXPECT_STREQ(seen->fetchRow()->string(0), "1");
        seen.reset();
        own.reset();
        EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.db WHERE User='" + login + "'"), "1\n");

        json gone = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                         {{"server", "s1"}, {"type", "mysql"}, {"name", name}, {"login", login}})
                        .data;
        EXPECT_EQ(gone["status"], true) << gone.dump();
        EXPECT_EQ(hostsOf(login), "");
        EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'shop%'"),
                  "0\n");
    }
}

// User names are case-sensitive to the server, and only the role PUBLIC is
// special: logins an earlier version made, "public" or "MySQL", are the
// customers' own and every command works on them.
TEST_F(DatabaseHandlerPeerTest, LoginsThatOnlyLookLikeTheServersAreTheCustomers) {
    ASSERT_EQ(connect().data["status"], true);
    const std::string rolesBefore = sql("SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE Host = ''");
    int n = 0;
    for (const char* login : {"public", "Public", "MySQL", "Root", "MARIADB.SYS"}) {
        SCOPED_TRACE(login);
        const std::string db = "own" + std::to_string(++n);
        ASSERT_EQ(add(db, login)["status"], true);
        json updated = call(&DatabaseHandler::updateDatabase, "QV.db.update",
                            {{"server", "s1"},
                             {"type", "mysql"},
                             {"name", db},
                             {"login", login},
                             {"passwd", "newpw"},
                             {"external", 1}})
                           .data;
        EXPECT_EQ(updated["status"], true) << updated.dump();
        EXPECT_EQ(hostsOf(login), "%\t\nlocalhost\t\n");
        json deleted = call(&DatabaseHandler::deleteDatabase, "QV.db.delete",
                            {{"server", "s1"}, {"type", "mysql"}, {"name", db}, {"login", login}})
                           .data;
        EXPECT_EQ(deleted["status"], true) << deleted.dump();
        EXPECT_EQ(hostsOf(login), "");
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE User IN ('root', 'mariadb.sys')"), "2\n");
    EXPECT_EQ(sql("SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE Host = ''"), rolesBefore);
}

// The server counts a database name in characters: 22 CJK characters are 66
// bytes and fit, so do 64 characters of which 22 are CJK; 65 do not.
TEST_F(DatabaseHandlerPeerTest, DatabaseNamesAreCountedInCharacters) {
    ASSERT_EQ(connect().data["status"], true);
    std::string cjk;
    for (int i = 0; i < 22; ++i) cjk += "\xe4\xb8\xad";
    const std::string names[] = {cjk, cjk + std::string(42, 'x')};
    for (const std::string& name : names) {
        json reply = add(name, "len" + std::to_string(name.size()));
        EXPECT_EQ(reply["status"], true) << reply.dump();
    }
    EXPECT_EQ(sql("SELECT CHAR_LENGTH(SCHEMA_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                  "'\xe4\xb8\xad%' ORDER BY 1"),
              "22\n64\n");
    json tooLong = add(cjk + std::string(43, 'x'), "len65");
    EXPECT_EQ(tooLong["msg"], "Invalid database name: longer than 64 characters");
    EXPECT_EQ(hostsOf("len65"), "");
}

}  // namespace
