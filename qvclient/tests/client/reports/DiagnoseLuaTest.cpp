/*
 * Runs the Lua part of the diagnostics report against a made-up main script and checks the text on
 * std::cout, the text on std::cerr and the captured log. The fixture redirects both streams for
 * the length of a test. Most cases append Lua to a well-formed script to break or remove a piece
 * of it, write the result to a temporary directory and call diagnoseLua on it. The return value
 * then tells a report that ran to its end from one that was cut short. The last case loads the
 * main script of the source tree instead.
 */
#include "client/reports/Diagnostics.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Reports;

namespace {

// A main script with every detector in a well-formed shape; cases replace
// pieces of it.
const char* const kDiagScript = R"lua(
QV.distribution = {name = "debian", codename = "bookworm", family = "debian", version = 12,
                   description = "Debian GNU/Linux 12 (bookworm)"}
QVS.web = {phpVersions = {
    {version = "8.2", prio = 0, code = "php82", api = 3, bin = "/usr/bin/php-cgi8.2",
     fpm = {bin = "/usr/sbin/php-fpm8.2", pool = "/etc/php/8.2/fpm/pool.d"}, ini = "/etc/php/8.2/cgi/php.ini"},
    {version = "7.4", prio = 2, code = "php74", api = 0, bin = "/usr/bin/php7.4", ["eol-date"] = "2022-11-28"},
}}
QV.web = {
    detect = function()
        return {nginx = {type = "nginx", binversion = "1.22.1", pkgversion = "1.22.1-9", modules = {}}}
    end,
    PHPCLI = "/usr/bin/php",
}
QV.ftp = {detect = function() return nil end}
QV.smtp = {detect = function()
    return {postfix = {type = "postfix", binversion = "3.7.10", pkgversion = "3.7.10-0+deb12u1", dane = true,
                       postgrey = "1.37-1"}}
end}
QV.spamassassin = {detect = function() return {pkgversion = "4.0.0-6", configured = false} end}
QV.dkim = {detect = function() return false end}
QV.popimap = {detect = function() return {} end}
QV.db = {detect = function()
    return {{type = "mariadb", binversion = "10.11.6", pkgversion = "1:10.11.6-0+deb12u1"}, "broken"}
end}
QV.dns = {detect = function()
    return {{type = "bind", binversion = "9.18", pkgversion = "1:9.18.24-1", features = 3},
            {type = "pdns", binversion = "4.7", pkgversion = "4.7.3-2", features = 2}}
end}
)lua";

// The exact report for the unchanged script, so an edit to one needs the matching edit to the
// other. Of the two PHP entries, the one with prio 0 is marked [DEFAULT], and 7.4, which has
// neither fpm nor ini, prints its heading alone. FTP detection returning nil and POP/IMAP
// detection returning an empty table both leave a bare heading, while false from the dkim detector
// prints NOT FOUND. For DNS, features = 3 gives DNSSEC yes and features = 2 gives no.
const char* const kDiagOutput =
    "Running Lua diagnostics...\n"
    "       Distribution name: 'debian'\n"
    "   Distribution codename: 'bookworm'\n"
    "     Distribution family: 'debian'\n"
    "    Distribution version: '12'\n"
    "Distribution description: 'Debian GNU/Linux 12 (bookworm)'\n"
    "Checking for web server software:\n"
    " - Found 'nginx' web server\n"
    "   Version: '1.22.1'\n"
    "   Package version: '1.22.1-9'\n"
    "   Modules:\n"
    " - PHP 8.2 [DEFAULT] (code='php82')\n"
    "   CGI/FastCGI: /usr/bin/php-cgi8.2\n"
    "   FPM: /usr/sbin/php-fpm8.2\n"
    "        pool config: /etc/php/8.2/fpm/pool.d\n"
    "   default php.ini: /etc/php/8.2/cgi/php.ini\n"
    " - PHP 7.4 (code='php74', eol='2022-11-28')\n"
    " - default PHP CLI: /usr/bin/php\n"
    "Checking for FTP server software:\n"
    "Checking for SMTP server software:\n"
    " - Found 'postfix' SMTP server\n"
    "   Version: '3.7.10'\n"
    "   Package version: '3.7.10-0+deb12u1'\n"
    "   DANE/TLSA support: 'yes'\n"
    "   ClamAV: 'NOT FOUND'\n"
    "   Postgrey: '1.37-1'\n"
    " - found SpamAssassin (package version: '4.0.0-6')\n"
    "   configured: no\n"
    " - OpenDKIM: NOT FOUND\n"
    "Checking for POP/IMAP server software:\n"
    "Checking for database server software:\n"
    " - Found 'mariadb' database server\n"
    "   Version: '10.11.6'\n"
    "   Package version: '1:10.11.6-0+deb12u1'\n"
    "Checking for DNS server software:\n"
    " - Found 'bind' DNS server\n"
    "   Version: '9.18'\n"
    "   Package version: '1:9.18.24-1'\n"
    "   DNSSEC support: yes\n"
    " - Found 'pdns' DNS server\n"
    "   Version: '4.7'\n"
    "   Package version: '4.7.3-2'\n"
    "   DNSSEC support: no\n";

// Holds everything one case needs. The log and both string streams collect across several runs in
// the same test, so a case that calls run() again either clears the stream or looks only at the
// newest log lines.
class DiagnoseLuaTest : public qvtest::LuaTest {
protected:
    // rdbuf(new) returns the buffer it replaces, which is kept for the destructor. Members are
    // built in declaration order, so out and err must stay declared above _out and _err.
    DiagnoseLuaTest() : _out(std::cout.rdbuf(out.rdbuf())), _err(std::cerr.rdbuf(err.rdbuf())) {}
    ~DiagnoseLuaTest() override {
        // The old buffers go back before out and err are destroyed; otherwise std::cout and
        // std::cerr would point at freed buffers once the test ends.
        std::cout.rdbuf(_out);
        std::cerr.rdbuf(_err);
    }

    // The change is appended, so it runs after the definitions above it and can overwrite any of
    // them by plain assignment. Each call rewrites the same file in dir.
    bool run(const std::string& change = "") {
        return diagnoseLua(dir.write("quelvane.lua", std::string(kDiagScript) + change));
    }
    // The report's own log lines, not those of the Lua modules.
    std::vector<std::string> errLines() const {
        std::vector<std::string> lines;
        // Both tests are for a prefix: "ERR LUA Error: ..." is kept because it lacks the brackets,
        // while "ERR [LUA] ..." is dropped.
        for (auto& l : log.got)
            if (l.rfind("ERR ", 0) == 0 && l.rfind("ERR [LUA]", 0) != 0) lines.push_back(l);
        return lines;
    }

    qvtest::TempDir dir;
    qvtest::LogCapture log;
    std::ostringstream out;
    std::ostringstream err;

private:
    std::streambuf* _out;
    std::streambuf* _err;
};

}  // namespace

TEST_F(DiagnoseLuaTest, EveryDetectorInOrder) {
    EXPECT_TRUE(run());
    EXPECT_EQ(out.str(), kDiagOutput);
    // The second entry of the database list is the string "broken". It is reported on std::cerr
    // and passed over without a log line, and the run still counts as successful.
    EXPECT_EQ(err.str(), "ERROR: expected table, got string\n");
    EXPECT_TRUE(errLines().empty()) << errLines().front();
}

TEST_F(DiagnoseLuaTest, LuaErrorInWebDetectionEndsTheSection) {
    EXPECT_FALSE(run("QV.web.detect = function() error('no web here') end"));
    const std::string o = out.str();
    EXPECT_NE(o.find("Checking for web server software:\n"), std::string::npos);
    EXPECT_EQ(o.find("Checking for FTP"), std::string::npos) << o;
    const auto lines = errLines();
    // One failure gives two log lines, the message first and then the stack, and makes the run
    // return false.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ERR LUA Error: "), std::string::npos);
    EXPECT_NE(lines[0].find("no web here"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERR LUA Stack: ", 0), 0u);
    EXPECT_NE(lines[1].find("traceback"), std::string::npos) << lines[1];
}

TEST_F(DiagnoseLuaTest, ErrorsInsideOneDetectorEndOnlyThatDetector) {
    // A Lua error, and entries whose fields have another type.
    EXPECT_TRUE(
        run("QV.smtp.detect = function() error('smtp broke') end\n"
            "QV.dns.detect = function() return {{type = 'bind', binversion = '9', pkgversion = '1',"
            " features = 'many'}} end\n"
            "QV.db.detect = function() return {{type = {}, binversion = '1', pkgversion = '1'}} end"));
    // Each heading or label is printed before the value behind it is fetched, so a failing
    // detector leaves its text unfinished and the next section follows at once. With type = {} the
    // database section stops after " - Found '", which is why "Checking for DNS" comes directly
    // behind the quote.
    const std::string o = out.str();
    EXPECT_NE(o.find("Checking for SMTP server software:\n - found SpamAssassin"), std::string::npos) << o;
    EXPECT_NE(o.find(" - OpenDKIM: NOT FOUND\nChecking for POP/IMAP server software:\n"), std::string::npos);
    EXPECT_NE(o.find("Checking for database server software:\n - Found 'Checking for DNS"), std::string::npos)
        << o;
    EXPECT_NE(o.find("   Package version: '1'\n   DNSSEC support: "), std::string::npos) << o;
    const auto lines = errLines();
    // The log lines follow the order of the report, not that of the assignments above: SMTP, then
    // database, then DNS.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("ERR Error: ", 0), 0u);
    EXPECT_NE(lines[0].find("smtp broke"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("type must be string"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("type must be number"), std::string::npos) << lines[2];
}

TEST_F(DiagnoseLuaTest, MissingPiecesAndBrokenScripts) {
    // No PHP versions and no PHP CLI: neither block.
    EXPECT_TRUE(run("QVS.web.phpVersions = {}\nQV.web.PHPCLI = nil"));
    EXPECT_EQ(out.str().find(" - PHP"), std::string::npos);
    EXPECT_EQ(out.str().find("PHP CLI"), std::string::npos);

    // A PHP CLI that is a table ends the web detector after the label.
    out.str("");
    EXPECT_TRUE(run("QV.web.PHPCLI = {}"));
    EXPECT_NE(out.str().find(" - default PHP CLI: Checking for FTP server software:\n"), std::string::npos)
        << out.str();
    EXPECT_EQ(errLines().back(), "ERR Error: Value table not convertible to string");

    // A distribution field of another type, and a script that does not load.
    out.str("");
    // A bad distribution field fails the run as a whole, unlike a bad field inside a detector, and
    // does so before the first "Checking" heading.
    EXPECT_FALSE(run("QV.distribution.codename = true"));
    EXPECT_EQ(errLines().back(), "ERR Error: Value boolean not convertible to string");
    EXPECT_EQ(out.str().find("Checking"), std::string::npos);
    EXPECT_FALSE(diagnoseLua(dir.write("quelvane.lua", "this is not lua (")));
    // A script that cannot be parsed also logs an error and a stack line, so the error is the last
    // but one. Nothing was running yet, and the stack text is empty.
    EXPECT_NE(errLines()[errLines().size() - 2].find("ERR LUA Error: "), std::string::npos);
    EXPECT_EQ(errLines().back(), "ERR LUA Stack: ");
}

TEST_F(DiagnoseLuaTest, MainScriptPublishesThePhpVersionsWhenItLoads) {
    QvLua lua;
    lua.runFile(qvtest::sourceDir() + "/lua/quelvane.lua");
    // The report lists PHP versions from this global table, which has to exist as soon as the
    // script is loaded, without a detector being called first.
    EXPECT_EQ(qvtest::eval(lua, "return type(QVS.web.phpVersions)"), "table");
}
