// The agent's limit commands over the worker's link, with the independent
// Python QVCP peer in the agent's place.
#include "ClientChild.h"
#include "PolicyCommands.h"
#include "PolicydTestSupport.h"
#include "Socket/Qvcp/QvcpAgentLink.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "support/QvcpPeer.h"

#include <gtest/gtest.h>

using policydtest::LoopFixture;

namespace {

// The peer process listens on a unix socket in the agent's place, and the link under test connects
// to it from this process. A command goes from the peer over the socket to the link, through the
// router to the routes of PolicyCommands and the test database; the reply comes back to the peer,
// which hands it to the test as a packet event.
class AgentCommands : public LoopFixture {
protected:
    // The order is fixed: the database has to be open before a route can use it, the peer has to
    // listen before the link connects, and the router needs its routes before the first command
    // can arrive.
    void SetUp() override {
        LoopFixture::SetUp();
        open();
        peer = std::make_unique<qvtest::QvcpPeer>(
            std::vector<std::string>{"--listen", "unix:" + dir.file("agent")});
        // With no address there is nothing to connect to. A fatal failure in SetUp makes
        // GoogleTest skip the test body, while TearDown still runs, so TearDown has to cope with a
        // link that was never made.
        ASSERT_FALSE(peer->address().empty());
        peer->attach(loop);
        // An exception that reaches the router must still be answered, or ask() would wait for a
        // reply in vain. The handler therefore sets reply and leaves the reply's json as it got
        // it.
        router = std::make_unique<QvcpRouter>(
            nullptr, [](QvcpRequest&, const std::exception&, json&, bool& reply) { reply = true; });
        PolicyCommands::addRoutes(*router);
        link = std::make_unique<QvcpAgentLink>(loop, *router, "policy", MAX_AGENT_PACKET);
        ASSERT_TRUE(link->connect("socket:" + dir.file("agent")));
        ASSERT_FALSE(peer->next(&loop, "connected").is_null());
        // The link introduces itself on connecting. That packet is taken off here, because a later
        // next() without a command name would otherwise return it in place of the packet the test
        // is about. No "auth_ok" is sent back, so the commands in these tests are served on a link
        // that is still unanswered.
        json auth = peer->next(&loop, "packet", "auth");
        ASSERT_FALSE(auth.is_null());
        EXPECT_EQ(auth["json"], (json{{"service", "policy"}}));
    }
    // The link goes before the peer, so it does not see the peer's exit as a lost connection to
    // open again. The router stays until the fixture is destroyed, since the link was given a
    // reference to it.
    void TearDown() override {
        link.reset();
        peer.reset();
        LoopFixture::TearDown();
    }
    // Sends a command from the agent's side; its reply's data.
    json ask(const std::string& cmd, const json& data, const std::string& reply = std::string()) {
        peer->command({{"op", "send"}, {"cmd", cmd}, {"data", data}});
        // By default the reply is named after the command: "policy.set" is answered by
        // "policy.set.status".
        json p = peer->next(&loop, "packet", reply.empty() ? cmd + ".status" : reply);
        // When no reply comes, p is null. Indexing a null json object that is not const turns it
        // into an object, so the lines below report a failed check and return null instead of
        // throwing.
        EXPECT_FALSE(p.is_null()) << cmd;
        EXPECT_EQ(p["task"], 0);
        return p["json"];
    }

    std::unique_ptr<qvtest::QvcpPeer> peer;
    std::unique_ptr<QvcpRouter> router;
    std::unique_ptr<QvcpAgentLink> link;
};

TEST_F(AgentCommands, SetStoresAndAnswersWithTheMail) {
    // The request names no second pair, which the table read at the end of this test shows as
    // -1|-1.
    EXPECT_EQ(ask("policy.set", {{"mail", "a@x.test"}, {"interval1", 60}, {"limit1", 100}}),
              (json{{"mail", "a@x.test"}, {"success", true}}));
    // Only a whole second pair is taken; fractions and booleans become integers.
    ask("policy.set", {{"mail", "b@x.test"}, {"interval1", 60.9}, {"limit1", true}, {"interval2", 1440}});
    ask("policy.set",
        {{"mail", "c@x.test"}, {"interval1", -2.7}, {"limit1", false}, {"interval2", 1440}, {"limit2", 500}});
    // Fractions are cut towards zero: 60.9 is stored as 60 and -2.7 as -2, not -3. The booleans
    // true and false become 1 and 0. For b the lone interval2 of 1440 is dropped because limit2 is
    // missing, so both columns read -1.
    EXPECT_EQ(
        sqlite("SELECT U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT "
               "FROM USERS ORDER BY U_USER"),
        "a@x.test|60|100|-1|-1\nb@x.test|60|1|-1|-1\nc@x.test|-2|0|1440|500\n");
}

TEST_F(AgentCommands, SetKeepsCountsAndFlagOfAnExistingKey) {
    ask("policy.set", {{"mail", "a"}, {"interval1", 60}, {"limit1", 1}});
    // The seeded bucket belongs to user id 1, the id the first row of a new table gets, and holds
    // a count of 7.
    sqlite("UPDATE USERS SET U_SEND_STATUS=1, U_REJECTED_COUNT=2; INSERT INTO STATS VALUES (1, 5, 7, 0);");
    ask("policy.set", {{"mail", "a"}, {"interval1", 30}, {"limit1", 9}});
    // The row keeps its id 1. A set that deleted and inserted the row again could give it a new
    // id, which would cut the key off from its bucket, and would lose the flag 1 and the rejected
    // count 2.
    EXPECT_EQ(sqlite("SELECT * FROM USERS; SELECT * FROM STATS;"), "1|a|30|9|-1|-1||1|2\n1|5|7|0\n");
    // The sum of 7 is the seeded bucket's count, read under the new limits.
    EXPECT_EQ(ask("policy.get", {{"mail", "a"}}), (json{{"data", json::array({{{"mail", "a"},
                                                                               {"interval1", 30},
                                                                               {"limit1", 9},
                                                                               {"interval2", -1},
                                                                               {"limit2", -1},
                                                                               {"sum", 7}}})},
                                                        {"success", true}}));
}

TEST_F(AgentCommands, GetAndRemoveOfUnknownKeysSucceed) {
    // A key that is not there is no error: the reply is a success without a "data" member, not one
    // with an empty array.
    EXPECT_EQ(ask("policy.get", {{"mail", "none"}}), (json{{"success", true}}));
    EXPECT_EQ(ask("policy.remove", {{"mail", "none"}}), (json{{"mail", "none"}, {"success", true}}));
    ask("policy.set", {{"mail", "a"}, {"interval1", 60}, {"limit1", 1}});
    EXPECT_EQ(ask("policy.remove", {{"mail", "a"}}), (json{{"mail", "a"}, {"success", true}}));
    // The earlier removal of "none" also answered with success, so the reply alone does not prove
    // a deletion; the table does.
    EXPECT_EQ(sqlite("SELECT count(*) FROM USERS"), "0\n");
}

TEST_F(AgentCommands, BadRequestsGetTheErrorReplyAndStoreNothing) {
    struct Case {
        json data;
        const char* detail;  // a stable part of the error text
    };
    // The numbers sit just outside 32 bits: 4294967296 is 2^32 and -2147483649 is one below the
    // smallest value. The names with a NUL pass their length, as the string would otherwise end at
    // the NUL. One literal is split after its last hex escape because the "e" that follows is a
    // hex digit and would be read as part of it.
    const Case cases[] = {
        {{{"mail", "a"}, {"interval1", "60"}, {"limit1", 1}}, "type must be number, but is string"},
        {{{"mail", "a"}, {"limit1", 1}}, "key 'interval1' not found"},
        {{{"mail", 5}, {"interval1", 1}, {"limit1", 1}}, "type must be string, but is number"},
        {json::array({1, 2}), "cannot use at() with array"},
        {{{"mail", "a"}, {"interval1", 1}, {"limit1", 1}, {"interval2", "x"}, {"limit2", 1}},
         "type must be number, but is string"},
        {{{"mail", "a"}, {"interval1", 4294967296.0}, {"limit1", 1}}, "'interval1' is out of range"},
        {{{"mail", "a"}, {"interval1", 1}, {"limit1", -2147483649LL}}, "'limit1' is out of range"},
        // Bound as C text it would be stored as "n".
        {{{"mail", std::string("n\0@x", 4)}, {"interval1", 1}, {"limit1", 1}}, "'mail' must not hold a NUL"},
        // They would forge rows of the dump.
        {{{"mail", "a@x\nroot\t1"}, {"interval1", 1}, {"limit1", 1}},
         "must not be empty or hold a control byte"},
        {{{"mail", "a\x7f"}, {"interval1", 1}, {"limit1", 1}}, "must not be empty or hold a control byte"},
        {{{"mail", ""}, {"interval1", 1}, {"limit1", 1}}, "must not be empty or hold a control byte"},
        {{{"mail", "a@x\xc2\x85root"}, {"interval1", 1}, {"limit1", 1}},
         "must not be empty or hold a control byte"},
        {{{"mail", "a@x\xe2\x80\xa8root"}, {"interval1", 1}, {"limit1", 1}},
         "must not be empty or hold a control byte"},
        {{{"mail",
           "\xe2\x80\xae"
           "elpmaxe@a"},
          {"interval1", 1},
          {"limit1", 1}},
         "must not be empty or hold a control byte"},
    };
    for (const Case& c : cases) {
        json reply = ask("policy.set", c.data);
        EXPECT_EQ(reply["success"], false) << c.data;
        // A refused request is answered without the mail, whereas a set or remove that fails in
        // the database names it, as the test of the dropped table expects.
        EXPECT_FALSE(reply.contains("mail")) << c.data;
        EXPECT_NE(reply.value("detail", "").find(c.detail), std::string::npos) << reply;
    }
    // Look-alikes of another account's name: Unicode's format characters
    // (soft hyphen, Mongolian vowel separator, word joiner, the deprecated
    // digit shape and a tag) and the Hangul fillers, all invisible.
    for (const char* hidden : {"\xc2\xad", "\xe1\xa0\x8e", "\xe2\x81\xa0", "\xe2\x81\xaf", "\xf3\xa0\x80\x81",
                               "\xe1\x85\x9f", "\xe1\x85\xa0", "\xe3\x85\xa4"}) {
        json reply = ask(
            "policy.set",
            {{"mail", std::string("vic") + hidden + "tim@example.test"}, {"interval1", 1}, {"limit1", 1}});
        // The characters under test cannot be seen, so the failure message prints them escaped.
        EXPECT_EQ(reply["success"], false) << Log::escape(hidden);
        EXPECT_NE(reply.value("detail", "").find("must not be empty or hold a control byte"),
                  std::string::npos)
            << reply;
    }
    // Had one of the refused requests been stored before its check, a row would be left here.
    EXPECT_EQ(sqlite("SELECT count(*) FROM USERS"), "0\n");
    // This is the account that "n\0@x" would hit if the name were cut at its NUL. A remove that
    // let it through would delete the row, which the table read below would show.
    ask("policy.set", {{"mail", "n"}, {"interval1", 1}, {"limit1", 1}});
    for (const char* cmd : {"policy.get", "policy.remove"}) {
        json reply = ask(cmd, {{"mail", std::string("n\0@x", 4)}});
        EXPECT_EQ(reply["success"], false) << cmd;
        EXPECT_NE(reply.value("detail", "").find("'mail' must not hold a NUL"), std::string::npos) << reply;
    }
    EXPECT_EQ(sqlite("SELECT U_USER FROM USERS"), "n\n");
    // The link goes on serving.
    EXPECT_EQ(ask("policy.get", {{"mail", "a"}}), (json{{"success", true}}));
}

TEST_F(AgentCommands, DatabaseFailureIsAFailureReplyWithTheMail) {
    sqlite("DROP TABLE USERS");
    EXPECT_EQ(ask("policy.set", {{"mail", "a"}, {"interval1", 1}, {"limit1", 1}}),
              (json{{"mail", "a"}, {"success", false}, {"detail", "no such table: USERS"}}));
    EXPECT_EQ(ask("policy.remove", {{"mail", "a"}}),
              (json{{"mail", "a"}, {"success", false}, {"detail", "no such table: USERS"}}));
    EXPECT_EQ(ask("policy.get", {{"mail", "a"}}), (json{{"success", true}}));
}

// A report goes only onto a link the agent has answered with "auth_ok":
// before that, and with no link, nothing is sent or held and the report
// stays the caller's to make again. Until the answer only "auth" goes out,
// on every connection.
TEST_F(AgentCommands, ReportsGoOnlyOnTheAuthenticatedLink) {
    // The answer comes from another process and takes effect only once the loop has read it. A
    // report sent before getAuthenticated() turns true would be refused.
    auto answerAuth = [&] {
        peer->command({{"op", "send"}, {"cmd", "auth_ok"}, {"data", json::object()}});
        return runUntil([&] { return link->getAuthenticated(); });
    };
    EXPECT_FALSE(link->sendQvcp("policy.status", {{"mail", "before"}}));
    ASSERT_TRUE(answerAuth());
    EXPECT_TRUE(link->sendQvcp("policy.status", {{"mail", "a"}}));
    // No command name is given, so this is the next packet whatever it is. That it carries "a"
    // shows that the report for "before" was not held back and sent later.
    json report = peer->next(&loop, "packet");
    EXPECT_EQ(report["cmd"], "policy.status");
    EXPECT_EQ(report["json"], (json{{"mail", "a"}}));

    peer->command({{"op", "close"}});
    ASSERT_TRUE(runUntil([&] { return link->openConnections() == 0; }));
    qvtest::runOnce(loop);  // the link lets go of the closed connection
    EXPECT_FALSE(link->sendQvcp("policy.status", {{"mail", "down"}}));
    // The test does nothing to reconnect: the link opens the new connection by itself, which is
    // why a longer wait is given.
    ASSERT_FALSE(peer->next(&loop, "connected", "", qvtest::kReadyWait).is_null());
    EXPECT_EQ(peer->next(&loop, "packet", "", qvtest::kReadyWait)["cmd"], "auth");
    // The earlier "auth_ok" does not carry over. Being connected again is not enough until this
    // connection has its own answer.
    EXPECT_FALSE(link->sendQvcp("policy.status", {{"mail", "unanswered"}}));
    ASSERT_TRUE(answerAuth());
    EXPECT_TRUE(link->sendQvcp("policy.status", {{"mail", "b"}}));
    // Reports for "down" or "unanswered" that had been queued would arrive ahead of this one.
    report = peer->next(&loop, "packet", "", qvtest::kReadyWait);
    EXPECT_EQ(report["cmd"], "policy.status");
    EXPECT_EQ(report["json"], (json{{"mail", "b"}}));
    EXPECT_TRUE(peer->packets().empty());
}

TEST_F(AgentCommands, OversizedPacketDropsTheConnectionNotTheLink) {
    // Far beyond any limit command: the connection goes, the link comes back.
    peer->command({{"op", "send"}, {"cmd", "policy.get"}, {"fill", "x"}, {"size", MAX_AGENT_PACKET + 1}});
    // The packet asks for one byte more than MAX_AGENT_PACKET, the bound handed to the link in
    // SetUp. The three events are awaited in order: the old connection ends, a new one opens, and
    // the link introduces itself on it.
    ASSERT_FALSE(peer->next(&loop, "closed", "", qvtest::kReadyWait).is_null());
    ASSERT_FALSE(peer->next(&loop, "connected", "", qvtest::kReadyWait).is_null());
    ASSERT_FALSE(peer->next(&loop, "packet", "auth", qvtest::kReadyWait).is_null());
    EXPECT_EQ(ask("policy.get", {{"mail", "a"}}), (json{{"success", true}}));
}

}  // namespace
