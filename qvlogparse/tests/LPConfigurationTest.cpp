/*
 * Runs readConfiguration on small files written to a temporary directory and checks either the
 * LPConfiguration it returns or the text of the exception it throws. The accepted inputs show how
 * a source line opens a block, how the action, output and include lines after it attach to that
 * block, and how keys starting with "!" apply to the whole configuration. The rejected ones pin
 * the message and the line number it names. The later tests read the shipped example and its rules
 * file from the source tree, so they depend on qvtest::sourceDir() pointing there.
 */
#include "LPConfiguration.h"
#include "Util/RegEx.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One rejected configuration: content is the whole file, and error starts with the line number,
// counted from 1.
struct ErrorCase {
    const char* name;
    const char* content;
    const char* error;  // after "<path> in line "
};

// GoogleTest builds a new fixture object for each test, so files written by one test do not reach
// another through dir.
class LPConfigurationTest : public testing::Test {
protected:
    qvtest::TempDir dir;
};

TEST_F(LPConfigurationTest, ReportsEveryErrorWithPathAndLine) {
    const ErrorCase cases[] = {
        {"action before block", "# c\n\nNEW: I x(.*)\n",
         "3: found watcher action without preceding log file"},
        {"output before block", "OUTPUT-FILE: /tmp/x\n",
         "1: found watcher action without preceding log file"},
        {"keyword alone", "/var/log/mail.log\nNEW:\n", "2: missing flags and regular expression"},
        {"keyword and blanks", "/var/log/mail.log\nDONE: \t \n", "2: missing flags and regular expression"},
        {"flags only", "/var/log/mail.log\nUPDATE: It\n", "2: missing regular expression"},
        {"eleven flags", "/l\nNEW: ---------I- (x)\n", "2: too many matches (only up to 10 allowed)"},
        {"eleventh any char", "/l\nNEW: ----------9 (x)\n", "2: too many matches (only up to 10 allowed)"},
        {"digit flag", "/l\nNEW: I1 (x)\n", "2: unknown/invalid match flag '1'"},
        {"more flags than groups", "/l\nNEW: IEX ^(x)$\n",
         "2: 3 match flags but the regular expression has 1 capturing group"},
        {"flags but no group", "/l\n\nUPDATE: I x\n",
         "3: 1 match flag but the regular expression has 0 capturing groups"},
        {"a non-capturing group is no group", "/l\nDONE: IO (x)(?:y)\n",
         "2: 2 match flags but the regular expression has 1 capturing group"},
        {"bad pattern", "/l\n# one\n\n  # two\nNEW: I (x\n",
         "5: invalid regular expression: PCRE error in '(x' (pos. 2): missing closing parenthesis"},
        {"negative grace", "!ROTATION-GRACE: -1\n",
         "1: invalid rotation grace period '-1' (seconds from 0 to 3600)"},
        {"grace beyond an hour", "\n!ROTATION-GRACE: 3600.5\n",
         "2: invalid rotation grace period '3600.5' (seconds from 0 to 3600)"},
        {"grace not a number", "!ROTATION-GRACE: 5s\n",
         "1: invalid rotation grace period '5s' (seconds from 0 to 3600)"},
        {"grace missing", "!ROTATION-GRACE:\n",
         "1: invalid rotation grace period '' (seconds from 0 to 3600)"},
    };
    for (const auto& c : cases) {
        std::string path = dir.write("c.conf", c.content);
        // Compares the complete message, so a change to the path prefix or the wording fails here
        // as well as a wrong line number.
        EXPECT_EQ(qvtest::errorText([&] { readConfiguration(path); }), path + " in line " + c.error)
            << c.name;
    }
}

TEST_F(LPConfigurationTest, MissingFileNamesPathAndReason) {
    std::string path = dir.file("none.conf");
    // No line number here, since the file fails to open before a line is read. The tail is the
    // system's text for ENOENT.
    EXPECT_EQ(qvtest::errorText([&] { readConfiguration(path); }),
              "Failed to open configuration file (" + path + "): No such file or directory");
}

TEST_F(LPConfigurationTest, ReadsBlocksActionsAndPaths) {
    // Mixes lines that must be trimmed with lines that must be passed over: blanks around a path
    // go while the one inside "mail log" stays, and "key = value" within a block is neither an
    // error nor an action.
    std::string path = dir.write("c.conf",
                                 "!STATUS-FILE: /a/status \n"
                                 "!PID-FILE:/a/pid\n"
                                 "   /var/log/mail log\t\n"
                                 "OUTPUT-FILE:  /a/one\n"
                                 "NEW: IfS   qmgr\\[\\d+\\]: (\\w+): from=<([^>]*)>, size=(\\d+)  \n"
                                 "new: I (x)\n"
                                 "key = value\n"
                                 "UPDATE: ItE\t(\\w+) to=<(.*)>()\n"
                                 "DONE: -IXRUOEFT- (a)()()()()()()()()()\n"
                                 "journald:  postfix@-.service \n"
                                 "DONE: I (b)\n"
                                 "!STATUS-FILE: /a/status2\n"
                                 "!ROTATION-GRACE: 0.25\n"
                                 "journald:\n"
                                 "DONE: I (c)\n");
    LPConfiguration cfg = readConfiguration(path);
    EXPECT_EQ(cfg.rotationGrace(), 0.25);
    // The later !STATUS-FILE: line wins, even though it stands inside a journald block: such keys
    // belong to the configuration, not to the block around them.
    EXPECT_EQ(cfg.statusFile(), "/a/status2");
    EXPECT_EQ(cfg.pidFile(), "/a/pid");
    ASSERT_EQ(cfg.logfiles().size(), 3u);
    const auto& file = cfg.logfiles()[0];
    EXPECT_EQ(file.type, LPConfiguration::LogfileType::FILE);
    EXPECT_EQ(file.name, "/var/log/mail log");
    EXPECT_EQ(file.outputFile, "/a/one");
    ASSERT_EQ(file.actions.size(), 3u);  // "new:" is not a keyword
    using F = LPConfiguration::MatchFlag;
    const auto& a0 = file.actions[0];
    EXPECT_EQ(a0.type, LPConfiguration::ActionType::NEW);
    EXPECT_EQ(a0.pattern, "qmgr\\[\\d+\\]: (\\w+): from=<([^>]*)>, size=(\\d+)");
    // Slot i describes capturing group i+1. For the line matched below, group 1 is AB12 (I), group
    // 2 is a@b (f) and group 3 is 10 (S).
    EXPECT_EQ(a0.flags[0], F::SESSION_ID);
    EXPECT_EQ(a0.flags[1], F::FROM);
    EXPECT_EQ(a0.flags[2], F::SIZE);
    // Slots beyond the flags given stay NONE, which differs from the IGNORE that a dash produces.
    EXPECT_EQ(a0.flags[3], F::NONE);
    // Lower-case f and upper-case F both give FROM, yet this rule is not exact while the DONE rule
    // below, written with F and T, is.
    EXPECT_FALSE(a0.exact);
    // Must be an ASSERT: the next line dereferences the pointer.
    ASSERT_TRUE(a0.regex);
    EXPECT_TRUE(a0.regex->match("qmgr[9]: AB12: from=<a@b>, size=10", 0));
    EXPECT_EQ(file.actions[1].type, LPConfiguration::ActionType::UPDATE);
    // A tab may separate flags and pattern. The empty group at the end gives the third flag, E, a
    // group to belong to; without it the rule would be rejected for 3 flags against 2 groups.
    EXPECT_EQ(file.actions[1].pattern, "(\\w+) to=<(.*)>()");
    const auto& a2 = file.actions[2];
    EXPECT_EQ(a2.type, LPConfiguration::ActionType::DONE);
    EXPECT_TRUE(a2.exact);
    // Expected flags for "-IXRUOEFT-" in order. Ten is the maximum, so the whole range of slots is
    // filled here.
    const F all[] = {F::IGNORE,   F::SESSION_ID, F::SKIP, F::ERROR, F::SUCCESS,
                     F::OUTBOUND, F::INBOUND,    F::FROM, F::TO,    F::IGNORE};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a2.flags[i], all[i]) << i;
    EXPECT_EQ(cfg.logfiles()[1].type, LPConfiguration::LogfileType::JOURNALD);
    EXPECT_EQ(cfg.logfiles()[1].name, "postfix@-.service");
    // The output file is kept per block: /a/one from the first block does not carry over.
    EXPECT_EQ(cfg.logfiles()[1].outputFile, "");
    // A bare "journald:" is accepted and opens a block with an empty name.
    EXPECT_EQ(cfg.logfiles()[2].name, "");
}

// Each started silently and counted nothing.
TEST_F(LPConfigurationTest, BlocksWithoutRulesAndUnknownKeysAreErrors) {
    // Holds no action, so including it must not count as giving a block a rule.
    const std::string noRules = dir.write("none.rules", "# only a comment\nOUTPUT-FILE: /x\n");
    const std::string rulesDir = dir.file("rules.d");
    // The path has to exist, so that the error comes from its being a directory and not from its
    // being absent.
    ASSERT_EQ(mkdir(rulesDir.c_str(), 0755), 0);
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"/var/log/mail.log\nOUTPUT-FILE: /o\n", "in line 1: source '/var/log/mail.log' has no rule"},
        {"/a\nNEW: f (.*)\njournald: postfix@-.service\nINCLUDE: " + noRules + "\n",
         "in line 3: source 'postfix@-.service' has no rule"},
        {"/a\nINCLUDE: " + rulesDir + "\n", "in line 2: rules file '" + rulesDir + "' is no regular file"},
        {"!PIDFILE: /run/x.pid\n/a\nNEW: f (.*)\n", "in line 1: unknown key '!PIDFILE:'"},
        {"/a\nNEW: f (.*)\n!ROTATION_GRACE: 1\n", "in line 3: unknown key '!ROTATION_GRACE:'"},
    };
    for (const Case& c : cases) {
        try {
            readConfiguration(dir.write("c.conf", c.text));
            // Reached only if readConfiguration accepted the text.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // What the start warns about: rules of the block's own beside those it
    // includes.
    const std::string rules = dir.write("r.rules", "NEW: f a=(.*)\nDONE: I b=(.*)\n");
    const LPConfiguration cfg = readConfiguration(
        dir.write("c.conf", "/a\nNEW: f own=(.*)\nINCLUDE: " + rules + "\n/b\nINCLUDE: " + rules));
    // Block /a has 1 rule of its own and 2 included ones, 3 actions in all; ownRules counts only
    // the first kind.
    EXPECT_EQ(cfg.logfiles()[0].ownRules, 1u);
    EXPECT_EQ(cfg.logfiles()[0].includes, std::vector<std::string>{rules});
    EXPECT_EQ(cfg.logfiles()[0].actions.size(), 3u);
    // Included rules alone are enough for a block: /b has none of its own and is still accepted.
    EXPECT_EQ(cfg.logfiles()[1].ownRules, 0u);
}

// An empty file is valid and yields the defaults, among them a grace period of 5 seconds. A final
// rule without a line feed must still be read, or /x would have no rule.
TEST_F(LPConfigurationTest, EmptyFileAndLastLineWithoutLineFeed) {
    LPConfiguration empty = readConfiguration(dir.write("e.conf", ""));
    EXPECT_TRUE(empty.logfiles().empty());
    EXPECT_EQ(empty.statusFile(), "");
    EXPECT_EQ(empty.rotationGrace(), 5.0);
    LPConfiguration last = readConfiguration(dir.write("l.conf", "/x\nNEW: f (.*)"));
    ASSERT_EQ(last.logfiles().size(), 1u);
    EXPECT_EQ(last.logfiles()[0].actions.size(), 1u);
}

TEST_F(LPConfigurationTest, SharesCompiledPatternWithCopies) {
    LPConfiguration cfg = readConfiguration(dir.write("c.conf", "/x\nNEW: f (.*)\n"));
    LPConfiguration copy = cfg;
    // Equal addresses show that copying a configuration shares the compiled expression instead of
    // compiling it again.
    EXPECT_EQ(copy.logfiles()[0].actions[0].regex.get(), cfg.logfiles()[0].actions[0].regex.get());
}

}  // namespace

// The administrator's example watches postfix's log into the statistics file
// the agent reports, with the rules the daemon's own tests run on real
// postfix lines.
TEST_F(LPConfigurationTest, ExampleWatchesTheMailLogWithTheTestedRules) {
    // The example includes the rules file the install puts under /usr/share.
    const std::string installed = "INCLUDE: /usr/share/quelvane/qvlogparse.rules\n";
    const std::string source = qvtest::sourceDir() + "/etc/qvlogparse.rules";
    std::string text = qvtest::readFile(qvtest::sourceDir() + "/etc/qvlogparse.conf");
    // Guards the replace below, which would throw std::out_of_range if the line were not found.
    ASSERT_NE(text.find(installed), std::string::npos);
    // Points the include at the source tree, so the test runs without an installed rules file.
    text.replace(text.find(installed), installed.size(), "INCLUDE: " + source + "\n");
    qvtest::TempDir dir;
    const LPConfiguration cfg = readConfiguration(dir.write("qvlogparse.conf", text));
    EXPECT_EQ(cfg.statusFile(), "/var/lib/quelvane/qvlogparse.status");
    EXPECT_EQ(cfg.pidFile(), "/run/qvlogparse.pid");
    ASSERT_EQ(cfg.logfiles().size(), 1u);
    // The journal, whose entries name their writer: a syslog file takes
    // what any local account writes.
    EXPECT_EQ(cfg.logfiles()[0].type, LPConfiguration::LogfileType::JOURNALD);
    EXPECT_EQ(cfg.logfiles()[0].name, "postfix@-.service");
    EXPECT_EQ(cfg.logfiles()[0].outputFile, "/var/lib/quelvane/smtp.stats");

    const std::string shipped = qvtest::readFile(source);
    const std::string rules = qvtest::readFile(qvtest::sourceDir() + "/qvlogparse/tests/fixtures/rules.conf");
    // Keeps the unsigned subtraction below from wrapping round when the shipped file is the
    // shorter one.
    ASSERT_GE(shipped.size(), rules.size());
    // The shipped file may start with extra text but must end with the fixture byte for byte: with
    // sizes 1200 and 1000, the part from offset 200 is compared.
    EXPECT_EQ(shipped.substr(shipped.size() - rules.size()), rules);
    // The fixture has no source line, so "/log" is put in front to give its rules a block. Equal
    // counts mean that whatever precedes them in the shipped file adds no action.
    EXPECT_EQ(cfg.logfiles()[0].actions.size(),
              readConfiguration(dir.write("r.conf", "/log\n" + rules)).logfiles()[0].actions.size());
}

// An upgrade replaces the shipped rules file; a configuration the
// administrator edited takes them through its INCLUDE: line.
TEST_F(LPConfigurationTest, IncludeAddsTheRulesOfAFileToItsBlock) {
    qvtest::TempDir dir;
    // Also contains a path line and an OUTPUT-FILE: line. Within an included file these must
    // neither open a block nor change the output file, as the checks for one block and "/o" show.
    const std::string rules =
        dir.write("shipped.rules", "# comment\nNEW: f a=(.*)\n/other/log\nOUTPUT-FILE: /x\nDONE: I b=(.*)\n");
    LPConfiguration cfg = readConfiguration(dir.write(
        "c.conf",
        "/var/log/mail.log\nOUTPUT-FILE: /o\nNEW: f own=(.*)\nINCLUDE: " + rules + "\nUPDATE: I u=(.*)\n"));
    ASSERT_EQ(cfg.logfiles().size(), 1u);
    const auto& block = cfg.logfiles()[0];
    EXPECT_EQ(block.outputFile, "/o");
    // Included actions take the place of the INCLUDE: line, between the block's own rules before
    // and after it, so the order is own, a, b, u.
    ASSERT_EQ(block.actions.size(), 4u);
    EXPECT_EQ(block.actions[0].pattern, "own=(.*)");
    EXPECT_EQ(block.actions[1].pattern, "a=(.*)");
    EXPECT_EQ(block.actions[2].pattern, "b=(.*)");
    EXPECT_EQ(block.actions[3].pattern, "u=(.*)");
    // Each case breaks one condition: an enclosing block, an absolute path, a file that opens,
    // valid rules inside it, and the size limit. The last file is one byte over maxRulesFileBytes
    // and consists of a single comment, so nothing but its size can be rejected.
    struct Case {
        std::string conf, error;
    } cases[] = {
        {"INCLUDE: " + rules + "\n", "found INCLUDE without preceding log file"},
        {"/log\nINCLUDE: shipped.rules\n", "INCLUDE needs an absolute path"},
        {"/log\nINCLUDE: " + dir.file("missing") + "\n",
         "cannot open rules file '" + dir.file("missing") + "'"},
        {"/log\nINCLUDE: " + dir.write("bad.rules", "NEW: q x\n") + "\n", "unknown/invalid match flag 'q'"},
        {"/log\nINCLUDE: " +
             dir.write("big.rules", std::string(LPConfiguration::maxRulesFileBytes + 1, '#')) + "\n",
         "rules file larger than"},
    };
    for (const Case& c : cases) {
        try {
            readConfiguration(dir.write("e.conf", c.conf));
            ADD_FAILURE() << c.conf;
        } catch (const std::exception& e) {
            // Searches for a part of the message, leaving the text around it open.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}
