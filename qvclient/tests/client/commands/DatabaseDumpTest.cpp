/*
 * Checks how the dump command answers incomplete requests, which values it refuses and which
 * logins it takes. The fixture feeds a QV.db.dump packet in, passes the request that arrives to
 * the handler and reads the answer back through the peer. Missing members are answered on that
 * connection, while refused values leave as a Qvcp::exception with status 503. The tests start
 * from one full payload, alter it and check the log along with the outcome.
 */
#include "client/commands/DatabaseHandler.h"
#include "client/transfer/TransferClient.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class DatabaseDumpTest : public qvcptest::PairTest {
protected:
    // The body can use dir because members are built before it runs; likewise destroyAll() in the
    // destructor runs before dir is destroyed.
    DatabaseDumpTest() : reader(peer) { TransferClient::init(&loop, nullptr, "socket:" + dir.file("data")); }
    ~DatabaseDumpTest() override { TransferClient::destroyAll(); }

    // Returns the newest received request; the default task 31 is the one dump() expects in the
    // answer.
    QvcpRequest& request(const json& payload, uint32_t task = 31) {
        feed(qvcptest::wire("QV.db.dump", payload.dump(), task));
        EXPECT_FALSE(received.empty());
        return *received.back();
    }
    // The handler's own answer on the request's connection.
    json dump(json payload) {
        DatabaseHandler::dump(request(payload), payload, loop);
        qvcptest::Packet p;
        // A null json equals none of the expected objects, so a missing answer fails the caller's
        // comparison.
        if (!readPacket(reader, p)) return json();
        EXPECT_EQ(p.cmd, "QV.db.dump.status");
        EXPECT_EQ(p.task, 31u);
        return p.parsed();
    }
    static json complete() {
        return json{{"random", 99},    {"database", "d"},  {"host", "127.0.0.1"},
                    {"username", "u"}, {"password", "pw"}, {"compress", false}};
    }

    qvtest::TempDir dir;
    qvcptest::PeerReader reader;
};

TEST_F(DatabaseDumpTest, MissingMembersAnswerInternalError) {
    json p = complete();
    p.erase("compress");
    EXPECT_EQ(dump(p),
              (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}, {"random", 99}}));
    EXPECT_EQ(log.matching("Malformed dump request").size(), 1u);

    p = complete();
    p.erase("random");
    EXPECT_EQ(dump(p), (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}}));
    p = complete();
    // A random of 0 counts as none: the answer leaves the member out, whereas 99 above is echoed.
    p["random"] = 0;
    p.erase("host");
    EXPECT_EQ(dump(p), (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}}));
}

TEST_F(DatabaseDumpTest, RefusedRequestsBecomeStatus503) {
    struct Case {
        const char* member;
        json value;
    } cases[] = {{"compress", "yes"},
                 {"database", "--all-databases"},
                 {"password", "a\nb"},
                 // The client would log in as the agent's own account.
                 {"username", ""},
                 {"username", "  "},
                 // The server's own accounts: over the local socket root
                 // needs no password.
                 {"username", "root"},
                 {"username", "root "},
                 {"username", "mariadb.sys"},
                 {"username", "mysql"},
                 {"username", "PUBLIC"}};
    for (const Case& c : cases) {
        json p = complete();
        p[c.member] = c.value;
        // Built outside the try, so only an exception from the handler itself can count as the
        // refusal.
        QvcpRequest& r = request(p);
        try {
            DatabaseHandler::dump(r, p, loop);
            ADD_FAILURE() << c.member << " was accepted";
        } catch (const Qvcp::exception& e) {
            EXPECT_EQ(e.status(), 503);
            // rfind with position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Exception while starting database dump: ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_EQ(log.matching("Exception while starting database dump: ").size(), 10u);
    // Only the exact "root" case matches: the login "root " keeps its space inside the quotes.
    EXPECT_EQ(log.matching("Exception while starting database dump: Account 'root' belongs to the database "
                           "server and is not used for a dump")
                  .size(),
              1u);
    // The password never shows.
    EXPECT_EQ(log.all().find("a\nb"), std::string::npos);
    // A non-number random is the router's business.
    json p = complete();
    p["random"] = "x";
    EXPECT_THROW(DatabaseHandler::dump(request(p), p, loop), json::exception);
}

// User names are case-sensitive to the server: these are customers' own.
TEST_F(DatabaseDumpTest, LoginsLikeTheServersStartADump) {
    for (const char* login : {"Root", "public", "MySQL"}) {
        json p = complete();
        p["username"] = login;
        EXPECT_NO_THROW(DatabaseHandler::dump(request(p), p, loop)) << login;
    }
    EXPECT_TRUE(log.matching("Exception while starting database dump").empty());
}

}  // namespace
