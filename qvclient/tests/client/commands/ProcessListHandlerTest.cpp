/*
 * Sends process list requests over the test link and checks the packets that answer them: command
 * name, task id and JSON body. The fixture registers the handler's routes and connects before a
 * test body runs, so a test just sends a request and takes the next packet. Covered are the full
 * list, the list of one user, and requests refused for a bad payload or an unknown user.
 */
#include "client/commands/ProcessListHandler.h"

#include "CommandLinkTest.h"
#include "support/LogCapture.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class ProcessListHandlerTest : public clienttest::CommandLinkTest {
protected:
    ProcessListHandlerTest() {
        ProcessListHandler::addRoutes(router);
        connect();
    }
};

}  // namespace

TEST_F(ProcessListHandlerTest, AnswersWithTheListUnderTheTaskId) {
    send("proclist.get", nullptr, 17);
    qvcptest::Packet p = next();
    ASSERT_EQ(p.cmd, "proclist.get.status");
    EXPECT_EQ(p.task, 17u);
    const json answer = p.parsed();
    EXPECT_EQ(answer["success"], true);
    bool self = false;
    // The running test process is the one entry certain to be in the list.
    for (const json& e : answer["data"]) self = self || e["pid"] == getpid();
    EXPECT_TRUE(self);

    send("proclist.user.get", {{"username", "root"}}, 18);
    p = next();
    ASSERT_EQ(p.cmd, "proclist.user.get.status");
    EXPECT_EQ(p.task, 18u);
    const json rootOnly = p.parsed();
    // An empty list would pass the loop below without checking anything.
    EXPECT_FALSE(rootOnly["data"].empty());
    for (const json& e : rootOnly["data"]) EXPECT_EQ(e["ruser"], "root");
}

TEST_F(ProcessListHandlerTest, BadUserRequestsAreRefused) {
    const struct {
        json data;
        const char* detail;
    } cases[] = {
        {{{"username", 5}}, "username missing or not a string"},
        {json::array({"root"}), "username missing or not a string"},
        {json::object(), "username missing or not a string"},
        {nullptr, "username missing or not a string"},
        {{{"username", "qv-no-such-user-x"}}, "user not found"},
    };
    // Raised before each send, so the five rows use 101 to 105 and a late answer to one row cannot
    // pass for the next.
    uint32_t task = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        send("proclist.user.get", c.data, ++task);
        qvcptest::Packet p = next();
        ASSERT_EQ(p.cmd, "proclist.user.get.status");
        EXPECT_EQ(p.task, task);
        const json answer = p.parsed();
        EXPECT_EQ(answer["success"], false);
        EXPECT_NE(answer["detail"].get<std::string>().find(c.detail), std::string::npos) << answer["detail"];
    }
}

// A name with no account is the panel's mistake: a plain 404 with the
// Part's text, and no emergency in the log.
TEST_F(ProcessListHandlerTest, UnknownUserIsANotFoundAnswerNotAnAgentFault) {
    qvtest::LogCapture log;
    send("proclist.user.get", {{"username", "qv-no-such-user-x"}}, 120);
    const qvcptest::Packet p = next();
    ASSERT_EQ(p.cmd, "proclist.user.get.status");
    EXPECT_EQ(p.task, 120u);
    EXPECT_EQ(p.parsed(), json({{"success", false}, {"detail", "user not found"}, {"httpStatus", 404}}));
    for (const std::string& line : log.got) EXPECT_NE(line.rfind("EMERG", 0), 0u) << line;
}
