#include "client/link/CommandReply.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::json;

namespace {

class CommandReplyTest : public qvcptest::PairTest {
protected:
    CommandReplyTest() : reader(peer) {}

    // Answers a command with reply; what the peer gets.
    json answer(const json& reply) {
        const std::string cmd = "QV.test.reply";
        EXPECT_GT(feed(qvcptest::wire(cmd, "{}", ++task)), 0u);
        answerCommandStatus(*received.back(), reply);
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        EXPECT_EQ(p.cmd, cmd + ".status");
        EXPECT_EQ(p.task, task);
        return p.data.empty() ? json() : p.parsed();
    }

    qvcptest::PeerReader reader;
    uint32_t task = 10;
};

}  // namespace

// One reply too large for the link is refused for its own command; the
// link stays up and the next reply goes as ever.
TEST_F(CommandReplyTest, ReplyTooLargeIsRefusedForItsCommandAlone) {
    const json big{{"success", true}, {"data", std::string(size_t(40) << 20, 'x')}};
    EXPECT_EQ(answer(big), json({{"success", false}, {"detail", "Reply too large"}, {"httpStatus", 500}}));
    EXPECT_FALSE(log.matching("too large").empty()) << log.all();
    const json fits{{"success", true}, {"data", std::string(size_t(4) << 20, 'y')}};
    EXPECT_EQ(answer(fits), fits);
}
