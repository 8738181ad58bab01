#include "client/commands/KeyFileRewrite.h"

#include "Util/UniqueFd.h"
#include "client/commands/AuthorizedKey.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

const std::string kfrKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA a@host";
const std::string kfrKeyB = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ b@host";

// Every kind of line the file may hold, several of them byte for byte
// meaningful to the customer (CRLF, tabs, no final newline).
std::string kfrFixture() {
    return "# my own comment\r\n"
           "\n"
           "#!QV laptop\n"
           "# a comment between marker and key\n" +
           kfrKeyA + "\n" +
           "   \t\n"
           "#!QV before invalid\n"
           "not-a-key\n"
           "no-pty   " +
           kfrKeyB + "\r\n" + "#!QV twice\n" + kfrKeyA + "\n" + "#!QV dangling at the end";
}

std::string kfrId(const std::string& key, const std::string& comment) {
    return AuthorizedKey::fromLine(key, comment).id();
}

struct stat kfrStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

size_t kfrEntries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(KeyFileRewriteTest, ReplacesAndDropsEntriesKeepingEveryOtherByte) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", kfrFixture());
    const std::string replaced = "#!QV new\ncommand=\"x\" " + kfrKeyB;
    struct Case {
        std::string id, replacement, expected;
        bool matched;
    };
    // Comment lines are copied where they stand; a marker line travels with
    // its key line, and one with no key line after it is dropped.
    const std::vector<Case> cases = {
        {kfrId(kfrKeyA, "laptop"), replaced,
         "# my own comment\r\n\n# a comment between marker and key\n" + replaced + "\n   \t\n" +
             "#!QV before invalid\nnot-a-key\nno-pty   " + kfrKeyB + "\r\n#!QV twice\n" + kfrKeyA + "\n",
         true},
        {kfrId(kfrKeyA, "laptop"), "",
         "# my own comment\r\n\n# a comment between marker and key\n   \t\n#!QV before "
         "invalid\nnot-a-key\nno-pty   " +
             kfrKeyB + "\r\n#!QV twice\n" + kfrKeyA + "\n",
         true},
        // The CR is trimmed when reading; the blanks after the options are the key's.
        {kfrId("no-pty   " + kfrKeyB, ""), "",
         "# my own comment\r\n\n# a comment between marker and key\n#!QV laptop\n" + kfrKeyA +
             "\n   \t\n#!QV before invalid\nnot-a-key\n#!QV twice\n" + kfrKeyA + "\n",
         true},
    };
    for (const auto& c : cases) {
        dir.write("authorized_keys", kfrFixture());
        KeyFileRewrite rewrite(file);
        EXPECT_EQ(rewrite.replaceEntry(c.id, c.replacement), c.matched);
        rewrite.commit();
        EXPECT_EQ(qvtest::readFile(file), c.expected);
    }
    // Equal written forms share the identifier: both go.
    dir.write("authorized_keys", "#!QV c\n" + kfrKeyA + "\n# x\n#!QV c\n  " + kfrKeyA + "\t\n");
    KeyFileRewrite twice(file);
    EXPECT_TRUE(twice.replaceEntry(kfrId(kfrKeyA, "c"), kfrKeyB));
    twice.commit();
    EXPECT_EQ(qvtest::readFile(file), kfrKeyB + "\n# x\n" + kfrKeyB + "\n");
}

// What the add and the edit judge against the listing's bounds: the
// entries that read (not the comment, empty or invalid lines), their options
// and patterns, and the bytes, a replacement counted with its own items.
TEST(KeyFileRewriteTest, WrittenCountsWhatAListingWouldAnswer) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", kfrFixture());
    KeyFileRewrite copy(file);
    EXPECT_FALSE(copy.replaceEntry("nomatch", ""));
    EXPECT_EQ(copy.written().entries, 3u);
    EXPECT_EQ(copy.written().items, 1u);  // no-pty
    EXPECT_EQ(copy.written().bytes,
              off_t(kfrFixture().size() - std::string("#!QV dangling at the end").size()));

    KeyFileRewrite edit(file);
    EXPECT_TRUE(edit.replaceEntry(kfrId(kfrKeyA, "laptop"), "from=\"a,b,c\" " + kfrKeyB, 3));
    EXPECT_EQ(edit.written().entries, 3u);
    EXPECT_EQ(edit.written().items, 4u);
    KeyFileRewrite drop(file);
    EXPECT_TRUE(drop.replaceEntry(kfrId(kfrKeyA, "laptop"), ""));
    EXPECT_EQ(drop.written().entries, 2u);
}

TEST(KeyFileRewriteTest, UncommittedRewriteLeavesTheFileAsItWas) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", kfrFixture());
    chmod(file.c_str(), 0640);
    const struct stat before = kfrStat(file);
    {
        KeyFileRewrite rewrite(file);
        EXPECT_EQ(kfrEntries(dir.path()), 2u);  // the temporary file beside it
        EXPECT_FALSE(rewrite.replaceEntry("nosuch", "x"));
    }
    const struct stat after = kfrStat(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(qvtest::readFile(file), kfrFixture());
    EXPECT_EQ(kfrEntries(dir.path()), 1u);

    // A moved-from rewrite owns nothing; the moved one still removes its file.
    {
        KeyFileRewrite first(file);
        KeyFileRewrite second(std::move(first));
        EXPECT_EQ(second.path(), file);
    }
    EXPECT_EQ(kfrEntries(dir.path()), 1u);
    EXPECT_EQ(kfrStat(file).st_ino, before.st_ino);
}

TEST(KeyFileRewriteTest, CommitCopiesTheModeAndEndsTheRewrite) {
    qvtest::TempDir dir;
    const std::string link = dir.write("authorized_keys", kfrKeyA + "\n");
    chmod(link.c_str(), 0604);
    KeyFileRewrite rewrite(link);
    EXPECT_TRUE(rewrite.replaceEntry(kfrId(kfrKeyA, ""), kfrKeyB));
    rewrite.commit();
    EXPECT_EQ(qvtest::fileMode(link), 0604u);
    EXPECT_EQ(qvtest::readFile(link), kfrKeyB + "\n");
    std::string line;
    EXPECT_EQ(qvtest::errorText([&] { rewrite.readLine(line); }), "file already saved no read possible!");
    EXPECT_EQ(qvtest::errorText([&] { rewrite.write("x"); }), "file already saved no write possible!");
    EXPECT_EQ(kfrEntries(dir.path()), 1u);
}

// A key file the customer replaced by a link, a FIFO or a device is not
// opened (a FIFO would block the worker, /dev/zero would never end), nor one
// past the size bound; nothing is left behind.
TEST(KeyFileRewriteTest, OnlyARegularFileWithinTheBoundIsRewritten) {
    qvtest::TempDir dir;
    const std::string path = dir.file("authorized_keys");
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"link to a device", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
         "Too many levels of symbolic links"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "Invalid argument"},
        {"too large", [&] { dir.write("authorized_keys", std::string(2048, 'x')); }, "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path);
        c.make();
        EXPECT_EQ(qvtest::errorText([&] { KeyFileRewrite r(path, nullptr, 1024); }),
                  "Failed to open file (" + path + "): " + c.error);
        EXPECT_EQ(kfrEntries(dir.path()), 1u);
    }
}

TEST(KeyFileRewriteTest, ConstructionFailuresLeaveNothingBehind) {
    qvtest::TempDir dir;
    const std::string missing = dir.file("authorized_keys");
    EXPECT_EQ(qvtest::errorText([&] { KeyFileRewrite r(missing); }),
              "Failed to open file (" + missing + "): No such file or directory");
    EXPECT_EQ(kfrEntries(dir.path()), 0u);
    // Unless asked for: a missing file reads as empty and becomes the owner's alone.
    {
        const UniqueFd at(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        KeyFileRewrite fresh(at.get(), "authorized_keys", missing, nullptr, 1024, true);
        EXPECT_FALSE(fresh.replaceEntry("nosuch", ""));
        fresh.append(kfrKeyA);
        fresh.commit();
    }
    EXPECT_EQ(qvtest::readFile(missing), kfrKeyA + "\n");
    EXPECT_EQ(qvtest::fileMode(missing), 0600u);
    EXPECT_EQ(kfrEntries(dir.path()), 1u);
}

// The customer's own lock on her file is not the agent's to wait for: a
// rewrite held a job-queue thread for as long as she kept it.
TEST(KeyFileRewriteTest, CustomersLockOnTheFileIsNotWaitedFor) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", kfrKeyA + "\n");
    const int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto done = std::async(std::launch::async, [&] {
        KeyFileRewrite rewrite(file);
        EXPECT_TRUE(rewrite.replaceEntry(kfrId(kfrKeyA, ""), kfrKeyB));
        rewrite.commit();
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    close(holder);
    EXPECT_EQ(qvtest::readFile(file), kfrKeyB + "\n");
}

// An append to a file whose last line lacks its newline starts a line of its own.
TEST(KeyFileRewriteTest, AppendStartsOnALineOfItsOwn) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", "# no newline");
    KeyFileRewrite rewrite(file);
    EXPECT_FALSE(rewrite.replaceEntry("nosuch", ""));
    rewrite.append(kfrKeyA);
    rewrite.commit();
    EXPECT_EQ(qvtest::readFile(file), "# no newline\n" + kfrKeyA + "\n");
}

// A copy cut short (disk full, file size limit) replaced the key file with
// its first part, and the customer lost the keys after it.
TEST(KeyFileRewriteTest, ShortCopyIsNeverCommitted) {
    qvtest::TempDir dir;
    std::string content;
    for (int i = 0; i < 200; ++i) content += "# line " + std::to_string(i) + "\n";
    const std::string file = dir.write("authorized_keys", content);
    // The limit is process-wide: try it in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            1024, 1024
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            KeyFileRewrite rewrite(file);
            rewrite.replaceEntry("nosuch", "");
            rewrite.commit();
            _exit(1);
        } catch (const std::runtime_error& e) {
            _exit(std::string(e.what()).find("Failed to write temporary file") == 0 ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(qvtest::readFile(file), content);
    EXPECT_EQ(kfrEntries(dir.path()), 1u);
}

// The customer's own append (flock or not) between the read and the rename
// was lost with the old file. The commit sees the file is no longer what was
// read and refuses; the file keeps her line, and a new rewrite keeps both.
TEST(KeyFileRewriteTest, CommitRefusesAFileChangedSinceItWasRead) {
    qvtest::TempDir dir;
    const std::string file = dir.write("authorized_keys", kfrKeyA + "\n");
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"appended", [&] { std::ofstream(file, std::ios::app) << kfrKeyB << "\n"; }},
        {"replaced",
         [&] {
             dir.write("new", kfrKeyA + "\n" + kfrKeyB + "\n");
             std::filesystem::rename(dir.file("new"), file);
         }},
        {"created", [&] { dir.write("authorized_keys", kfrKeyA + "\n" + kfrKeyB + "\n"); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        if (name == "created")
            std::filesystem::remove(file);
        else
            dir.write("authorized_keys", kfrKeyA + "\n");
        const int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        {
            KeyFileRewrite rewrite(dirFd, "authorized_keys", file, nullptr, 1 << 20, true);
            rewrite.replaceEntry(std::string(), std::string());
            rewrite.append("ssh-ed25519 AAAAnew c@host");
            change();
            EXPECT_THROW(rewrite.commit(), KeyFileRewrite::Changed);
        }
        EXPECT_EQ(qvtest::readFile(file), kfrKeyA + "\n" + kfrKeyB + "\n");
        KeyFileRewrite again(dirFd, "authorized_keys", file, nullptr, 1 << 20, true);
        again.replaceEntry(std::string(), std::string());
        again.append("ssh-ed25519 AAAAnew c@host");
        again.commit();
        EXPECT_EQ(qvtest::readFile(file), kfrKeyA + "\n" + kfrKeyB + "\nssh-ed25519 AAAAnew c@host\n");
        close(dirFd);
        EXPECT_EQ(kfrEntries(dir.path()), 1u);
    }
}
