/*
 * Tests the command line of the agent, its help and version texts, and the example configuration
 * against the table of settings. The parsing tests go through parseClientOptions(), which hands
 * ClientMain::parseOptions() an argument vector like main()'s and collects the request, the
 * options and the error output. Texts are compared whole, so any change of wording has to be made
 * here as well.
 */
#include "client/ClientMain.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ClientOptionsResult {
    ClientMain::Request request;
    ClientMain::Options options;
    std::string err;
};

ClientOptionsResult parseClientOptions(std::vector<std::string> args) {
    // The program's name takes the place of argv[0]; the error messages expected below begin with
    // it.
    args.insert(args.begin(), "qvclient");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until
    // parseOptions() has returned. The closing null is what main() gets too, and size() does not
    // count it.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ClientOptionsResult result;
    // The capture must be ended before the result is returned, or the next call would start a
    // second one. The function runs many times in one process, so parseOptions() has to start
    // afresh each time.
    testing::internal::CaptureStderr();
    result.request = ClientMain::parseOptions(int(args.size()), argv.data(), result.options);
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace

TEST(ClientOptions, RequestsAndErrors) {
    using namespace ClientMain;
    using ClientRequest = ClientMain::Request;
    struct Case {
        std::vector<std::string> args;
        ClientRequest request;
        std::string err;
    };
    // Arguments are taken from left to right and the first error ends the parsing: "-x -h" is an
    // error, "-h -x" is help. Help also wins over a command before it, as in "-s --help", but a
    // version request after "-s" counts as a second command. The commands of -k are
    // case-sensitive, and an unprintable option character is shown escaped.
    const std::vector<Case> cases = {
        {{}, NONE, ""},
        {{"-d", "-f"}, NONE, ""},
        {{"-k", "start"}, START, ""},
        {{"-k", "stop"}, STOP, ""},
        {{"-k", "reload"}, RELOAD, ""},
        {{"--status"}, STATUS, ""},
        {{"--diag"}, DIAG, ""},
        {{"-h", "-x"}, HELP, ""},
        {{"-s", "--help"}, HELP, ""},
        {{"-v", "-s"}, VERSION, ""},
        {{"-x", "-h"}, CLI_ERROR, "[ERROR] qvclient: unknown option '-x'\n"},
        {{"-s", "-v"}, CLI_ERROR, "[ERROR] qvclient: called with multiple commands (use '-h' for help)\n"},
        {{"-s", "-k", "stop"},
         CLI_ERROR,
         "[ERROR] qvclient: called with multiple commands (use '-h' for help)\n"},
        {{"-k", "restart"}, CLI_ERROR, "[ERROR] qvclient: unknown command 'restart'\n"},
        {{"-k", "Stop"}, CLI_ERROR, "[ERROR] qvclient: unknown command 'Stop'\n"},
        {{"-c"}, CLI_ERROR, "[ERROR] qvclient: option '-c' requires an argument.\n"},
        {{"-k"}, CLI_ERROR, "[ERROR] qvclient: option '-k' requires an argument.\n"},
        {{"--bogus"}, CLI_ERROR, "[ERROR] qvclient: unknown option '--bogus'\n"},
        {{"\x01"}, CLI_ERROR, "[ERROR] qvclient: too many arguments\n"},
        {{"-\x01"}, CLI_ERROR, "[ERROR] qvclient: unknown option '-\\x01'\n"},
        {{"extra"}, CLI_ERROR, "[ERROR] qvclient: too many arguments\n"},
    };
    for (const auto& c : cases) {
        // The arguments joined by spaces, to tell in a failure which case it was.
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        auto got = parseClientOptions(c.args);
        EXPECT_EQ(got.request, c.request) << shown;
        EXPECT_EQ(got.err, c.err) << shown;
    }
}

TEST(ClientOptions, ConfigAndForegroundKept) {
    auto got = parseClientOptions({"--config=/tmp/x.conf", "--foreground"});
    EXPECT_EQ(got.request, ClientMain::NONE);
    EXPECT_EQ(got.options.configPath, "/tmp/x.conf");
    EXPECT_TRUE(got.options.foreground);
    // Nothing of the call before may remain: without arguments the default path and the background
    // start are back.
    got = parseClientOptions({});
    EXPECT_EQ(got.options.configPath, "/etc/quelvane/qvclient.conf");
    EXPECT_FALSE(got.options.foreground);
}

TEST(ClientOptions, UsageAndVersionTexts) {
    ClientMain::Options options;
    // The usage line shows the program as it was called, path included, while the version line
    // does not depend on it.
    options.program = "/usr/sbin/qvclient";
    testing::internal::CaptureStdout();
    ClientMain::printUsage(options);
    ClientMain::printVersion();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "Usage: /usr/sbin/qvclient [options] [command]\n"
        "\n"
        "Options:\n"
        "  -c, --config=FILE    use configuration file FILE\n"
        "                       default: /etc/quelvane/qvclient.conf\n"
        "  -f, --foreground     run in foreground\n"
        "\n"
        "Commands:\n"
        "      --diag           run diagnostics for Quelvane\n"
        "  -h, --help           show this help\n"
        "  -k <command>         control server process; commands:\n"
        "                         start  - start Quelvane Client service\n"
        "                         stop   - stop Quelvane Client service\n"
        "                         reload - reload configuration\n"
        "  -s, --status         show status of Quelvane Client service\n"
        "  -v, --version        show program version\n"
        "Quelvane Client version 3.3.0 (build 18139)\n";
    EXPECT_EQ(out, expected);
}

// The administrator's example shows every setting with its default, and no
// other: the two placeholders the agent refuses to start with stand for the
// two settings it cannot do without.
TEST(ClientOptions, ExampleConfigurationShowsEverySettingWithItsDefault) {
    auto example = qvtest::exampleSettings("qvclient.conf");
    EXPECT_EQ(example["server"], "INSERT.SERVER.NAME.HERE");
    EXPECT_EQ(example["host_id"], "YOUR HOST ID");
    // The placeholders have been checked above; they are replaced so that the loop can compare
    // these two settings like the others.
    example["server"] = example["host_id"] = "";
    for (const auto& item : ClientMain::configItems()) {
        auto shown = example.find(item.name);
        if (shown == example.end()) {
            ADD_FAILURE() << item.name << " is missing";
            // Goes on with the next setting, so that one run names all that are missing.
            continue;
        }
        EXPECT_EQ(shown->second, item.defaultValue) << item.name;
        // Whatever is still in the map after the loop is a name the agent does not know, and each
        // is reported below.
        example.erase(shown);
    }
    for (const auto& [name, value] : example) ADD_FAILURE() << name << " is not a setting";
}
