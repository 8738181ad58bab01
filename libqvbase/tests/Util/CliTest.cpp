#include "Util/Cli.h"
#include "Util/LogChannel.h"

#include "ConsoleCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>
#include <clocale>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Collect = qvtest::LogCapture;

// Pretends the locale gave this character set.
void useCharset(const std::string& charset) {
    Cli::_charset = charset;
    Cli::_language = "de";
    Cli::_initialized = true;
}

TEST(CliTest, PlainLocaleFallsBackToAsciiAndEnglish) {
    std::string old = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    useCharset("UTF-8");  // a reload replaces what was there
    Cli::loadLocale();
    EXPECT_EQ(Cli::getCharset(), "ANSI_X3.4-1968");
    EXPECT_EQ(Cli::getLanguage(), "en");
    Cli::_initialized = false;
    EXPECT_EQ(Cli::getCharset(), "ANSI_X3.4-1968");  // loads on first use
    EXPECT_TRUE(Cli::_initialized);
    setlocale(LC_ALL, old.c_str());
}

TEST(CliTest, Conversion) {
    useCharset("UTF-8");
    const std::string invalid = "ok \xff\xfe \xc3";
    EXPECT_EQ(Cli::utf8ToLocal(invalid), invalid);

    useCharset("ISO-8859-1");
    EXPECT_EQ(Cli::utf8ToLocal("Gr\xc3\xbc\xc3\x9f"
                               "e"),
              "Gr\xfc\xdf"
              "e");
    EXPECT_EQ(Cli::utf8ToLocal("5 \xe2\x82\xac"), "5 EUR");  // transliterated
    EXPECT_EQ(Cli::utf8ToLocal(invalid), invalid);
    EXPECT_EQ(Cli::utf8ToLocal("after \xc3\xa4"), "after \xe4");  // a failure leaves the converter usable
    EXPECT_EQ(Cli::utf8ToLocal(""), "");
}

TEST(CliTest, UnknownCharsetIsLoggedOnceAndConvertsNothing) {
    Cli::_iconvMap.clear();  // converters live for the whole process
    Collect collect;
    useCharset("NO-SUCH-CHARSET-42");
    const std::string text =
        "Gr\xc3\xbc\xc3\x9f"
        "e";
    EXPECT_EQ(Cli::utf8ToLocal(text), text);
    EXPECT_EQ(Cli::utf8ToLocal(text), text);
    EXPECT_EQ(collect.got,
              std::vector<std::string>{"INFO output charset 'NO-SUCH-CHARSET-42//TRANSLIT' not supported"});
}

// The charset message was logged with the position of the code that logs it;
// its line carries none.
TEST(CliTest, CharsetMessageLoggedWithoutSourcePosition) {
    Cli::_iconvMap.clear();
    Collect collect;
    useCharset("NO-SUCH-CHARSET-43");
    Cli::utf8ToLocal("x");
    ASSERT_EQ(collect.got.size(), 1u);
    EXPECT_EQ(collect.where[0], "");
}

void writeError(int fd, const std::string& msg) {
    qvtest::FdRedirect r(2, fd);
    EXPECT_EQ(&Cli::error(msg), &std::cerr);
}

// The error line used to lose its colour sequences when standard error was
// not a terminal; its form is fixed wherever it goes.
TEST(CliTest, ErrorColourKeptWhenStandardErrorIsNotATerminal) {
    qvtest::TempDir dir;
    std::string path = dir.file("err");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    writeError(fd, "disk full");
    close(fd);
    EXPECT_EQ(qvtest::readFile(path), "\033[31mError:\033[0m disk full\n");

    qvtest::RawPty pty;
    writeError(pty.slave(), "disk full");
    EXPECT_EQ(pty.readLines(1), "\033[31mError:\033[0m disk full\n");
}

// Writes one error line through the front end into fd.
void writeFrontendError(const Cli::Frontend& front, int fd) {
    qvtest::FdRedirect r(2, fd);
    front.error("/usr/sbin/qvd", front.withArg("unknown option '-%s'", "x"));
}

// The two forms of the daemons' error line: red around "[ERROR]" or inside
// the brackets, and no colour at all off a terminal.
TEST(CliTest, FrontendErrorLineForms) {
    using Red = Cli::Frontend::Red;
    struct Case {
        Red red;
        std::string onTerminal;
    };
    const Case cases[] = {
        {Red::AroundBrackets, "\033[31m[ERROR]\033[0m /usr/sbin/qvd: unknown option '-x'\n"},
        {Red::InsideBrackets, "[\033[31mERROR\033[0m] /usr/sbin/qvd: unknown option '-x'\n"},
    };
    for (const Case& c : cases) {
        const Cli::Frontend front("qvtest-no-catalogue", c.red);
        qvtest::TempDir dir;
        const std::string path = dir.file("err");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        writeFrontendError(front, fd);
        close(fd);
        EXPECT_EQ(qvtest::readFile(path), "[ERROR] /usr/sbin/qvd: unknown option '-x'\n");

        qvtest::RawPty pty;
        writeFrontendError(front, pty.slave());
        EXPECT_EQ(pty.readLines(1), c.onTerminal);
    }
}

// Every "%s" of the format takes the value, and one the value brings along
// stays as it is.
TEST(CliTest, FrontendWithArgReplacesEveryPlaceholderOnce) {
    const Cli::Frontend front("qvtest-no-catalogue", Cli::Frontend::Red::AroundBrackets);
    EXPECT_EQ(front.withArg("'%s' or '%s'", "--%s"), "'--%s' or '--%s'");
    EXPECT_EQ(front.withArg("too many arguments", "x"), "too many arguments");
    EXPECT_EQ(front.withArg("unknown option '-%s'", ""), "unknown option '-'");
}

TEST(CliTest, FrontendLoadConfigurationGivesTheLevelOrTheProblem) {
    const Cli::Frontend front("qvtest-no-catalogue", Cli::Frontend::Red::AroundBrackets);
    const std::vector<Configuration::cfgItems> items = {{"log_level", "info", 1, false}};
    qvtest::TempDir dir;
    std::string problem;

    EXPECT_EQ(front.loadConfiguration(dir.write("good.conf", "log_level = debug\n"), items, problem),
              std::optional<Log::level_t>(Log::DEBUG));
    EXPECT_EQ(problem, "");

    EXPECT_EQ(front.loadConfiguration(dir.write("loud.conf", "log_level = loud\n"), items, problem),
              std::nullopt);
    EXPECT_EQ(problem, "Invalid log_level: loud");

    const std::string missing = dir.file("missing.conf");
    EXPECT_EQ(front.loadConfiguration(missing, items, problem), std::nullopt);
    EXPECT_EQ(problem, "Error while loading configuration from '" + missing + "': No such file or directory");
}

}  // namespace
