#include "channels/ResticUnread.h"

#include <gtest/gtest.h>

namespace {

using Channels::ResticUnread;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// restic 0.14's own lines: each file twice (while it counts and while it
// stores), then its closing warning; fed in pieces that split the lines.
TEST(ResticUnread, NamesEachFileOnceBelowTheBase) {
    const std::string text =
        R"({"message_type":"error","error":{"Op":"lstat","Path":"/b/site/x","Err":36},"during":"scan","item":"/b/site/x"})"
        "\n"
        R"({"message_type":"error","error":{"Op":"lstat","Path":"/b/site/x","Err":36},"during":"archival","item":"/b/site/x"})"
        "\n"
        R"({"message_type":"error","error":{},"during":"archival","item":"/elsewhere/y\nz"})"
        "\nWarning: at least one source file could not be read\n";
    ResticUnread unread;
    for (size_t at = 0; at < text.size(); at += 7)
        unread.feed(text.data() + at, std::min<size_t>(7, text.size() - at));
    EXPECT_EQ(joined(unread.lines("/b")),
              "site/x (could not be read: not stored)\n"
              "/elsewhere/y\\nz (could not be read: not stored)\n");
}

// Her tree decides how many names and how long: lines, names and their
// count stay bounded, and what is not named is counted.
TEST(ResticUnread, KeepsNamesToItsBounds) {
    ResticUnread unread;
    const std::string huge(ResticUnread::maxLineBytes + 10, 'h');
    unread.feed(huge.data(), huge.size());
    unread.feed("\n", 1);
    const std::string longName(ResticUnread::maxNameBytes + 100, 'n');
    std::string lines = R"({"message_type":"error","item":"/b/)" + longName + "\"}\n";
    for (size_t i = 0; i < ResticUnread::maxNames + 5; ++i)
        lines += R"({"message_type":"error","item":"/b/f)" + std::to_string(i) + "\"}\n";
    unread.feed(lines.data(), lines.size());
    const std::vector<std::string> out = unread.lines("/b");
    ASSERT_EQ(out.size(), ResticUnread::maxNames + 1);
    EXPECT_EQ(out.back(), "... 7 more files (could not be read: not stored)");
    for (const std::string& line : out) EXPECT_LT(line.size(), ResticUnread::maxNameBytes + 64);
}

// An exit 3 whose lines name nothing still says that something is missing.
TEST(ResticUnread, SaysSoWhereResticNamedNothing) {
    ResticUnread unread;
    unread.feed("Warning: at least one source file could not be read\n", 53);
    EXPECT_EQ(joined(unread.lines("/b")), "some files (could not be read: not stored)\n");
}

// Her names of bytes that are shown escaped (six for one): what the names take
// shown stays bounded, whatever their count, and the rest is counted.
TEST(ResticUnread, KeepsWhatTheNamesTakeShownToABound) {
    ResticUnread unread;
    std::string control;
    for (size_t i = 0; i < 8000; ++i) control += "\\u0001";
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += R"({"message_type":"error","item":"/b/)" + std::to_string(i) + control + "\"}\n";
    unread.feed(lines.data(), lines.size());
    const std::vector<std::string> out = unread.lines("/b");
    size_t bytes = 0;
    for (const std::string& line : out) bytes += line.size() + 1;
    EXPECT_LE(bytes, 256u * 1024 + 100);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.back(), "... " + std::to_string(100 - (out.size() - 1)) +
                              " more files (could not be read: not stored)");
}

}  // namespace
