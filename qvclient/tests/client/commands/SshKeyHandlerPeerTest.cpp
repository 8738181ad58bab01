#include "client/commands/SshKeyHandler.h"

#include "SshKeyTestSupport.h"
#include "client/commands/AuthorizedKey.h"
#include "common/process/UserSwitchLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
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

// A customer's flock on the key file used to hold the edit, and with it the
// process-wide user switch, for as long as the customer liked.
TEST_F(SshKeyHandlerPeerTest, CustomerHoldingTheLockFailsTheEditWhileSwitchesGoOn) {
    QV_REQUIRE_PROGRAM("flock");
    QV_REQUIRE_PROGRAM("setpriv");
    const std::string content = "#!QV laptop\nssh-ed25519 AAAAC3 me@host\n";
    writeKeyFile(content);
    qvtest::ChildProcess holder({"setpriv", "--reuid", std::to_string(user.uid()), "--regid",
                                 std::to_string(user.gid()), "--clear-groups", "flock", "-x", keyFile(), "sh",
                                 "-c", "echo locked; exec cat"});
    ASSERT_TRUE(holder.waitFor("locked"));

    QvcpRequest& edit =
        request("QV.ssh.key.edit",
                payload({{"new", {{"key", "ssh-ed25519 AAAAC3 new@host"}}},
                         {"ident", AuthorizedKey::fromLine("ssh-ed25519 AAAAC3 me@host", "laptop").id()}}));
    std::atomic<bool> editDone{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread editor([&] {
        handle(edit, &SshKeyHandler::edit);
        editDone = true;
    });
    // Its temporary file appears once the rewrite has opened the key file and waits for the lock.
    const auto limit = start + std::chrono::seconds(4);
    while (skpFiles(home + "/.ssh") < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(skpFiles(home + "/.ssh"), 2u);
    auto otherSwitch = std::async(std::launch::async, [&] {
        UserSwitchLock guard(65534, 65534);
        const bool switched = guard.lock();
        guard.unlock();
        return switched && !editDone;
    });
    EXPECT_TRUE(otherSwitch.get()) << "a user switch waited for the customer's lock";
    editor.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(reply("QV.ssh.key.edit"),
              json({{"success", false},
                    {"detail", "Failed to edit key in authorized_keys file. see log for details"},
                    {"httpStatus", 500}}));
    EXPECT_EQ(log.matching("Error removing ssh key: Failed to lock file (" + keyFile() +
                           "): Resource temporarily unavailable")
                  .size(),
              1u)
        << log.all();
    EXPECT_EQ(qvtest::readFile(keyFile()), content);
    EXPECT_EQ(skpFiles(home + "/.ssh"), 1u);
}

// A FIFO as the key file used to block the worker (and every user switch
// behind it), and a link to /dev/zero had it read until memory ran out. Only
// a regular file within the bound is read or extended; the others are
// answered like a file that does not open, and left as they are.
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
        EXPECT_EQ(reply("QV.ssh.key.list"),
                  json({{"success", false}, {"detail", "Failed to open authorized_keys file."}}));
        bounded (&SshKeyHandler::add)(
            request("QV.ssh.key.add", payload({{"new", {{"key", "ssh-ed25519 AAAAnew"}}}})));
        EXPECT_EQ(reply("QV.ssh.key.add"),
                  json({{"success", false},
                        {"detail", "Failed to add key in authorized_keys file. see log for details"},
                        {"httpStatus", 500}}));
        EXPECT_EQ(log.matching(logged).size(), before + 2) << log.all();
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
