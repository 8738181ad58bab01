#include "client/CommandOwner.h"

#include "Socket/Qvcp/QvcpRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

JobOwner ownerOf(const std::string& cmd, const std::string& data,
                 QvcpPacket::Format format = QvcpPacket::JSON) {
    QvcpRequest request(nullptr);
    request.setCmd(cmd);
    request.setFormat(format);
    request.setData(data);
    return CommandOwner::ofPanelCommand(request);
}

// All panel commands shared one lane in push order: one customer's flood
// held every thread. Each command now names its customer's turn.
TEST(CommandOwner, PanelCommandsTakeTheTurnOfTheAccountTheyName) {
    const struct {
        const char* cmd;
        std::string data;
        QvcpPacket::Format format;
        std::string key;
        unsigned share;
    } cases[] = {
        {"QV.files.get", R"({"username":"w1","path":"/"})", QvcpPacket::JSON, "account:w1", 0},
        {"proclist.user.get", R"({"username":"w2"})", QvcpPacket::JSON, "account:w2", 0},
        {"QV.cron.set", R"({"account":"w3"})", QvcpPacket::JSON, "account:w3", 0},
        {"QV.db.add", R"({"login":"db4"})", QvcpPacket::JSON, "account:db4", 0},
        {"QV.files.cp", R"({"username":5,"user":"w5"})", QvcpPacket::JSON, "account:w5", 0},
        // Key commands of one account queue behind each other.
        {"QV.ssh.key.del", R"({"user":"w1"})", QvcpPacket::JSON, "ssh-keys:w1", 1},
        // No account, or nothing to read one from: no customer's.
        {"QV.web.configure", R"({"server":"x"})", QvcpPacket::JSON, "", 0},
        {"QV.files.get", "{not json", QvcpPacket::JSON, "", 0},
        {"QV.files.get", R"(["username"])", QvcpPacket::JSON, "", 0},
        {"QV.files.get", R"({"username":"w1"})", QvcpPacket::BINARY, "", 0},
    };
    for (const auto& c : cases) {
        const JobOwner owner = ownerOf(c.cmd, c.data, c.format);
        EXPECT_EQ(owner.key, c.key) << c.cmd << " " << c.data;
        EXPECT_EQ(owner.share, c.share) << c.cmd << " " << c.data;
    }
}

}  // namespace
