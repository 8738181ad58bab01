/*
 * Exercises loading, reloading and querying the configuration table that the whole process shares
 * through cfg. A load checks a file against a list of declared directives and puts the new table
 * in force only if all of it succeeds. The tests therefore load a known baseline first and look
 * for its values after a failure. Temporary directories hold the files, and tests of relative base
 * paths also change the working directory for their duration.
 */
#include "Util/Configuration.h"
#include "Util/LogChannel.h"

#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The second field is the default and the last one says whether repeated lines collect. Only
// "listen" does so; for the others a later line replaces the earlier value.
const std::vector<Configuration::cfgItems> kItems = {
    {"base_path", "/opt/qv", 1, false},
    {"server", "panel.example", 1, false},
    {"port", "788", 1, false},
    {"listen", "any", 1, true},
};

std::string cwd() {
    char buf[PATH_MAX];
    // An empty string stands for failure here, as it does in canonical().
    return getcwd(buf, sizeof buf) ? buf : "";
}

std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    // Expected paths go through realpath() too, because the temporary directory may itself be
    // reached through a symbolic link. The path has to exist, otherwise the result is empty.
    return realpath(p.c_str(), buf) ? buf : "";
}

// Runs a test body inside another working directory.
class CwdGuard {
public:
    // The old directory is stored by the initializer, before the change. EXPECT is used because
    // the ASSERT macros return from the function, which a constructor does not permit.
    explicit CwdGuard(const std::string& dir) : _old(cwd()) { EXPECT_EQ(chdir(dir.c_str()), 0); }
    // Runs also when a failed ASSERT leaves the test early, so the following tests do not start in
    // a directory that is about to be deleted.
    ~CwdGuard() { EXPECT_EQ(chdir(_old.c_str()), 0); }

private:
    std::string _old;
};

// The fixture's temporary directory is new for each test, but the loaded table is not: it outlives
// the test, so what a case relies on must be loaded by that case.
class ConfigurationTest : public ::testing::Test {
protected:
    qvtest::TempDir dir;
    // A known table in force before each case.
    void loadBaseline() {
        // ASSERT leaves only this helper, not the test that called it; the test itself goes on.
        ASSERT_TRUE(Configuration::load(dir.write("base.conf", "server = baseline\n"), kItems, false))
            << Configuration::getLastError();
    }
};

struct Case {
    const char* name;
    std::string content;
    bool ignoreUnknown;
    std::string error;  // empty: the load succeeds
    // Lists the complete values expected for the named keys, in file order. Keys left out are not
    // checked, and the map is unused when an error is expected.
    std::map<std::string, std::vector<std::string>> values;
};

TEST_F(ConfigurationTest, FileGrammar) {
    // The rules the rows pin down: the first '=' splits name from value, blanks around both are
    // dropped, and then one enclosing pair of quotes is removed. So "a=b=c" survives as a value,
    // and a lone quote stays because it has no partner. '#' starts a comment only at the beginning
    // of a line, after optional blanks. Error messages count physical lines, including blank ones
    // and comments.
    const std::vector<Case> cases = {
        {"only comments and blanks",
         "# comment\n\n   # indented comment\n\t\n",
         false,
         "",
         {{"server", {"panel.example"}}, {"port", {"788"}}, {"listen", {"any"}}, {"base_path", {"/opt/qv"}}}},
        {"blanks around name, sign and value",
         "  server   =   a.example   \n",
         false,
         "",
         {{"server", {"a.example"}}}},
        {"CRLF line ends",
         "server = crlf.example\r\n\r\nport=99\r\n",
         false,
         "",
         {{"server", {"crlf.example"}}, {"port", {"99"}}}},
        {"last line without newline", "port = 1", false, "", {{"port", {"1"}}}},
        {"quotes keep inner blanks", "server = \"  spaced  \"\n", false, "", {{"server", {"  spaced  "}}}},
        {"two quotes give empty value", "server = \"\"\n", false, "", {{"server", {""}}}},
        {"lone and unbalanced quotes stay",
         "server = \"\nport = \"abc\n",
         false,
         "",
         {{"server", {"\""}}, {"port", {"\"abc"}}}},
        {"no escapes inside quotes", "server = \"a\\\"b\"\n", false, "", {{"server", {"a\\\"b"}}}},
        {"number sign inside value",
         "server = host # not a comment\n",
         false,
         "",
         {{"server", {"host # not a comment"}}}},
        {"further equals signs", "server = a=b=c\n", false, "", {{"server", {"a=b=c"}}}},
        {"empty value", "server =\n", false, "", {{"server", {""}}}},
        {"single directive set twice keeps last", "port = 1\nport = 2\n", false, "", {{"port", {"2"}}}},
        {"multiple directive collects in order",
         "listen = a\nlisten = b\nlisten = c\n",
         false,
         "",
         {{"listen", {"a", "b", "c"}}}},
        {"ignoreUnknown skips undeclared",
         "bogus = 1\nserver = s\nServer = t\n",
         true,
         "",
         {{"server", {"s"}}}},
        {"line without equals sign", "# c\n\nserver a\n", false, "line 3: syntax error (no '=' sign)", {}},
        {"line starting with equals sign", "port = 1\n\n   = x\n", false, "line 3: syntax error", {}},
        {"undeclared directive",
         "server = a\nbogus = 1\n",
         false,
         "line 2: unknown configuration directive bogus",
         {}},
        {"wrong case", "Server = a\n", false, "line 1: unknown configuration directive Server", {}},
        {"inner blanks belong to the name",
         "ser ver = a\n",
         false,
         "line 1: unknown configuration directive ser ver",
         {}},
        {"ignoreUnknown keeps syntax errors",
         "bogus = 1\nno sign\n",
         true,
         "line 2: syntax error (no '=' sign)",
         {}},
        {"blank CR line counts", "\r\n\r\nport\r\n", false, "line 3: syntax error (no '=' sign)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloaded for each row, because a successful row before it has replaced both the table
        // and the remembered file name.
        loadBaseline();
        bool ok = Configuration::load(dir.write("case.conf", c.content), kItems, c.ignoreUnknown);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << Configuration::getLastError();
            for (const auto& [key, vals] : c.values) {
                // operator[] yields the first value of a directive and getStringList() all of
                // them, so both views are compared with the same list.
                EXPECT_EQ((*cfg)[key.c_str()], vals.front()) << key;
                EXPECT_EQ(cfg->getStringList(key.c_str()), vals) << key;
            }
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(Configuration::getLastError(), c.error);
            // The previous table stays in force.
            EXPECT_EQ((*cfg)["server"], "baseline");
            // The remembered name must stay with the table in force, since reload() reads that
            // file again.
            EXPECT_EQ(Configuration::_filename, dir.file("base.conf"));
        }
    }
}

TEST_F(ConfigurationTest, MultipleDirectiveFirstValueAndDefault) {
    ASSERT_TRUE(Configuration::load(dir.write("a.conf", "listen = x\nlisten = y\n"), kItems, false));
    EXPECT_EQ((*cfg)["listen"], "x");
    ASSERT_TRUE(Configuration::load(dir.write("b.conf", "port = 3\n"), kItems, false));
    // The default applies only when the file has no line for the directive. It is not mixed with
    // values that are set, which is why "x" came first above.
    EXPECT_EQ(cfg->getStringList("listen"), std::vector<std::string>{"any"});
    // A name declared twice takes the later declaration.
    auto twice = kItems;
    // The later declaration replaces the earlier one as a whole: its flag makes the last line win,
    // giving "y", and its default "later" takes the place of "any".
    twice.push_back({"listen", "later", 1, false});
    ASSERT_TRUE(Configuration::load(dir.write("c.conf", "listen = x\nlisten = y\n"), twice, false));
    EXPECT_EQ(cfg->getStringList("listen"), std::vector<std::string>{"y"});
    ASSERT_TRUE(Configuration::load(dir.write("d.conf", ""), twice, false));
    EXPECT_EQ((*cfg)["listen"], "later");
}

TEST_F(ConfigurationTest, UndeclaredNames) {
    loadBaseline();
    // The two accessors treat an undeclared name differently: the list form returns an empty list,
    // while operator[] throws and names the key.
    EXPECT_TRUE(cfg->getStringList("nope").empty());
    try {
        (void)(*cfg)["nope"];
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration key requested (nope)!");
    }
    Configuration fresh;  // a table nothing was loaded into declares nothing
    EXPECT_THROW((void)fresh["server"], std::runtime_error);
}

TEST_F(ConfigurationTest, UnreadableFiles) {
    loadBaseline();
    EXPECT_FALSE(Configuration::load(dir.file("missing.conf"), kItems, false));
    EXPECT_EQ(Configuration::getLastError(), "No such file or directory");
    EXPECT_FALSE(Configuration::load(dir.path(), kItems, false));
    EXPECT_EQ(Configuration::getLastError(), "Is a directory");
    EXPECT_EQ((*cfg)["server"], "baseline");
    // A later success leaves the old message.
    loadBaseline();
    // The message is not cleared by success, so it says something only right after a load or
    // reload that returned false.
    EXPECT_EQ(Configuration::getLastError(), "Is a directory");
}

TEST_F(ConfigurationTest, BasePathRules) {
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("real/sub").c_str(), 0700), 0);
    // The link target is relative, so it points to "real" beside it, and a canonical path through
    // the link shows "real" instead of "link".
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    const std::string root = canonical(dir.path());
    // A relative value loses its last component and the rest is resolved. "link/sub/leaf" resolves
    // "link/sub", so the leaf need not exist; "link/sub/" first loses its slash, then "sub", and
    // leaves "link", which is root + "/real".
    struct BaseCase {
        std::string value;
        std::string expected;
    } cases[] = {
        {"/does/not/exist", "/does/not/exist"},  // absolute: kept as it is
        {"", root},                              // empty: the working directory
        {"plain", root},                         // no slash: the working directory
        {"link/sub/leaf", root + "/real/sub"},   // the canonical directory part
        {"link/sub/", root + "/real"},           // trailing slashes do not count
        {"./real/", root},
    };
    // Relative values are resolved against the working directory, so it has to be the one holding
    // "real" and "link".
    CwdGuard in(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(
            Configuration::load(dir.write("c.conf", "base_path = \"" + c.value + "\"\n"), kItems, false));
        EXPECT_EQ((*cfg)["base_path"], c.expected);
    }

    loadBaseline();
    try {
        // An unresolvable base path is thrown as an exception instead of being returned as false,
        // so callers of load() have to handle both. The valid "server" line ahead of it must not
        // take effect either.
        Configuration::load(dir.write("bad.conf", "server = new\nbase_path = nodir/x\n"), kItems, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "realpath(nodir) failed: No such file or directory");
    }
    EXPECT_EQ((*cfg)["server"], "baseline");
    EXPECT_EQ(Configuration::_filename, dir.file("base.conf"));
}

TEST_F(ConfigurationTest, UndeclaredBasePathIsAddedAndLogged) {
    // Collects the level name and text of each message while the object exists; DEBUG as its level
    // lets the lower-priority messages in too.
    struct Collect : LogChannel {
        Collect() : LogChannel(Log::DEBUG, {}) {}
        void log(Log::level_t level, const char*, unsigned, const std::string& msg) override {
            got.push_back(std::string(Log::levelName(level)) + " " + msg);
        }
        std::vector<std::string> got;
    } collect;
    CwdGuard in(dir.path());
    // The rules passed here do not declare base_path, yet the load succeeds: the missing directive
    // is logged as an error and added with the working directory as its value.
    ASSERT_TRUE(Configuration::load(dir.write("c.conf", "name = x\n"), {{"name", "", 1, false}}, false));
    EXPECT_EQ((*cfg)["base_path"], canonical(dir.path()));
    EXPECT_EQ(cfg->getStringList("base_path").size(), 1u);
    EXPECT_EQ(collect.got, std::vector<std::string>{"ERR Configuration directive 'base_path' not found"});
}

TEST_F(ConfigurationTest, ReloadUsesRememberedFileRulesAndIgnoreFlag) {
    std::string path = dir.write("r.conf", "server = one\nbogus = 1\n");
    // The final true lets the undeclared "bogus" line pass, and reload() below has to apply the
    // same leniency without being told.
    ASSERT_TRUE(Configuration::load(path, kItems, true));
    EXPECT_EQ((*cfg)["server"], "one");

    dir.write("r.conf", "server = two\nbogus = 2\nlisten = a\nlisten = b\n");
    ASSERT_TRUE(Configuration::reload()) << Configuration::getLastError();
    EXPECT_EQ((*cfg)["server"], "two");
    // The list holds just the lines of the new file, without the default that was in force before.
    EXPECT_EQ(cfg->getStringList("listen"), (std::vector<std::string>{"a", "b"}));

    dir.write("r.conf", "server = three\nbroken\n");
    EXPECT_FALSE(Configuration::reload());
    EXPECT_EQ(Configuration::getLastError(), "line 2: syntax error (no '=' sign)");
    // A reload that fails keeps the values of the last good one, not those of the first load.
    EXPECT_EQ((*cfg)["server"], "two");

    // A failed load changes the ignore flag that reload uses.
    EXPECT_FALSE(Configuration::load(dir.file("missing.conf"), kItems, false));
    dir.write("r.conf", "server = four\nbogus = 4\n");
    EXPECT_FALSE(Configuration::reload());
    EXPECT_EQ(Configuration::getLastError(), "line 2: unknown configuration directive bogus");
}

}  // namespace
