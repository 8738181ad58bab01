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
         {"options", {{"command", "echo \"q\" \\"}, {"from", {"10.0.0.1", "!10.0.0.2"}}, {"no-pty", true}}}},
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
