#pragma once

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "TestUser.h"
#include "client/commands/SshKeyHandler.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace clienttest {

// The SSH key handlers behind one end of a socket pair, for a throwaway user
// (one per suite: useradd is slow) whose home is a fresh directory without
// .ssh in each test. Runs as root only.
class SshKeyFixture : public qvcptest::PairTest {
protected:
    using Handler = void (*)(QvcpRequest&, nlohmann::json&);

    static void SetUpTestSuite() {
        suiteDir = std::make_unique<qvtest::TempDir>();
        suiteUser = std::make_unique<TestUser>("qvsk", suiteDir->file("home"));
    }
    static void TearDownTestSuite() {
        suiteUser.reset();
        suiteDir.reset();
    }

    SshKeyFixture() : reader(peer), base(*suiteDir), home(base.file("home")), user(*suiteUser) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the key commands switch users: root only";
        if (!user.created()) {
            if (qvtest::inCi()) FAIL() << "cannot create a test user";
            GTEST_SKIP() << "cannot create a test user";
        }
        // The customer must reach the home below the test's private directory.
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        for (const auto& entry : std::filesystem::directory_iterator(base.path()))
            std::filesystem::remove_all(entry.path());
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), user.uid(), user.gid()), 0);
    }

    std::string keyFile() const { return home + "/.ssh/authorized_keys"; }
    nlohmann::json payload(nlohmann::json extra = nlohmann::json::object()) const {
        extra["path"] = home;
        extra["user"] = user.name();
        return extra;
    }

    // Feeds the command and returns its request, not yet handled.
    QvcpRequest& request(const std::string& cmd, const nlohmann::json& data) {
        const std::string text = data.dump();
        EXPECT_EQ(feed(qvcptest::wire(cmd, text, ++task)), 16 + cmd.size() + text.size());
        return *received.back();
    }
    static void handle(QvcpRequest& r, Handler handler) {
        QvcpConnection::runHandler(r, nullptr, handler, nullptr);
    }
    // The next reply on the wire, checked to be the answer to cmd.
    nlohmann::json reply(const std::string& cmd) {
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        EXPECT_EQ(p.cmd, cmd + ".status");
        return p.data.empty() ? nlohmann::json() : p.parsed();
    }
    nlohmann::json call(Handler handler, const std::string& cmd, const nlohmann::json& data) {
        handle(request(cmd, data), handler);
        return reply(cmd);
    }
    // Writes the key file as the customer's, with the mode given.
    void writeKeyFile(const std::string& content, mode_t mode = 0600) {
        mkdir((home + "/.ssh").c_str(), 0700);
        chown((home + "/.ssh").c_str(), user.uid(), user.gid());
        base.write("home/.ssh/authorized_keys", content);
        chown(keyFile().c_str(), user.uid(), user.gid());
        chmod(keyFile().c_str(), mode);
    }

    static inline std::unique_ptr<qvtest::TempDir> suiteDir;
    static inline std::unique_ptr<TestUser> suiteUser;

    qvcptest::PeerReader reader;
    const qvtest::TempDir& base;
    std::string home;
    const TestUser& user;
    uint32_t task = 100;
};

}  // namespace clienttest
