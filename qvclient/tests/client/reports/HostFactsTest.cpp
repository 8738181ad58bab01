#include "client/reports/HostFacts.h"

#include "common/host/HostInfo.h"
#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// A main script stand-in: every function and value the host facts read, in
// its well-formed shape. Cases replace pieces of it.
const char* const kHostFactsScript = R"lua(
QV.distribution = {name = "debian", codename = "bookworm", family = "debian",
                   version = "12.5", description = "Debian GNU/Linux 12 (bookworm)"}
QV.quelvane.getSysconfig = function(part)
    if part == nil then return {distribution = "debian"} end
    return {part = part}
end
QV.web = {
    detect = function()
        return {nginx = {type = "nginx", configfile = "/etc/nginx/nginx.conf"},
                apache = {type = "apache", config = "/a.conf", configfile = "/kept"}}
    end,
    getPHP = function() return {{version = "8.2"}, {version = "7.4"}} end,
}
QVS.web = {lac = "licence"}
QV.dns = {detect = function() return {{type = "bind", configfile = "/etc/bind/named.conf", features = 1}} end}
QV.smtp = {detect = function() return {postfix = {type = "postfix", config = "/etc/postfix/main.cf"}} end}
QV.popimap = {detect = function()
    return {dovecot = {type = "dovecot", configfile = "/etc/dovecot/dovecot.conf"}}
end}
QV.db = {detect = function() return nil end}
QV.ftp = {detect = function() return {} end}
QV.backup = {detect = function() return "restic" end}
)lua";

json hostFactsRun(QvLua& lua, const std::string& change = "") {
    lua.runString(kHostFactsScript);
    if (!change.empty()) lua.runString(change);
    return collectHostInfo(lua);
}

// The lines of the host facts themselves, not those of the Lua modules;
// without the traceback lines unless asked.
std::vector<std::string> hostFactsErrLines(const qvtest::LogCapture& log, bool tracebacks = false) {
    std::vector<std::string> out;
    for (auto& l : log.got) {
        // rfind with position 0 can match nowhere but at the start, so these are prefix tests. A
        // line starting with "ERR [LUA]" passes the first test too and needs the second one to be
        // dropped.
        if (l.rfind("ERR ", 0) != 0 || l.rfind("ERR [LUA]", 0) == 0) continue;
        // A raised Lua error logs its traceback as an ERR line of its own after the message.
        // Dropping it lets the tables list one line per failure.
        if (!tracebacks && l.rfind("ERR Stacktrace: ", 0) == 0) continue;
        out.push_back(l);
    }
    return out;
}

class HostFactsTest : public qvtest::LuaTest {};

TEST_F(HostFactsTest, WellFormedScriptGivesEveryMemberNormalised) {
    // Declared before the state, so it exists while the scripts run and is destroyed after the Lua
    // state.
    qvtest::LogCapture log;
    QvLua lua;
    json f = hostFactsRun(lua);

    EXPECT_TRUE(f["sysname"].is_string());
    // A failed step stores the string "?", so being a string does not yet prove success.
    EXPECT_NE(f["sysname"], "?");
    EXPECT_TRUE(f["sysrelease"].is_string());
    EXPECT_EQ(f["distribution"], "debian");
    EXPECT_EQ(f["distversion"], "12.5");
    EXPECT_EQ(f["distdescription"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(f["sysconfig"], json({{"distribution", "debian"}}));
    EXPECT_EQ(f["sysconfig.web"], json({{"part", "sysconfig.web"}}));

    // configfile moves to config; an entry that has config stays as it is.
    EXPECT_EQ(f["webserver"], json::parse(R"({"nginx": {"type": "nginx", "config": "/etc/nginx/nginx.conf"},
        "apache": {"type": "apache", "config": "/a.conf", "configfile": "/kept"}})"));
    // The script returns versions alone; "lang": 1 is added to the entries during the collection.
    EXPECT_EQ(f["webruntimes"],
              json::parse(R"([{"version": "8.2", "lang": 1}, {"version": "7.4", "lang": 1}])"));
    EXPECT_EQ(f["lac"], "licence");
    EXPECT_EQ(f["dnsserver"],
              json::parse(R"([{"type": "bind", "config": "/etc/bind/named.conf", "features": 1}])"));
    EXPECT_EQ(f["smtpserver"],
              json::parse(R"({"postfix": {"type": "postfix", "config": "/etc/postfix/main.cf"}})"));
    // A detect that returns nil gives a null member, not a missing one. The contains check has to
    // come first: operator[] on a non-const json inserts null for a missing key, and the next
    // check would then pass by itself.
    EXPECT_TRUE(f.contains("dbserver"));
    EXPECT_TRUE(f["dbserver"].is_null());
    // An empty Lua table does not tell whether it is a list or a map; it arrives as an empty
    // array.
    EXPECT_EQ(f["ftpserver"], json::array());
    EXPECT_EQ(f["backup"], "restic");
    EXPECT_EQ(hostFactsErrLines(log), std::vector<std::string>{});
}

// The Lua conversion drops members it has no JSON form for, so a null
// "disable_cram" can only be shown on the JSON side.
TEST(HostFactsNormaliseTest, ConfigFileMovesAndNullDisableCramGoes) {
    json r = json::parse(R"({"dovecot": {"type": "dovecot", "configfile": "/d", "disable_cram": null},
        "courier": {"type": "courier", "config": "/c", "configfile": "/k", "disable_cram": null},
        "other": {"type": "x", "config": "/x", "disable_cram": false}})");
    // Copied before the first call because the function changes its argument in place.
    json web = r;
    // The second argument turns on the removal of a null "disable_cram". The value false in
    // "other" is kept, so the test is for null and not for a false value.
    hostFactsNormalise(r, true);
    EXPECT_EQ(r, json::parse(R"({"dovecot": {"type": "dovecot", "config": "/d"},
        "courier": {"type": "courier", "config": "/c", "configfile": "/k"},
        "other": {"type": "x", "config": "/x", "disable_cram": false}})"));
    hostFactsNormalise(web);
    EXPECT_EQ(web["dovecot"], json::parse(R"({"type": "dovecot", "config": "/d", "disable_cram": null})"));

    json list = json::parse(R"([{"configfile": "/a"}, {}])");
    hostFactsNormalise(list);
    // An entry with neither member still gets "config", as null, so readers can rely on the key
    // being there.
    EXPECT_EQ(list, json::parse(R"([{"config": "/a"}, {"config": null}])"));
    json none = nullptr;
    // Null is what a detect without a find leaves behind; it must pass through without being
    // turned into an object.
    hostFactsNormalise(none);
    EXPECT_TRUE(none.is_null());
}

// Each row: a change to the script, the members that must hold a value
// afterwards (JSON; "absent" for a missing member) and the ERR lines.
struct HostFactsCase {
    const char* name;
    const char* change;
    // A partial list: members not named here are not checked. Rows usually name the failed member
    // and some that must survive the failure.
    std::vector<std::pair<std::string, json>> expect;
    // Compared as a whole, in order and with repeats, so an empty list demands that nothing was
    // logged.
    std::vector<std::string> errors;
};

// How a failure shows depends on the step. The system name, release and sysconfig members become
// "?", while a detect that raises leaves its member out. For sysconfig false means failure, but
// nil and true are values and give null and true. A failing web detect also takes "webruntimes"
// with it, whereas a failing getPHP leaves "webserver" in place.
TEST_F(HostFactsTest, FailuresOfOneStepLeaveTheOthers) {
    // Markers that share the slot of a wanted value: the first demands that the key is missing,
    // the second that it exists with whatever value.
    const json absent = "<absent>", present = "<present>";
    // The scripts raise with level 0, which keeps Lua from putting the source position before the
    // message, so the expected lines can be compared exactly.
    const std::vector<HostFactsCase> cases = {
        {"name reports failure",
         "QV.sys.get_name = function() return nil, 'no uname', 14 end",
         {{"sysname", "?"}, {"sysrelease", present}},
         {"ERR Error while loading sysname: no uname"}},
        {"release raises",
         "QV.sys.get_release = function() error('release broke', 0) end",
         {{"sysrelease", "?"}, {"distribution", "debian"}},
         {"ERR QV.sys.get_release failed: release broke"}},
        {"sysconfig false",
         "QV.quelvane.getSysconfig = function() return false, 'unreadable' end",
         {{"sysconfig", "?"}, {"sysconfig.web", "?"}},
         {"ERR Error while loading sysconfig file", "ERR Error while loading sysconfig file"}},
        {"sysconfig raises",
         "QV.quelvane.getSysconfig = function(p) if p then error('web part', 0) end return nil end",
         {{"sysconfig", nullptr}, {"sysconfig.web", "?"}},
         {"ERR QV.quelvane.getSysconfig failed: web part"}},
        {"sysconfig true and nil",
         "QV.quelvane.getSysconfig = function(p) if p then return nil end return true end",
         {{"sysconfig", true}, {"sysconfig.web", nullptr}},
         {}},
        {"getPHP raises",
         "QV.web.getPHP = function() error('php broke', 0) end",
         {{"webruntimes", absent}, {"webserver", present}, {"dnsserver", present}},
         {"ERR QV.web.getPHP failed: php broke"}},
        {"web detect raises",
         "QV.web.detect = function() error('web broke', 0) end",
         {{"webserver", absent}, {"webruntimes", absent}, {"lac", "licence"}},
         {"ERR QV.web.detect failed: web broke"}},
        {"dns detect nil", "QV.dns.detect = function() return nil end", {{"dnsserver", nullptr}}, {}},
        {"dns module missing",
         "QV.dns = nil",
         {{"dnsserver", absent}, {"smtpserver", present}},
         {"ERR QV.dns.detect failed: 'QV.dns' is not indexable"}},
        {"backup raises",
         "QV.backup.detect = function() error('backup broke', 0) end",
         {{"backup", absent}, {"hostname", present}},
         {"ERR QV.backup.detect failed: backup broke"}},
        {"empty lac", "QVS.web.lac = {}", {{"lac", absent}}, {}},
        {"no lac", "QVS.web.lac = nil", {{"lac", absent}}, {}},
        {"number version",
         "QV.distribution.version = 12",
         {{"distversion", absent}, {"distribution", "debian"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // State and capture are made anew per row, so neither a replaced function nor a logged
        // line reaches the next row.
        qvtest::LogCapture log;
        QvLua lua;
        json f = hostFactsRun(lua, c.change);
        // The markers are tested before the value comparison. That last branch asks contains
        // before reading: for "dns detect nil" the wanted value is null, and reading a missing key
        // would insert just that null and hide the loss.
        for (const auto& [member, want] : c.expect) {
            if (want == absent)
                EXPECT_FALSE(f.contains(member)) << member;
            else if (want == present)
                EXPECT_TRUE(f.contains(member)) << member;
            else
                EXPECT_TRUE(f.contains(member) && f[member] == want)
                    << member << ": " << f.value(member, json());
        }
        EXPECT_EQ(hostFactsErrLines(log), c.errors);
    }
}

TEST_F(HostFactsTest, LuaErrorLogsTracebackAndFreesMutexes) {
    qvtest::LogCapture log;
    QvLua lua;
    // The script takes the mutex and raises before any unlock, so the release has to come from the
    // error handling.
    json f =
        hostFactsRun(lua, "QV.smtp.detect = function() QV.mutex.lock('facts.smtp') error('smtp broke') end");
    EXPECT_FALSE(f.contains("smtpserver"));
    // The step after the failed one still ran.
    EXPECT_TRUE(f.contains("popimapserver"));
    auto errs = hostFactsErrLines(log, true);
    // An ASSERT, because the checks below index both lines.
    ASSERT_EQ(errs.size(), 2u);
    // This error is raised with the default level, so Lua puts a source position between the
    // prefix and the message. The two are therefore checked separately.
    EXPECT_EQ(errs[0].rfind("ERR QV.smtp.detect failed: ", 0), 0u) << errs[0];
    EXPECT_NE(errs[0].find("smtp broke"), std::string::npos);
    EXPECT_EQ(errs[1].rfind("ERR Stacktrace: stack traceback:", 0), 0u) << errs[1];
    // The state holds the mutex no longer: taking it again would raise.
    EXPECT_NO_THROW(lua.runString("QV.mutex.lock('facts.smtp') QV.mutex.unlock('facts.smtp')"));
}

// A script that breaks the contract makes the error leave: the worker then
// stops instead of reporting half-made facts.
TEST_F(HostFactsTest, ContractBreaksLeaveTheFunction) {
    // Returning nothing differs from returning nil: a getSysconfig with no result at all throws
    // "out of range", while an explicit nil gives a null member. Likewise a missing QV.dns is
    // logged and skipped, but a missing QV.distribution or QVS.web ends the collection. Lists of
    // plain strings fail because their entries are treated as objects.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"QV.distribution = nil", "'QV.distribution' is not indexable"},
        {"QV.distribution = 'debian'", "'QV.distribution' is not indexable"},
        {"QVS.web = nil", "'QVS.web' is not indexable"},
        {"QV.sys.get_name = function() return 42 end", "type must be string"},
        {"QV.sys.get_name = function() end", "out of range"},
        {"QV.quelvane.getSysconfig = function() end", "out of range"},
        {"QV.dns.detect = function() return {'bind'} end", "cannot use operator[] with a string argument"},
        {"QV.web.getPHP = function() return {'8.2'} end", "cannot use operator[] with a string argument"},
        {"QV.db.detect = function() return {1, a = 2} end", "type_error.305"},
    };
    for (const auto& c : cases) {
        const char* change = c.first;
        const char* text = c.second;
        SCOPED_TRACE(change);
        reset();
        QvLua lua;
        std::string what = qvtest::errorText([&] { hostFactsRun(lua, change); });
        // A fragment is compared, as the rest of the message belongs to the library that raised
        // it.
        EXPECT_NE(what.find(text), std::string::npos) << what;
    }
}

// The agent's own main script, with its configuration directory and the
// host tree it reads pointed into test directories.
class HostFactsMainScriptTest : public qvtest::LuaTest {
protected:
    // Both paths are set before the script file runs, so its top-level code already finds them.
    // Without a root the tests look at the running host; with one they look at a copied tree.
    static void load(QvLua& lua, const std::string& sysconfdir, const std::string& root = "") {
        {
            // The block ends before the script is run, so the table pushed for the two fields is
            // off the stack by then.
            QvLua::StackGuard guard(lua);
            QvLua::Ref(lua, "QV")["quelvane"].push();
            lua.setField("sysconfdir", sysconfdir);
            lua.setField("root", root);
        }
        lua.runFile(qvtest::sourceDir() + "/lua/quelvane.lua");
    }
    // Gives all results of a chunk as one array, so a test can tell their number: one true gives
    // [true], a single nil gives [null], and a failure gives [false, "text"].
    static json call(QvLua& lua, const std::string& chunk) {
        QvLua::StackGuard guard(lua);
        // Whatever lies above this height after the run is a result of the chunk. The height must
        // be taken before runString.
        int base = lua.getTop();
        lua.runString(chunk);
        // Starts as an array, so that a chunk without results gives [] and not null.
        json out = json::array();
        for (int i = base + 1; i <= lua.getTop(); ++i) out.push_back(lua.toJson(i));
        return out;
    }
};

// Every detected server as the server and the diagnostics read it.
void hostFactsExpectServers(const json& f, const char* member) {
    SCOPED_TRACE(member);
    // The reference is const, and operator[] on a const json must not be given a missing key, so
    // the helper leaves before reading it.
    if (!f.contains(member)) {
        ADD_FAILURE() << "missing";
        return;
    }
    const json& v = f[member];
    // Null means that no server of this kind was found, which is a valid answer on a test host.
    if (v.is_null()) return;
    // ASSERT leaves this helper alone; the calling test goes on with its next member.
    ASSERT_TRUE(v.is_object()) << v;
    for (auto& [name, e] : v.items()) {
        // Having "config" without "configfile" shows that the entry went through the normalising
        // step.
        EXPECT_TRUE(e.contains("config") && !e.contains("configfile")) << e;
        EXPECT_TRUE(e["type"].is_string() && e["binversion"].is_string() && e["pkgversion"].is_string()) << e;
    }
}

// What is installed differs between machines, so this checks types and presence and takes null for
// a server that is not there.
TEST_F(HostFactsMainScriptTest, OnThisHostEveryMemberHasItsType) {
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    QvLua lua;
    // The directory is empty, so there is no stored sysconfig and the configuration is built from
    // the host.
    load(lua, dir.path());
    json f = collectHostInfo(lua);

    for (const char* m :
         {"sysname", "sysrelease", "distribution", "distversion", "distdescription", "hostname"}) {
        EXPECT_TRUE(f.contains(m) && f[m].is_string() && f[m] != "?") << m << ": " << f.value(m, json());
    }
    EXPECT_TRUE(f["sysconfig"].is_object()) << f["sysconfig"];
    EXPECT_TRUE(f["sysconfig.web"].is_object()) << f["sysconfig.web"];
    // "web.server" is one flat key with a dot in it, not a path into a nested object.
    EXPECT_TRUE(f["sysconfig"]["web.server"].is_string());
    for (const char* m : {"webserver", "dnsserver", "smtpserver", "popimapserver", "dbserver", "ftpserver"})
        hostFactsExpectServers(f, m);
    ASSERT_TRUE(f["webruntimes"].is_array()) << f["webruntimes"];
    for (auto& php : f["webruntimes"]) EXPECT_EQ(php["lang"], 1);
    EXPECT_TRUE(f.contains("backup") && (f["backup"].is_null() || f["backup"].is_object()));
    EXPECT_FALSE(f.contains("lac"));
    // Interface and CPU figures may be unavailable on a machine, so a missing member is accepted,
    // but a present one must have its type.
    EXPECT_TRUE(!f.contains("interfaces") || f["interfaces"].is_null() || f["interfaces"].is_object());
    EXPECT_TRUE(!f.contains("cpu_cores") || f["cpu_cores"].is_number_integer());
    EXPECT_EQ(hostFactsErrLines(log), std::vector<std::string>{});
}

// Writes a file of a copied host tree, with its directories.
void hostFactsWrite(const qvtest::TempDir& root, const std::string& name, const std::string& content) {
    // Directories that exist already are no error, so several files can share one.
    std::filesystem::create_directories(std::filesystem::path(root.file(name)).parent_path());
    root.write(name, content);
}

// A small copied host: nginx, postfix with DANE, MariaDB (whose mysqld link
// is no MySQL), two PHP versions, and a removed package that does not count.
TEST_F(HostFactsMainScriptTest, DetectsFromTheFilesAndPackagesPresent) {
    // The first directory holds the agent's configuration, the second plays the host's "/".
    qvtest::TempDir sys, root;
    const std::string r = root.path();
    hostFactsWrite(root, "etc/os-release",
                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n"
                   "VERSION_CODENAME=bookworm\n");
    // os-release says "12" and this file "12.5"; the result below must be the more exact 12.5.
    hostFactsWrite(root, "etc/debian_version", "12.5\n");
    // The binaries are empty files, so the versions expected below cannot come from running them.
    // Server versions come from the package list, PHP versions from the file names.
    for (const char* bin : {"usr/sbin/nginx", "usr/sbin/postfix", "usr/sbin/mariadbd", "usr/sbin/mysqld",
                            "usr/bin/php8.2", "usr/bin/php-cgi8.2", "usr/sbin/php-fpm8.2", "usr/bin/php7.4"})
        hostFactsWrite(root, bin, "");
    // The plain "php" name must not turn up as a third runtime, yet it is the path reported as PHP
    // command line.
    ASSERT_EQ(symlink((r + "/usr/bin/php8.2").c_str(), (r + "/usr/bin/php").c_str()), 0);
    // The module name expected below, "stream", is the file name without "50-mod-" and ".conf".
    hostFactsWrite(root, "etc/nginx/modules-enabled/50-mod-stream.conf", "");
    // The commented line names another level first, so a search that ignores the comment sign
    // would miss the "dane" setting.
    hostFactsWrite(root, "etc/postfix/main.cf",
                   "# smtp_tls_security_level = may\nsmtp_tls_security_level = dane\n");
    // The packages cover the version forms to be cut: "1.22.1-9" becomes 1.22.1, and
    // "1:10.11.6-0+deb12u1" loses both the epoch and the revision and becomes 10.11.6. postgrey
    // has a version too, but its status is "deinstall".
    hostFactsWrite(
        root, "var/lib/dpkg/status",
        "Package: nginx-core\nStatus: install ok installed\nVersion: 1.22.1-9\n\n"
        "Package: postfix\nStatus: install ok installed\nVersion: 3.7.11-0+deb12u1\n\n"
        "Package: postgrey\nStatus: deinstall ok config-files\nVersion: 1.37-1.1\n\n"
        "Package: mariadb-server-core\nStatus: install ok installed\nVersion: 1:10.11.6-0+deb12u1\n\n"
        "Package: opendkim\nStatus: install ok installed\nVersion: 2.11.0~beta2-8+deb12u1\n");

    QvLua lua;
    load(lua, sys.path(), r);
    json f = collectHostInfo(lua);

    EXPECT_EQ(f["distribution"], "debian");
    EXPECT_EQ(f["distversion"], "12.5");
    // The config path is given as the host sees it, without the test root. nginx.conf itself is
    // not in the tree, so its presence is no condition.
    EXPECT_EQ(f["webserver"], json::parse(R"({"nginx": {"type": "nginx", "binversion": "1.22.1",
        "pkgversion": "1.22.1-9", "config": "/etc/nginx/nginx.conf", "unit": "nginx", "modules": ["stream"]}})"));
    EXPECT_EQ(f["smtpserver"], json::parse(R"({"postfix": {"type": "postfix", "binversion": "3.7.11",
        "pkgversion": "3.7.11-0+deb12u1", "config": "/etc/postfix/main.cf", "unit": "postfix", "dane": true}})"));
    // The tree also has a mysqld, so a second entry here would mean that it was taken for MySQL.
    EXPECT_EQ(f["dbserver"], json::parse(R"({"mariadb": {"type": "mariadb", "binversion": "10.11.6",
        "pkgversion": "1:10.11.6-0+deb12u1", "config": "/etc/mysql/my.cnf", "unit": "mariadb"}})"));
    for (const char* none : {"dnsserver", "popimapserver", "ftpserver"})
        EXPECT_TRUE(f.contains(none) && f[none].is_null()) << none;
    // 8.2 has a CGI and an FPM binary, so "bin" is the CGI one and "fpm" is filled. 7.4 has the
    // command line binary alone: "bin" falls back to it and the "fpm" member is missing.
    EXPECT_EQ(f["webruntimes"], json::parse(R"([
        {"version": "8.2", "code": "php82", "cli": "/usr/bin/php8.2", "bin": "/usr/bin/php-cgi8.2", "api": 3,
         "fpm": {"bin": "/usr/sbin/php-fpm8.2", "pool": "/etc/php/8.2/fpm/pool.d"}, "prio": 0, "lang": 1},
        {"version": "7.4", "code": "php74", "cli": "/usr/bin/php7.4", "bin": "/usr/bin/php7.4", "api": 0,
         "prio": 2, "lang": 1}])"));
    // The PHP findings must also be in the Lua state, where other parts of the script can read
    // them.
    EXPECT_EQ(QvLua::Ref(lua, "QVS")["web"]["phpVersions"].asJson().size(), 2u);
    EXPECT_EQ(QvLua::Ref(lua, "QV")["web"]["PHPCLI"].asString(), "/usr/bin/php");
    // opendkim is present as a package entry without any file, which is enough to be detected but
    // gives "configured": false. The outer array comes from call().
    EXPECT_EQ(call(lua, "return QV.dkim.detect()"),
              json::parse(R"([{"pkgversion": "2.11.0~beta2-8+deb12u1", "configured": false}])"));
    EXPECT_EQ(call(lua, "return QV.spamassassin.detect()"), json::parse("[null]"));
    EXPECT_EQ(f["sysconfig"]["web.server"], "nginx");
    EXPECT_EQ(f["sysconfig"]["smtp.server"], "postfix");
    // A kind without a server is written as "none", while the fact member itself is null.
    EXPECT_EQ(f["sysconfig"]["dns.server"], "none");
    // The part uses the short key: "web.server" of the whole becomes "server" here.
    EXPECT_EQ(f["sysconfig.web"]["server"], "nginx");
    EXPECT_EQ(f["sysconfig.web"]["php"], "/usr/bin/php");
}

TEST_F(HostFactsMainScriptTest, SysconfigIsStoredAndReadBack) {
    qvtest::TempDir dir;
    QvLua lua;
    load(lua, dir.path());
    // Taken while no file exists, so it is the configuration built from the host. The later
    // comparison shows that writing and parsing lose nothing.
    json live = call(lua, "return QV.quelvane.getSysconfig()");
    EXPECT_EQ(call(lua, "return QV.quelvane.updateSysconfig()"), json::parse("[true]"));
    std::string stored = qvtest::readFile(dir.file("sysconfig"));
    EXPECT_NE(stored.find("web.server = "), std::string::npos) << stored;
    EXPECT_EQ(call(lua, "return QV.quelvane.getSysconfig()"), live);
    // Unchanged: nothing is rewritten, no temporary file is left.
    EXPECT_EQ(call(lua, "return QV.quelvane.updateSysconfig()"), json::parse("[true]"));
    EXPECT_EQ(qvtest::readFile(dir.file("sysconfig")), stored);
    EXPECT_FALSE(std::ifstream(dir.file("sysconfig.new")).good());
    // An unknown part is returned as false with a text, not raised.
    EXPECT_EQ(call(lua, "return QV.quelvane.getSysconfig('other')"),
              json::parse(R"([false, "unknown configuration part: other"])"));
}

TEST_F(HostFactsMainScriptTest, UnreadableSysconfigIsReportedAndKept) {
    qvtest::TempDir dir;
    // The line has the usual "key = value" form; what sets it apart is its length of more than
    // 5000 characters.
    std::string broken = "web.server = " + std::string(5000, 'x') + "\n";
    dir.write("sysconfig", broken);
    qvtest::LogCapture log;
    QvLua lua;
    load(lua, dir.path());
    json f = collectHostInfo(lua);
    EXPECT_EQ(f["sysconfig"], "?");
    EXPECT_EQ(f["sysconfig.web"], "?");
    // Two lines, because the whole and the web part are loaded by separate calls and both fail.
    EXPECT_EQ(hostFactsErrLines(log), (std::vector<std::string>{"ERR Error while loading sysconfig file",
                                                                "ERR Error while loading sysconfig file"}));
    // A failed read must not lead to the stored file being replaced by a freshly built one.
    EXPECT_EQ(qvtest::readFile(dir.file("sysconfig")), broken);
}

TEST_F(HostFactsMainScriptTest, UpdateWithoutConfigurationDirectoryFails) {
    qvtest::TempDir dir;
    QvLua lua;
    // The path is named but not created.
    load(lua, dir.file("missing"));
    json r = call(lua, "return QV.quelvane.updateSysconfig()");
    // The path is pasted into JSON text without escaping, which works as long as it holds no quote
    // or backslash.
    EXPECT_EQ(r, json::parse(R"([false, "no configuration directory )" + dir.file("missing") + "\"]"));
    // Reading still works: the configuration is built from the host.
    EXPECT_TRUE(call(lua, "return QV.quelvane.getSysconfig()")[0].is_object());
}

// Interface records as the library would return them.
struct HostFactsIfaces {
    // A deque keeps its elements in place on push_back. The records point at one another through
    // next and addrs, and callers hold references from add(), so a vector that moves its elements
    // would leave these dangling.
    std::deque<hostinfo_iface> ifaces;
    std::deque<hostinfo_addr> addrs;

    hostinfo_iface& add(const char* name, unsigned valid, unsigned flags) {
        // Zeroing sets next and addrs to null, which ends both lists, and leaves the counters at
        // 0.
        hostinfo_iface i{};
        snprintf(i.name, sizeof i.name, "%s", name);
        i.valid = valid;
        i.if_flags = flags;
        ifaces.push_back(i);
        // Linked after push_back, since the pointer must lead to the stored element and not to the
        // local copy. The predecessor is at size - 2.
        if (ifaces.size() > 1) ifaces[ifaces.size() - 2].next = &ifaces.back();
        return ifaces.back();
    }
    // Appends at the end of the interface's own chain, so the addresses keep the order of the
    // calls. The records of all interfaces share one deque.
    void addr(hostinfo_iface& i, int family, const char* text, unsigned prefix, unsigned v6 = 0) {
        hostinfo_addr a{};
        a.family = family;
        snprintf(a.address, sizeof a.address, "%s", text);
        a.prefix = prefix;
        a.v6_flags = v6;
        addrs.push_back(a);
        // A pointer to the link itself makes the first address and later ones the same case: it
        // ends on the null link, be it i.addrs or the last record's next.
        hostinfo_addr** tail = &i.addrs;
        while (*tail) tail = &(*tail)->next;
        *tail = &addrs.back();
    }
    // front() must not be called on an empty deque, so an empty list is given as null.
    const hostinfo_iface* list() const { return ifaces.empty() ? nullptr : &ifaces.front(); }
};

TEST(HostFactsInterfacesTest, OnlyLoopbackAndDownInterfacesGiveNull) {
    HostFactsIfaces l;
    l.add("lo", HOSTINFO_IFACE_FLAGS | HOSTINFO_IFACE_COUNTERS, IFF_UP | IFF_LOOPBACK);
    // The flags are marked as known and lack IFF_UP, so the interface counts as down. With no
    // interface left the result is null and not an empty object.
    l.add("eth1", HOSTINFO_IFACE_FLAGS | HOSTINFO_IFACE_COUNTERS, 0);
    EXPECT_TRUE(hostFactsInterfaces(l.list()).is_null());
    EXPECT_TRUE(hostFactsInterfaces(nullptr).is_null());
}

TEST(HostFactsInterfacesTest, MembersAddressesAndUnknownFlags) {
    HostFactsIfaces l;
    hostinfo_iface& eth = l.add(
        "eth0", HOSTINFO_IFACE_FLAGS | HOSTINFO_IFACE_HWADDR | HOSTINFO_IFACE_COUNTERS, IFF_UP | IFF_RUNNING);
    const unsigned char mac[6] = {0x52, 0x54, 0x00, 0xab, 0x0c, 0xff};
    memcpy(eth.hwaddr, mac, 6);
    // The largest 32-bit value must come out as a positive number, unchanged.
    eth.rx_bytes = 4294967295u;
    eth.tx_bytes = 12;
    l.addr(eth, AF_INET, "192.0.2.10", 24);
    l.addr(eth, AF_INET6, "fe80::1", 64, HOSTINFO_V6_LINKLOCAL);
    l.addr(eth, AF_INET6, "2001:db8::10", 64);
    l.addr(eth, AF_INET, "127.0.0.2", 8);
    l.addr(eth, AF_INET6, "::1", 128, HOSTINFO_V6_LOOPBACK);
    l.addr(eth, AF_PACKET, "x", 0);
    // Flags unknown: not left out; nothing known about it: null.
    l.add("tun0", 0, 0);
    // A flags value of 0 does not make this one down, because the flags are not marked as known.
    // Its counters are, so the untouched tx_bytes is reported as 0 and not left out.
    hostinfo_iface& wg = l.add("wg0", HOSTINFO_IFACE_COUNTERS, 0);
    wg.rx_bytes = 1;

    json got = hostFactsInterfaces(l.list());
    // The length is named "mask" for IPv4 and "prefix" for IPv6. Member order does not matter in
    // this comparison, but the order in "ips" does.
    EXPECT_EQ(got, json::parse(R"({
        "eth0": {"mac": "52:54:00:ab:0c:ff", "bytes_in": 4294967295, "bytes_out": 12,
                 "ips": [{"version": 4, "addr": "192.0.2.10", "mask": 24},
                         {"version": 6, "addr": "2001:db8::10", "prefix": 64},
                         {"version": 4, "addr": "127.0.0.2", "mask": 8}]},
        "tun0": null,
        "wg0": {"bytes_in": 1, "bytes_out": 0}})"));
}

TEST(HostFactsCpuTest, CoresThreadsAndCacheFromTheKnownFigures) {
    struct Row {
        const char* name;
        uint16_t flags;
        unsigned sockets, cores, extra;
        // Compared as a whole object, so a member too many fails the row as well.
        json want;
    };
    const uint16_t all = HOSTINFO_CPU_SOCKETS | HOSTINFO_CPU_CORES | HOSTINFO_CPU_SIBLINGS;
    // Cores and extra threads count per socket: 2 sockets with 4 cores give 8, and with 4 extra
    // threads 2 * (4 + 4) = 16 threads. An unknown socket or core figure counts as 1, and so does
    // a core count of 0, giving 1 core and 1 + 1 = 2 threads. Without extra threads "cpu_threads"
    // is left out. The last row has figures but no flags, so they are ignored.
    const std::vector<Row> rows = {
        {"two sockets with threads", all, 2, 4, 4, {{"cpu_cores", 8}, {"cpu_threads", 16}}},
        {"siblings equal cores", all, 2, 4, 0, {{"cpu_cores", 8}}},
        {"no socket figure", HOSTINFO_CPU_CORES, 0, 4, 0, {{"cpu_cores", 4}}},
        {"sockets only", HOSTINFO_CPU_SOCKETS, 2, 0, 0, {{"cpu_cores", 2}}},
        {"zero cores count as one",
         HOSTINFO_CPU_SOCKETS | HOSTINFO_CPU_CORES | HOSTINFO_CPU_SIBLINGS,
         1,
         0,
         1,
         {{"cpu_cores", 1}, {"cpu_threads", 2}}},
        {"threads without cores", HOSTINFO_CPU_SIBLINGS, 0, 0, 4, json::object()},
        {"nothing", 0, 2, 4, 4, json::object()},
    };
    for (const auto& r : rows) {
        hostinfo_cpu_id id{};
        id.flags = r.flags;
        id.sockets = r.sockets;
        id.cores = r.cores;
        id.extra_threads = r.extra;
        // Must start as an object: rows without known figures expect {}, and an untouched default
        // json would be null.
        json facts = json::object();
        hostFactsCpu(id, facts);
        EXPECT_EQ(facts, r.want) << r.name;
    }

    hostinfo_cpu_id id{};
    // No socket or core flag is set, so the result must not contain "cpu_cores".
    id.flags = HOSTINFO_CPU_VENDOR | HOSTINFO_CPU_MODEL | HOSTINFO_CPU_CACHE;
    snprintf(id.vendor, sizeof id.vendor, "GenuineIntel");
    snprintf(id.model, sizeof id.model, "Xeon");
    id.cache_kb = 16384;
    json facts = json::object();
    hostFactsCpu(id, facts);
    EXPECT_EQ(facts,
              json::parse(R"({"cpu_vendor": "GenuineIntel", "cpu_model": "Xeon", "cpu_cache": 16384})"));
}

}  // namespace
