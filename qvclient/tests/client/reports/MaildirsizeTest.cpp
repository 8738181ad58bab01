#include "client/reports/Maildirsize.h"

#include "TestUser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

struct MaildirsizeCase {
    const char* content;
    bool read;
    int64_t size;
    int64_t count;
};

// Writes <root>/<contract>/<folder>/maildirsize.
void writeMaildirsizeFile(const qvtest::TempDir& root, const std::string& contract, const std::string& folder,
                          const std::string& content) {
    std::filesystem::create_directories(root.file(contract + "/" + folder));
    root.write(contract + "/" + folder + "/maildirsize", content);
}

}  // namespace

TEST(Maildirsize, SumsUsageLines) {
    const MaildirsizeCase cases[] = {
        // Repeated spaces count as one, a tab does not separate, negative
        // values lower the sums, digits followed by letters count, and the
        // last line needs no newline.
        {"0S\n100 2\n  50   1 \n7\t1\n-3 -1\n9x 1", true, 156, 3},
        {"1000S,10C\n", true, 0, 0},
        {"1000S,10C", true, 0, 0},
        {"5 5\n", true, 0, 0},  // the first line is never a usage line
        {"q\n1\n1 2 3\n\n4 5\r\n", true, 4, 5},
        {"q\n+8 +2\n", true, 8, 2},
        // Totals stop at the bounds instead of wrapping.
        {"q\n9223372036854775807 1\n9223372036854775807 1\n", true, INT64_MAX, 2},
        {"q\n-9223372036854775807 1\n-9 -9223372036854775807\n", true, INT64_MIN, -9223372036854775806},
        {"", false, -1, -1},
    };
    qvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto path = dir.write("maildirsize", c.content);
        int64_t bytes = -1;
        int64_t messages = -1;
        EXPECT_EQ(readMaildirsize(path, bytes, messages), c.read);
        EXPECT_EQ(bytes, c.size);
        EXPECT_EQ(messages, c.count);
    }
    int64_t bytes = -1;
    int64_t messages = -1;
    EXPECT_FALSE(readMaildirsize(dir.file("missing"), bytes, messages));
    EXPECT_EQ(bytes, -1);
}

// Read as root in a tree others write to: a FIFO would block the worker for
// good, a symlink could point anywhere.
TEST(Maildirsize, OnlyRegularFilesCount) {
    qvtest::TempDir dir;
    auto target = dir.write("target", "0S\n5 5\n");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    int64_t bytes = -1;
    int64_t messages = -1;
    for (const char* name : {"link", "fifo", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(readMaildirsize(dir.file(name), bytes, messages));
        EXPECT_EQ(bytes, -1);
    }
    EXPECT_TRUE(readMaildirsize(target, bytes, messages));
    EXPECT_EQ(bytes, 5);
}

// A sparse maildirsize of 1 GiB (4 KiB on disk) was read whole and copied
// into a stream: 3 GB for one mailquota.request. A file beyond the bound is
// left out like an unreadable one, without a byte read, and logged; one at
// the bound is read.
TEST(Maildirsize, FileBeyondTheBoundIsLeftOutUnread) {
    qvtest::TempDir dir;
    writeMaildirsizeFile(dir, "c", "big", "0S\n100 2\n");
    ASSERT_EQ(truncate(dir.file("c/big/maildirsize").c_str(), off_t(1) << 30), 0);
    std::string full = "0S\n";
    while (full.size() + 4 <= size_t(kMaxMaildirsize)) full += "1 1\n";
    full.resize(size_t(kMaxMaildirsize), ' ');
    writeMaildirsizeFile(dir, "c", "full", full);
    writeMaildirsizeFile(dir, "c", "over", full + "\n");

    qvtest::LogCapture log;
    const auto payload = nlohmann::json::parse(
        R"([{"contract":"c","folder":"big"},{"contract":"c","folder":"full"},{"contract":"c","folder":"over"}])");
    const int64_t lines = int64_t((full.size() - 3) / 4);
    EXPECT_EQ(
        collectMailQuota(payload, dir.path()),
        nlohmann::json::array({{{"contract", "c"}, {"folder", "full"}, {"size", lines}, {"count", lines}}}));
    for (const char* folder : {"big", "over"})
        EXPECT_TRUE(log.contains("WARNING mailquota.request: " + dir.file(std::string("c/") + folder) +
                                 "/maildirsize is larger than 1048576 bytes, left out"))
            << ::testing::PrintToString(log.got);
}

TEST(Maildirsize, UnparsableFieldThrows) {
    qvtest::TempDir dir;
    int64_t bytes = 0;
    int64_t messages = 0;
    for (const char* content : {"q\nx 1\n", "q\n1 y\n", "q\n- 1\n"}) {
        SCOPED_TRACE(content);
        EXPECT_THROW(readMaildirsize(dir.write("maildirsize", content), bytes, messages),
                     std::invalid_argument);
    }
    EXPECT_THROW(readMaildirsize(dir.write("maildirsize", "q\n99999999999999999999 1\n"), bytes, messages),
                 std::out_of_range);
}

TEST(Maildirsize, SinglePathComponent) {
    for (const char* good : {"c", "c1.d", "...", "a b", ".x"})
        EXPECT_TRUE(isSinglePathComponent(good)) << good;
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("/"), std::string("../f"), std::string("a\0b", 3)})
        EXPECT_FALSE(isSinglePathComponent(bad)) << bad;
}

TEST(Maildirsize, ReportKeepsOrderAndLeavesOutUnreadable) {
    qvtest::TempDir root;
    writeMaildirsizeFile(root, "c", "f", "0S\n100 2\n  50   1 \n7\t1\n-3 -1\n9x 1");
    writeMaildirsizeFile(root, "c", "quota-only", "0S\n");
    writeMaildirsizeFile(root, "c", "empty", "");
    writeMaildirsizeFile(root, "d", "g", "0S\n1 1\n");
    // A file outside the mail tree that a path escape would reach.
    root.write("maildirsize", "0S\n1000 1000\n");
    writeMaildirsizeFile(root, "c/f", "x", "0S\n1000 1000\n");

    qvtest::LogCapture log;
    auto payload = nlohmann::json::parse(R"([
        {"contract":"d","folder":"g"},
        {"contract":"c","folder":"f"},
        {"contract":"c","folder":"missing"},
        {"contract":"c","folder":"empty"},
        {"contract":"c","folder":"../f"},
        {"contract":"d","folder":"../c/f"},
        {"contract":"..","folder":"."},
        {"contract":"c/f","folder":"x"},
        {"contract":"c","folder":""},
        {"contract":"c","folder":"quota-only"}
    ])");
    auto report = collectMailQuota(payload, root.path());
    EXPECT_EQ(report, nlohmann::json::parse(R"([
        {"contract":"d","count":1,"folder":"g","size":1},
        {"contract":"c","count":3,"folder":"f","size":156},
        {"contract":"c","count":0,"folder":"quota-only","size":0}
    ])"));
    EXPECT_TRUE(log.contains("ERR mailquota.request: refusing contract 'c' folder '../f'"));
    int refused = 0;
    for (const auto& line : log.got)
        if (line.rfind("ERR mailquota.request: refusing", 0) == 0) ++refused;
    EXPECT_EQ(refused, 5);
}

TEST(Maildirsize, ReportPayloadShapes) {
    qvtest::TempDir root;
    writeMaildirsizeFile(root, "c", "f", "0S\n10 1\n");
    qvtest::LogCapture log;
    EXPECT_EQ(collectMailQuota(nlohmann::json(), root.path()), nlohmann::json::array());
    EXPECT_TRUE(log.contains("WARNING mailquota.request without array payload"));
    EXPECT_EQ(collectMailQuota(nlohmann::json::array(), root.path()), nlohmann::json::array());
    auto fromObject =
        collectMailQuota(nlohmann::json::parse(R"({"k":{"contract":"c","folder":"f"}})"), root.path());
    EXPECT_EQ(fromObject, nlohmann::json::parse(R"([{"contract":"c","count":1,"folder":"f","size":10}])"));
    EXPECT_THROW(collectMailQuota(nlohmann::json(5), root.path()), nlohmann::json::type_error);
    EXPECT_THROW(collectMailQuota(nlohmann::json::parse(R"([{"contract":"c"}])"), root.path()),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(collectMailQuota(nlohmann::json::parse(R"([{"contract":"c","folder":3}])"), root.path()),
                 nlohmann::json::type_error);
}

// One customer's unreadable line used to drop every customer's report.
TEST(Maildirsize, BadNumberLeavesOutThatFolderOnly) {
    qvtest::TempDir root;
    qvtest::LogCapture log;
    writeMaildirsizeFile(root, "c", "f", "0S\n10 1\n");
    writeMaildirsizeFile(root, "c", "bad", "0S\nx 1\n");
    writeMaildirsizeFile(root, "d", "huge", "0S\n99999999999999999999 1\n");
    writeMaildirsizeFile(root, "d", "g", "0S\n5 2\n");
    auto payload = nlohmann::json::parse(R"([{"contract":"c","folder":"f"},{"contract":"c","folder":"bad"},
                                             {"contract":"d","folder":"huge"},{"contract":"d","folder":"g"}])");
    EXPECT_EQ(collectMailQuota(payload, root.path()),
              nlohmann::json::parse(R"([{"contract":"c","folder":"f","size":10,"count":1},
                                        {"contract":"d","folder":"g","size":5,"count":2}])"));
    for (const char* folder : {"c/bad", "d/huge"})
        EXPECT_TRUE(log.contains("WARNING mailquota.request: " + root.file(folder) +
                                 "/maildirsize holds a line that cannot be read (stoll), left out"))
            << ::testing::PrintToString(log.got);
}

// A customer's link in the contract or folder component made root report
// another customer's usage (or a root-only file's sums) as hers; a link
// anywhere below the mail root now leaves the entry out. A negative total
// counts as 0 with a warning.
TEST(Maildirsize, NoLinkBelowTheRootIsFollowedAndNegativeTotalsAreZero) {
    qvtest::TempDir root;
    qvtest::LogCapture log;
    writeMaildirsizeFile(root, "victim", "g", "0S\n4096 7\n");
    writeMaildirsizeFile(root, "c", "own", "0S\n10 1\n-30 -3\n");
    ASSERT_EQ(symlink(root.file("victim/g").c_str(), root.file("c/f").c_str()), 0);
    ASSERT_EQ(symlink(root.file("victim").c_str(), root.file("lnk").c_str()), 0);
    std::filesystem::create_directories(root.file("c/file"));
    ASSERT_EQ(symlink(root.file("victim/g/maildirsize").c_str(), root.file("c/file/maildirsize").c_str()), 0);
    auto payload = nlohmann::json::parse(R"([{"contract":"c","folder":"f"},{"contract":"lnk","folder":"g"},
                                             {"contract":"c","folder":"file"},{"contract":"c","folder":"own"}])");
    EXPECT_EQ(collectMailQuota(payload, root.path()),
              nlohmann::json::parse(R"([{"contract":"c","folder":"own","size":0,"count":0}])"));
    EXPECT_TRUE(log.contains("WARNING mailquota.request: " + root.file("c/own") +
                             "/maildirsize sums to a negative usage (-20 bytes, -2 messages), counted as 0"))
        << ::testing::PrintToString(log.got);
}

namespace {

// A contract moved to another disk through root's own link (/var/mail/c3 ->
// /var/mail2/c3, root's all the way) is reported; her link in her contract,
// and root's link into her directory, are left out with a line each. /run
// holds the tree: the way from "/" must be root's alone, which /tmp is not.
TEST(Maildirsize, RootsOwnLinksAreFollowedAndOthersLeftOutWithALine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const qvtest::TempDir tree("/run");
    const std::string& top = tree.path();
    const uid_t nobody = 65534;
    for (const char* d : {"/mail", "/mail2", "/mail2/c3", "/mail2/c3/f", "/mail/her", "/mail/her/own",
                          "/mail/her/sub", "/mail/her/sub/hidden"})
        std::filesystem::create_directory(top + d);
    for (const char* f :
         {"/mail2/c3/f/maildirsize", "/mail/her/own/maildirsize", "/mail/her/sub/hidden/maildirsize"}) {
        FILE* out = fopen((top + f).c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("0S\n100 2\n", out);
        fclose(out);
    }
    ASSERT_EQ(chown((top + "/mail/her").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink("../mail2/c3", (top + "/mail/c3").c_str()), 0);
    // Hers, to root's contract; root's, into her directory.
    ASSERT_EQ(symlink((top + "/mail2/c3/f").c_str(), (top + "/mail/her/g").c_str()), 0);
    ASSERT_EQ(lchown((top + "/mail/her/g").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink((top + "/mail/her/sub").c_str(), (top + "/mail/rootlink").c_str()), 0);
    qvtest::LogCapture log;
    auto payload = nlohmann::json::parse(R"([{"contract":"c3","folder":"f"},{"contract":"her","folder":"g"},
                                             {"contract":"rootlink","folder":"hidden"},
                                             {"contract":"her","folder":"own"}])");
    EXPECT_EQ(collectMailQuota(payload, top + "/mail"), nlohmann::json::parse(R"([
        {"contract":"c3","folder":"f","size":100,"count":2},
        {"contract":"her","folder":"own","size":100,"count":2}])"));
    EXPECT_TRUE(log.contains("WARNING mailquota.request: " + top + "/mail/her/g left out: the link '" + top +
                             "/mail/her/g' can be changed by others than root"))
        << ::testing::PrintToString(log.got);
    EXPECT_TRUE(log.contains("WARNING mailquota.request: " + top + "/mail/rootlink left out: '" + top +
                             "/mail/her' can be changed by others than root"))
        << ::testing::PrintToString(log.got);
}

// Root's own link in a mail directory that a service group may also write
// (Debian's stock /var/mail, 2775 root:mail) is followed; where an ordinary
// account is in that group, or the group is an account's own, it is not.
TEST(Maildirsize, RootsLinkInAMailDirectoryOfAServiceGroupIsFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    clienttest::TestGroup service("qvmails", true), withCustomer("qvmailc", true);
    ASSERT_TRUE(service.created() && withCustomer.created());
    clienttest::TestUser customer("qvmailu", "/nonexistent", {"-U", "-G", withCustomer.name()});
    ASSERT_TRUE(customer.created());
    const qvtest::TempDir tree("/run");
    const std::string& top = tree.path();
    for (const char* d : {"/mail", "/mail2", "/mail2/c3", "/mail2/c3/f"})
        std::filesystem::create_directory(top + d);
    FILE* out = fopen((top + "/mail2/c3/f/maildirsize").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("0S\n100 2\n", out);
    fclose(out);
    ASSERT_EQ(symlink("../mail2/c3", (top + "/mail/c3").c_str()), 0);
    const auto payload = nlohmann::json::parse(R"([{"contract":"c3","folder":"f"}])");
    const auto reported = nlohmann::json::parse(R"([{"contract":"c3","folder":"f","size":100,"count":2}])");
    struct Case {
        const char* what;
        gid_t group;
        mode_t mode;
        bool followed;
    };
    const Case cases[] = {
        {"root's alone", 0, 0755, true},
        {"a service group's too", service.gid(), 02775, true},
        {"a group with an ordinary member", withCustomer.gid(), 02775, false},
        {"an account's own group", customer.gid(), 02775, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown((top + "/mail").c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod((top + "/mail").c_str(), c.mode), 0);
        qvtest::LogCapture log;
        EXPECT_EQ(collectMailQuota(payload, top + "/mail"), c.followed ? reported : nlohmann::json::array())
            << ::testing::PrintToString(log.got);
        const bool warned = std::any_of(log.got.begin(), log.got.end(), [](const std::string& line) {
            return line.rfind("WARNING", 0) == 0;
        });
        EXPECT_NE(warned, c.followed) << ::testing::PrintToString(log.got);
    }
}

}  // namespace
