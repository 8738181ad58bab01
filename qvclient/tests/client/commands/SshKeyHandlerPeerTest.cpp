#include "client/commands/SshKeyHandler.h"

#include "SshKeyTestSupport.h"
#include "client/commands/AuthorizedKey.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using clienttest::SshKeyFixture;

namespace {

size_t skpFiles(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

// Identifiers as the panel computes them, from the written form alone.
TEST(AuthorizedKeyPeerTest, IdentifiersMatchAnIndependentComputation) {
    QV_REQUIRE_PROGRAM("python3");
    const std::vector<json> entries = {
        {{"key", "abc"}},
        {{"key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA me@host"}, {"comment", "laptop"}},
        {{"key", "ssh-rsa AAAAB3 x"},
         {"comment", "ünïcode"},
         {"options",
          {{"command", "echo \"q\" \\ x"}, {"from", {"10.0.0.1", "!10.0.0.2"}}, {"no-pty", true}}}},
    };
    std::string lines;
    for (const json& e : entries) lines += json(AuthorizedKey::fromJson(e).toLine()).dump() + "\n";
    const auto r = qvtest::run({"/usr/bin/python3", "-c",
                                "import base64, hashlib, json, sys\n"
                                "for line in sys.stdin:\n"
                                "    d = hashlib.sha256(json.loads(line).encode()).digest()\n"
                                "    print(base64.urlsafe_b64encode(d).decode()[:6])\n"},
                               lines);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (const json& e : entries) expected += AuthorizedKey::fromJson(e).id() + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.substr(0, 7), "ungWv4\n");
}

class SshKeyHandlerPeerTest : public SshKeyFixture {};

// A customer's flock on her key file held each of her key commands for 5 s
// on a shared job-queue thread, and another customer's command waited
// behind them. Her lock is not waited for: all six of her edits and
// another account's list are answered while she holds it, her edits done.
TEST_F(SshKeyHandlerPeerTest, CustomersLockHoldsNoThreadAndStallsNobody) {
    QV_REQUIRE_PROGRAM("flock");
    QV_REQUIRE_PROGRAM("setpriv");
    std::string content;
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back("ssh-ed25519 AAAAC3 key" + std::to_string(i));
        content += keys.back() + "\n";
    }
    writeKeyFile(content);
    qvtest::ChildProcess holder({"setpriv", "--reuid", std::to_string(user.uid()), "--regid",
                                 std::to_string(user.gid()), "--clear-groups", "flock", "-x", keyFile(), "sh",
                                 "-c", "echo locked; exec cat"});
    ASSERT_TRUE(holder.waitFor("locked"));
    // Another customer, with a home of its own.
    const std::string otherHome = base.file("other");
    const clienttest::TestUser other("qvsko", otherHome);
    ASSERT_TRUE(other.created());
    ASSERT_EQ(mkdir(otherHome.c_str(), 0755), 0);
    ASSERT_EQ(chown(otherHome.c_str(), other.uid(), other.gid()), 0);

    std::vector<std::pair<QvcpRequest*, SshKeyFixture::Handler>> work;
    for (int i = 0; i < 6; ++i)
        work.emplace_back(
            &request("QV.ssh.key.edit", payload({{"new", {{"key", keys[i]}, {"comment", "edited"}}},
                                                 {"ident", AuthorizedKey::fromLine(keys[i], "").id()}})),
            SshKeyFixture::Handler(&SshKeyHandler::edit));
    work.emplace_back(&request("QV.ssh.key.list", {{"path", otherHome}, {"user", other.name()}}),
                      SshKeyFixture::Handler(&SshKeyHandler::list));
    std::vector<std::future<void>> running;
    for (auto& [r, handler] : work)
        running.push_back(
            std::async(std::launch::async, [r = r, handler = handler] { handle(*r, handler); }));
    for (auto& f : running) EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    int edited = 0;
    int listed = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        qvcptest::Packet p;
        ASSERT_TRUE(readPacket(reader, p));
        if (p.cmd == "QV.ssh.key.list.status") {
            EXPECT_EQ(p.parsed(), json({{"success", true}, {"data", json::array()}}));
            ++listed;
        } else {
            EXPECT_EQ(p.parsed(), json({{"success", true}})) << p.cmd;
            ++edited;
        }
    }
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(edited, 6);
    const json entries = call(&SshKeyHandler::list, "QV.ssh.key.list", payload())["data"];
    ASSERT_EQ(entries.size(), 6u) << entries;
    for (const json& e : entries) EXPECT_EQ(e["comment"], "edited");
    EXPECT_EQ(skpFiles(home + "/.ssh"), 1u);
}

// A FIFO as the key file used to block the worker (and every user switch
// behind it), and a link to /dev/zero had it read until memory ran out. Only
// a regular file within the bound is read or extended; the others are
// answered like a file that does not open, and left as they are. A listing
// answers the entries before its bound, marked as cut.
TEST_F(SshKeyHandlerPeerTest, KeyFileThatIsNotARegularFileWithinTheBoundIsRefused) {
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string error;
        mode_t type;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(keyFile().c_str(), 0600), 0); }, "Invalid argument", S_IFIFO},
        {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", keyFile().c_str()), 0); },
         "Too many levels of symbolic links", S_IFLNK},
        {"larger than the bound", [&] { writeKeyFile(std::string(2000, '#') + "\n"); }, "File too large",
         S_IFREG},
    };
    auto bounded = [](void (*handler)(QvcpRequest&, json&, off_t)) {
        return [handler](QvcpRequest& r) {
            QvcpConnection::runHandler(
                r, nullptr,
                QvcpConnection::JsonHandler([handler](QvcpRequest& q, json& d) { handler(q, d, 1024); }),
                nullptr);
        };
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(home + "/.ssh");
        writeKeyFile("");
        std::filesystem::remove(keyFile());
        c.make();
        lchown(keyFile().c_str(), user.uid(), user.gid());
        const std::string logged = "Failed to open authorized_keys file (" + keyFile() + "): " + c.error;
        const size_t before = log.matching(logged).size();
        bounded (&SshKeyHandler::list)(request("QV.ssh.key.list", payload()));
        const bool regular = c.type == S_IFREG;
        EXPECT_EQ(reply("QV.ssh.key.list"),
                  regular ? json({{"success", true}, {"data", json::array()}, {"truncated", true}})
                          : json({{"success", false}, {"detail", "Failed to open authorized_keys file."}}));
        bounded (&SshKeyHandler::add)(
            request("QV.ssh.key.add", payload({{"new", {{"key", "ssh-ed25519 AAAAnew"}}}})));
        EXPECT_EQ(reply("QV.ssh.key.add"),
                  json({{"success", false},
                        {"detail", "Failed to add key in authorized_keys file. see log for details"},
                        {"httpStatus", 500}}));
        EXPECT_EQ(log.matching(logged).size(), before + (regular ? 1 : 2)) << log.all();
        struct stat st {};
        ASSERT_EQ(lstat(keyFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        if (c.type == S_IFREG) {
            EXPECT_EQ(st.st_size, 2001);
        }
        EXPECT_EQ(skpFiles(home + "/.ssh"), 1u);
    }
}

// A key appended to a file whose last line had no newline was glued to that
// line, and both keys were lost.
TEST_F(SshKeyHandlerPeerTest, AppendedKeyStartsOnALineOfItsOwn) {
    writeKeyFile("ssh-ed25519 AAAAold me@old");
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add",
                   payload({{"new", {{"key", "ssh-ed25519 AAAAnew me@new"}}}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), "ssh-ed25519 AAAAold me@old\nssh-ed25519 AAAAnew me@new\n");
    EXPECT_EQ(
        call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", "ssh-ed25519 AAAAthird"}}}})),
        json({{"success", true}}));
    json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
    ASSERT_EQ(listed["data"].size(), 3u) << listed.dump();
}

// An add on a full disk appended part of its line, and the key file was
// left with a cut line; the log blamed another error. The add writes a new
// file and renames it, so the key file is the old one or the complete one.
TEST_F(SshKeyHandlerPeerTest, AddOnAFullDiskLeavesTheFileWhole) {
    QV_REQUIRE_PROGRAM("unshare");
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "SshKeyHandlerPeerTest.AddOnAFullDiskInner", "QV_SSHKEY_FULL_DISK");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST_F(SshKeyHandlerPeerTest, AddOnAFullDiskInner) {
    if (!getenv("QV_SSHKEY_FULL_DISK")) GTEST_SKIP() << "runs inside the full disk test";
    const std::string options =
        "size=64k,mode=0755,uid=" + std::to_string(user.uid()) + ",gid=" + std::to_string(user.gid());
    ASSERT_EQ(mount("tmpfs", home.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
    std::string content;
    for (int i = 0; i < 100; ++i)
        content += "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(i) + "\n";
    writeKeyFile(content);
    // Fill what is left.
    {
        const int fd = open((home + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(write(fd, "x", 1), -1);
        close(fd);
    }
    EXPECT_EQ(
        call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", "ssh-ed25519 AAAAnew"}}}})),
        json({{"success", false},
              {"detail", "Failed to add key in authorized_keys file. see log for details"},
              {"httpStatus", 500}}));
    EXPECT_EQ(log.matching("Failed to write new key to authorized_keys file (" + keyFile() +
                           "): No space left on device")
                  .size(),
              1u)
        << log.all();
    EXPECT_EQ(qvtest::readFile(keyFile()), content);
    EXPECT_EQ(skpFiles(home + "/.ssh"), 1u);
    // Room again: the add goes through whole.
    unlink((home + "/filler").c_str());
    EXPECT_EQ(
        call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", "ssh-ed25519 AAAAnew"}}}})),
        json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), content + "ssh-ed25519 AAAAnew\n");
    umount2(home.c_str(), MNT_DETACH);
}
