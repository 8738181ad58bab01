#include "ToolOutput.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(ToolOutput, KeepsHeadAndTailAndCountsWhatLiesBetween) {
    ToolOutput small(64, 64);
    small.append("short\n", 6);
    EXPECT_EQ(small.text(), "short\n");

    // Fed in small pieces, as a pipe delivers them.
    ToolOutput big(70, 70);
    const std::string all = numbered(0, 10000);
    for (size_t at = 0; at < all.size(); at += 7)
        big.append(all.data() + at, std::min<size_t>(7, all.size() - at));
    const std::string text = big.text();
    EXPECT_EQ(text.rfind(all.substr(0, 70), 0), 0u);
    EXPECT_TRUE(text.ends_with(all.substr(all.size() - 70)));
    // Every line is either kept (whole or in part) or counted.
    const size_t marker = text.find("... ");
    ASSERT_NE(marker, std::string::npos);
    const size_t counted = std::stoul(text.substr(marker + 4));
    const size_t keptBreaks = std::count(text.begin(), text.end(), '\n') - 1;
    EXPECT_EQ(counted + keptBreaks, 10000u);
    big.clear();
    EXPECT_TRUE(big.empty());
    EXPECT_EQ(big.text(), "");
}

TEST(ToolOutput, CapLinesCutsAtALineEnd) {
    const std::string all = numbered(0, 100000);
    const std::string capped = capLines(all, 64 * 1024);
    EXPECT_LE(capped.size(), 64u * 1024);
    const size_t marker = capped.rfind("... ");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(capped[marker - 1], '\n');
    const size_t kept = std::count(capped.begin(), capped.begin() + long(marker), '\n');
    EXPECT_EQ(capped.substr(marker), "... " + std::to_string(100000 - kept) + " more lines\n");
    // One line longer than the bound is cut inside itself.
    const std::string one(100000, 'x');
    const std::string cut = capLines(one, 1024);
    EXPECT_LE(cut.size(), 1024u);
    EXPECT_TRUE(cut.ends_with("\n... 1 more lines\n"));
    EXPECT_EQ(capLines("a\nb\n", 1024), "a\nb\n");
}

// Repeats of a line, next to each other or not, go into its count.
TEST(ToolOutput, RepeatedLinesFoldIntoTheFirstWithACount) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\nb\na\na\nc\n", "a (3 times)\nb\nc\n"},
        {"x\nx", "x (2 times)"},
        {"a\nb\n", "a\nb\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(foldRepeatedLines(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// A crash of the tool while it read a file she chose (a repository's config
// linked to root's secrets) must not carry the file's lines into the status.
TEST(ToolOutput, ATracebackKeepsOnlyItsErrorLine) {
    const std::string python =
        "Traceback (most recent call last):\n"
        "  File \"/usr/lib/python3/dist-packages/borg/archiver.py\", line 5089, in main\n"
        "    exit_code = archiver.run(args)\n"
        "  File \"/usr/lib/python3/configparser.py\", line 1086, in _read\n"
        "    raise MissingSectionHeaderError(fpname, lineno, line)\n"
        "configparser.MissingSectionHeaderError: File contains no section headers.\n"
        "file: '/srv/repo/config', line: 1\n"
        "'root:$y$j9T$secret:19000:0:99999:7:::\\n'\n"
        "\n"
        "Platform: Linux host 6.1.0 #1 SMP x86_64\n";
    EXPECT_EQ(withoutTraceback("Local Exception\n" + python),
              "Local Exception\nconfigparser.MissingSectionHeaderError: File contains no section headers.");
    EXPECT_EQ(withoutTraceback("Fatal: repository does not exist\n"), "Fatal: repository does not exist\n");
    EXPECT_EQ(withoutTraceback("panic: runtime error: index out of range\n\ngoroutine 1 [running]:\n"
                               "main.main()\n\t/build/x.go:12 +0x1d\n"),
              "panic: runtime error: index out of range");
}

}  // namespace
