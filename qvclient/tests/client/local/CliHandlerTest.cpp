#include "client/local/CliHandler.h"

#include "Socket/ListenSocket.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/SocketTestSupport.h"
#include "Util/Log.h"
#include "client/link/ServerLink.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kCliListing =
    "Quelvane Commands:\n"
    "domains \t a series of commands to manage your domains\n"
    "list.test \t prints back a list of received command parameters\n"
    "notify <msg> \t Notifies all connected web clients with <message>\n"
    "table.test \t prints a sample table\n"
    "test \t prints back the input params as a single line string\n";

// A command table with the real commands plus "async.test", which answers
// later, behind one end of a socket pair; the test is the command-line client
// on the other end.
class CliRouterTest : public qvcptest::PairTest {
protected:
    CliRouterTest() : reader(peer) {
        CliHandler::addCommands(table);
        table.addCommand(
            "async.test",
            [this](const std::string&, const std::vector<std::string>&, const QvcpRequest& r) {
                // As a command the panel answers: checked, then sent.
                CliCmdRouter::beforeForward();
                forwarded.push_back(r.getTaskId());
                return json();
            },
            "", "", CliCmdRouter::Answer::BY_SERVER);
        onRequest = [this](QvcpRequest& r) {
            QvcpConnection::runHandler(
                r, nullptr, [this](QvcpRequest& q, json& d) { table(q, d); }, nullptr);
        };
        conn->setDisconnectCb([this](QvcpConnection& c) { table.connectionClosed(c); });
    }

    void execute(const json& payload, uint32_t task = 7) {
        const std::string data = payload.dump();
        ASSERT_EQ(feed(qvcptest::wire("cli.execute", data, task)), 16 + 11 + data.size());
    }
    json answer() {
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        EXPECT_EQ(p.cmd, "cli.execute.status");
        EXPECT_EQ(p.task, 0u);
        return p.data.empty() ? json() : p.parsed();
    }
    bool quiet() {
        qvtest::runOnce(loop);
        qvcptest::Packet p;
        return !reader.take(p);
    }

    CliCmdRouter table;
    qvcptest::PeerReader reader;
    // The connection's id, which outlives it.
    const uint64_t connId = conn->id();
    // The task ids the requests went to the panel with.
    std::vector<uint32_t> forwarded;
};

json cliFailed(const std::string& detail) {
    return json{{"success", false}, {"detail", detail}};
}
json cliSucceeded(const json& data) {
    return json{{"success", true}, {"data", data}};
}

TEST_F(CliRouterTest, ImmediateAnswers) {
    const std::string usageTail =
        "\n\nUsage: domains [list|get <domainname>]\n"
        "  list \t\t list all domains that belong to you\n"
        "  get <domainname> \t list details for domains matching <domainname>\n";
    const std::string generic = "an error occured while executing see log for details";
    const struct {
        json payload;
        json expect;
    } cases[] = {
        {{{"input", {"help"}}}, cliSucceeded(kCliListing)},
        {{{"input", {"help", "table.test"}}},
         cliSucceeded(
             "table.test \t This command prints a formated table with some ascii art and this is its "
             "detailed helptext!\n")},
        {{{"input", {"help", "test"}}},
         cliSucceeded("test \t prints back the input params as a single line string\n")},
        {{{"input", {"help", "onboarding"}}}, cliSucceeded(kCliListing)},
        {{{"input", {"help", "nope"}}}, cliSucceeded(kCliListing)},
        {{{"input", {"help", "test", "more"}}}, cliSucceeded(kCliListing)},
        {{{"input", {"help"}}}, cliSucceeded(kCliListing)},
        {{{"input", {"test", "a", "b"}}}, cliSucceeded("successfully executed: test a b")},
        {{{"input", {"test"}}}, cliSucceeded("successfully executed: test")},
        {{{"input", {"list.test"}}}, cliSucceeded(json::array({"list.test"}))},
        {{{"input", {"list.test", "x", "y"}}}, cliSucceeded(json::array({"list.test", "x", "y"}))},
        {{{"input", {"table.test"}}},
         cliSucceeded({{"header", {"test", "test2", "test3"}},
                       {"items",
                        {{"foooobar1", "barrfoo1", "blafasssdael1"},
                         {"foooooooobar2", "barfoo2", "blafaaaaaaaaaaaaasel2"},
                         {"foo3", "barf3", "bla3"}}}})},
        {{{"input", {"nope"}}}, cliFailed("command not found")},
        {{{"input", {5}}}, cliFailed("malformed payload received")},
        {json::array({"test"}), cliFailed("malformed payload received")},
        {json::object(), cliFailed("malformed payload received")},
        // Malformed commands are told what is wrong, at once.
        {{{"input", json::array()}}, cliFailed("malformed payload received: \"input\" is empty")},
        {{{"input", "domains"}}, cliFailed("malformed payload received: \"input\" is no array of strings")},
        {{{"input", {"test", 3}}}, cliFailed("malformed payload received: \"input\" is no array of strings")},
        {{{"input", {"test"}}, {"lang", 5}}, cliFailed("malformed payload received: \"lang\" is no string")},
        {{{"input", {"help"}}, {"lang", nullptr}},
         cliFailed("malformed payload received: \"lang\" is no string")},
        {{{"input", {"domains"}}, {"timeout", 30}},
         cliFailed("Only the operations list and get are allowed" + usageTail)},
        {{{"input", {"domains", "LIST"}}, {"timeout", 30}},
         cliFailed("Only the operations list and get are allowed" + usageTail)},
        {{{"input", {"domains", "get"}}, {"timeout", 30}},
         cliFailed("Missing parameter for operation domains get <domainname>" + usageTail)},
        {{{"input", {"notify"}}}, cliFailed(generic)},
    };
    for (const auto& c : cases) {
        execute(c.payload);
        EXPECT_EQ(answer(), c.expect) << c.payload.dump();
    }
    EXPECT_EQ(table.pendingCount(), 0u);
    // The generic answer is the only one that logs.
    EXPECT_EQ(log.matching("CLI error: ").size(), 1u) << log.all();
}

TEST_F(CliRouterTest, HeloAnswersWithItsTaskId) {
    onRequest = [](QvcpRequest& r) { QvcpConnection::runHandler(r, nullptr, &CliHandler::helo, nullptr); };
    ASSERT_EQ(feed(qvcptest::wire("cli.helo", "", 9)), 16u + 8u);
    qvcptest::Packet p;
    ASSERT_TRUE(readPacket(reader, p));
    EXPECT_EQ(p.cmd, "cli.helo.status");
    EXPECT_EQ(p.task, 9u);
    EXPECT_EQ(p.parsed(), json({{"type", "server"}, {"version", "3.3.0"}}));
}

TEST_F(CliRouterTest, LaterAnswerReachesClientOnceThenIsOnlyLogged) {
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 11);
    EXPECT_TRUE(quiet());
    // The client may send more before its answer: the answer does not depend
    // on the request it answers.
    execute({{"input", {"test"}}}, 12);
    EXPECT_EQ(answer()["data"], "successfully executed: test");
    ASSERT_EQ(table.pendingCount(), 1u);

    // It went on under an id of the agent's, and only that id answers it.
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_NE(forwarded[0], 0u);
    if (forwarded[0] != 11) {
        table.answerAsync(11, cliSucceeded("not yours"));
        EXPECT_TRUE(quiet());
    }
    table.answerAsync(forwarded[0], cliSucceeded("from the panel"));
    EXPECT_EQ(answer(), cliSucceeded("from the panel"));
    EXPECT_EQ(table.pendingCount(), 0u);
    table.answerAsync(forwarded[0], cliSucceeded("again"));
    EXPECT_TRUE(quiet());
    // Unmatched answers may be another user's data: DEBUG only.
    auto unmatched = log.matching("TaskId for async cli answer not found: ");
    ASSERT_GE(unmatched.size(), 1u);
    for (const auto& line : unmatched) EXPECT_EQ(line.level, Log::DEBUG);
}

TEST_F(CliRouterTest, TimeoutAnswersCommandTimedOut) {
    execute({{"input", {"async.test"}}, {"timeout", 0.01}}, 21);
    EXPECT_EQ(answer(), cliFailed("Command timed out"));
    EXPECT_EQ(log.matching("CLI Task 21 timed out").size(), 1u);
    // The panel still has it: it counts until the panel's answer, which
    // the client no longer gets.
    EXPECT_EQ(table.pendingCount(), 1u);
    EXPECT_FALSE(table.hasPending(connId));
    table.answerAsync(forwarded.at(0), cliSucceeded("too late"));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(table.pendingCount(), 0u);
}

// A "timeout" of 0 took the command out of the bounds at the next turn: one
// connection, waiting for each answer, forwarded 166,880 commands in 20 s
// and logged a line for each. A command answered by its time-out now counts
// until the panel answers it or the link drops.
TEST_F(CliRouterTest, ShortTimeOutsStayWithinTheForwardBounds) {
    CliCmdRouter::Limits limits;
    limits.perConnection = 3;
    table.setLimits(limits);
    std::vector<std::string> timedOut;
    table.setTimeoutCb([&](ConnectionPost* owner, uint64_t c, uint32_t, const std::string& line) {
        EXPECT_EQ(owner, manager.post().get());
        EXPECT_EQ(c, conn->id());
        timedOut.push_back(line);
    });
    for (double timeout : {0.0, 0.001}) {
        SCOPED_TRACE(timeout);
        forwarded.clear();
        timedOut.clear();
        std::vector<json> answers;
        for (uint32_t task = 1; task <= 10; ++task) {
            execute({{"input", {"async.test"}}, {"timeout", timeout}}, task);
            answers.push_back(answer());
        }
        EXPECT_EQ(forwarded.size(), 3u);
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i],
                      cliFailed(i < 3 ? "Command timed out" : "Too many commands waiting for an answer"))
                << i;
        // Handed to the callback, which counts and logs them once in a while.
        EXPECT_EQ(timedOut, (std::vector<std::string>{"CLI Task 1 timed out", "CLI Task 2 timed out",
                                                      "CLI Task 3 timed out"}));
        EXPECT_TRUE(log.matching("timed out").empty());
        EXPECT_EQ(table.pendingCount(), 3u);
        // The panel's answer makes room for one.
        table.answerAsync(forwarded[0], cliSucceeded("late"));
        EXPECT_TRUE(quiet());
        execute({{"input", {"async.test"}}, {"timeout", 30}}, 11);
        EXPECT_EQ(forwarded.size(), 4u);
        EXPECT_TRUE(quiet());
        // A link that drops before it carried anything answers none of
        // those answered by their time-out; the one still waiting is held
        // for the next link and stays.
        table.linkDropped(false);
        EXPECT_EQ(table.pendingCount(), 1u);
        table.answerAsync(forwarded[3], cliSucceeded("in time"));
        EXPECT_EQ(answer(), cliSucceeded("in time"));
        EXPECT_EQ(table.pendingCount(), 0u);
    }
}

// Commands waiting when the panel link dropped kept their client waiting, and
// their user's room taken, until their time-out (up to 600 s): the panel
// never answers what went out on a link that ended.
TEST_F(CliRouterTest, LinkDropAnswersEveryWaitingCommandAtOnceAndFreesItsRoom) {
    CliCmdRouter::Limits limits;
    limits.perConnection = 2;
    table.setLimits(limits);
    execute({{"input", {"async.test"}}, {"timeout", 600}}, 1);
    execute({{"input", {"async.test"}}, {"timeout", 0}}, 2);
    EXPECT_EQ(answer(), cliFailed("Command timed out"));
    execute({{"input", {"async.test"}}, {"timeout", 600}}, 3);
    EXPECT_EQ(answer(), cliFailed("Too many commands waiting for an answer"));
    ASSERT_EQ(table.pendingCount(), 2u);

    table.linkDropped(true);
    // Only the one still waiting is answered; the other had its answer.
    EXPECT_EQ(answer(), cliFailed("Connection to Quelvane Server lost"));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(table.pendingCount(), 0u);
    EXPECT_FALSE(table.hasPending(connId));
    // The room is free again, and a late answer reaches no one.
    table.answerAsync(forwarded.at(0), cliSucceeded("too late"));
    EXPECT_TRUE(quiet());
    execute({{"input", {"async.test"}}, {"timeout", 600}}, 4);
    execute({{"input", {"async.test"}}, {"timeout", 600}}, 5);
    EXPECT_TRUE(quiet());
    EXPECT_EQ(table.pendingCount(), 2u);
    table.dropAll();
}

// A panel that never answers holds the room only for the longest wait.
TEST_F(CliRouterTest, TimedOutCommandStopsCountingAfterTheLongestWait) {
    CliCmdRouter::Limits limits;
    limits.perConnection = 1;
    limits.longestWait = 0.05;
    table.setLimits(limits);
    execute({{"input", {"async.test"}}, {"timeout", 0}}, 1);
    EXPECT_EQ(answer(), cliFailed("Command timed out"));
    ASSERT_TRUE(runUntil([&] { return table.pendingCount() == 0; }));
    execute({{"input", {"async.test"}}, {"timeout", 0}}, 2);
    EXPECT_EQ(answer(), cliFailed("Command timed out"));
    EXPECT_EQ(forwarded.size(), 2u);
}

// The payload used to be checked after the command had gone to the panel:
// a "timeout" of "x" reached it, and the client's answer was an error.
TEST_F(CliRouterTest, InvalidPayloadNeverReachesThePanel) {
    std::vector<std::string> failures;
    table.setFailureCb([&failures](QvcpRequest&, const std::string& line) { failures.push_back(line); });
    const std::string generic = "an error occured while executing see log for details";
    const struct {
        json payload;
        std::string detail;
    } cases[] = {
        {{{"input", {"async.test"}}}, generic},
        {{{"input", {"async.test"}}, {"timeout", "x"}}, generic},
        {{{"input", {"async.test"}}, {"timeout", true}}, generic},
        {{{"input", {"async.test", 5}}, {"timeout", 30}},
         "malformed payload received: \"input\" is no array of strings"},
        {{{"input", {"async.test"}}, {"timeout", 30}, {"lang", json::array()}},
         "malformed payload received: \"lang\" is no string"},
        {{{"input", {"domains", "list"}}}, generic},
    };
    for (const auto& c : cases) {
        execute(c.payload);
        EXPECT_EQ(answer(), cliFailed(c.detail)) << c.payload.dump();
    }
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(table.pendingCount(), 0u);
    // Every one is handed to the failure callback, which logs (here: nothing);
    // the malformed ones have nothing to log.
    ASSERT_EQ(failures.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(failures[i].rfind("CLI error: ", 0), cases[i].detail == generic ? 0u : std::string::npos)
            << failures[i];
    EXPECT_TRUE(log.matching("CLI error: ").empty());
    // Failures that are plain answers count too, with nothing to log.
    execute({{"input", {"nope"}}});
    EXPECT_EQ(answer(), cliFailed("command not found"));
    ASSERT_EQ(failures.size(), std::size(cases) + 1);
    EXPECT_EQ(failures.back(), "");
}

// One connection used to be able to keep any number of commands waiting,
// each for the "timeout" it chose, and every request scanned them all.
TEST_F(CliRouterTest, WaitingCommandsAreBoundedAndTheirWaitClamped) {
    CliCmdRouter::Limits limits;
    limits.perConnection = 3;
    limits.longestWait = 1;
    table.setLimits(limits);
    for (uint32_t task = 1; task <= 3; ++task) execute({{"input", {"async.test"}}, {"timeout", 1e9}}, task);
    EXPECT_TRUE(quiet());
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 4);
    EXPECT_EQ(answer(), cliFailed("Too many commands waiting for an answer"));
    EXPECT_EQ(forwarded.size(), 3u);
    EXPECT_EQ(table.pendingCount(), 3u);
    // Answers at once are not bounded by the waiting ones.
    execute({{"input", {"test"}}}, 5);
    EXPECT_EQ(answer(), cliSucceeded("successfully executed: test"));
    EXPECT_TRUE(table.hasPending(connId));
    // A time-out of 1e9 s ends after the longest wait.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(), cliFailed("Command timed out"));
    EXPECT_EQ(table.pendingCount(), 0u);
    EXPECT_FALSE(table.hasPending(connId));
    execute({{"input", {"async.test"}}, {"timeout", -5}}, 6);
    EXPECT_EQ(answer(), cliFailed("Command timed out"));
}

// A second request with a task id still waiting on the same connection went
// unanswered, not even by its time-out.
TEST_F(CliRouterTest, SecondPendingWithSameTaskIdIsRefusedAtOnce) {
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 5);
    execute({{"input", {"async.test"}}, {"timeout", 0}}, 5);
    EXPECT_EQ(answer(), cliFailed("Task id 5 is already waiting for an answer"));
    EXPECT_EQ(table.pendingCount(), 1u);
    EXPECT_EQ(forwarded.size(), 1u);
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 6);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_NE(forwarded[0], forwarded[1]);
    table.answerAsync(forwarded[0], cliSucceeded(1));
    EXPECT_EQ(answer(), cliSucceeded(1));
    // Answered, the id may be used again.
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 5);
    EXPECT_EQ(table.pendingCount(), 2u);
    EXPECT_TRUE(quiet());
}

// A client that disconnected while the panel had not answered yet: the
// answer and the time-out found a deleted connection. The entries now stay
// without their connection, still counting for their user, until the
// panel's answer or their time-out ends them.
TEST_F(CliRouterTest, PendingAnswerOutlivedClientConnection) {
    CliCmdRouter::Limits limits;
    limits.longestWait = 2;
    table.setLimits(limits);
    // Long enough that the close is seen first on a loaded machine.
    execute({{"input", {"async.test"}}, {"timeout", 1}}, 31);
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 32);
    ASSERT_EQ(table.pendingCount(), 2u);
    close(peer);
    peer = -1;
    ASSERT_TRUE(runUntil([&] { return manager.openConnections() == 0; }));
    qvtest::runOnce(loop);  // the manager deletes the connection
    EXPECT_FALSE(table.hasPending(connId));
    EXPECT_EQ(table.pendingCount(), 2u);
    table.answerAsync(forwarded.at(1), cliSucceeded("nobody listens"));
    EXPECT_EQ(table.pendingCount(), 1u);
    EXPECT_TRUE(log.matching("TaskId for async cli answer not found: ").empty());
    EXPECT_TRUE(runUntil([&] { return table.pendingCount() == 0; }));
    EXPECT_EQ(log.matching("CLI Task 31 timed out").size(), 1u);
}

// The connection may end on a job-queue thread; nothing is sent to it
// afterwards, and the loop ends the entries.
TEST_F(CliRouterTest, ConnectionClosedFromWorkerThreadSendsNothingMore) {
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 41);
    execute({{"input", {"async.test"}}, {"timeout", 30}}, 42);
    std::thread worker([&] { table.connectionClosed(*conn); });
    worker.join();
    table.answerAsync(forwarded.at(0), cliSucceeded("dropped"));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(table.pendingCount(), 1u);
    table.dropAll();
    EXPECT_EQ(table.pendingCount(), 0u);
    EXPECT_TRUE(quiet());
}

// The panel is connected but reads nothing: forwarded commands are refused
// once the link's unsent output passes the held bound, instead of queueing
// on the link without end.
TEST_F(CliRouterTest, ForwardsAreRefusedWhileThePanelLeavesTooMuchUnread) {
    ListenSocket listener("127.0.0.1", "0");
    std::unique_ptr<Socket> panel;  // never reads
    listener.listen(
        loop, [&](Socket&& s) { panel = std::make_unique<Socket>(std::move(s)); }, nullptr);
    const std::string port = std::to_string(sockettest::boundPort(listener.getDescriptors()[0]));
    ProtocolClient link(
        "QVCP", loop,
        [](ConnectionManager* m, Socket&& s) -> Connection* {
            auto* c = new QvcpConnection(m, std::move(s));
            m->addConnection(c);
            return c;
        },
        nullptr);
    bool up = false;
    link.setConnectCb([&](ProtocolClient&) { up = true; });
    const size_t bound = 256u << 10;
    link.setHeldLimit(bound);
    ServerLink::setClient(&link);
    struct Unset {
        ~Unset() { ServerLink::setClient(nullptr); }
    } unset;
    ASSERT_TRUE(link.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && panel; }));

    CliCmdRouter::Limits limits;
    limits.perConnection = 2000;  // the link's bound is what is tested here
    table.setLimits(limits);
    const std::string word(60000, 'd');
    json refusal;
    size_t forwardedCount = 0;
    for (uint32_t task = 1; task < 2000 && refusal.is_null(); ++task) {
        execute({{"input", {"domains", "get", word}}, {"timeout", 600}}, task);
        qvcptest::Packet p;
        qvtest::runOnce(loop);
        if (reader.take(p))
            refusal = p.parsed();
        else
            ++forwardedCount;
    }
    EXPECT_EQ(refusal, cliFailed("Unable to reach Quelvane Server"));
    EXPECT_GT(forwardedCount, 0u);
    EXPECT_LE(ServerLink::pendingBytes(), bound);
    EXPECT_EQ(table.pendingCount(), forwardedCount);
}

}  // namespace
