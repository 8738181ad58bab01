#include "client/commands/WebspaceHandler.h"
#include "client/transfer/WebspaceExecTransferClient.h"

#include "ClientTestSupport.h"
#include "DataPeerSupport.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "TestUser.h"
#include "client/ClientChild.h"
#include "support/TestSupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The agent's server router with the webspace commands; queued commands run
// on threads of their own, as on job-queue workers.
class WebspaceExecTest : public qvcptest::PairTest {
protected:
    WebspaceExecTest()
        : router([this](QvcpRequest& r) { runQueued(r); }, &ClientChild::fillErrorReply),
          reader(peer),
          data(dir.file("data.sock")) {
        libexec = dir.path() + "/libexec";
        mkdir(libexec.c_str(), 0755);
        EXPECT_EQ(symlink(QVEXEC_STANDIN, (libexec + "/qvterm").c_str()), 0);
        EXPECT_TRUE(data.ok());
        EXPECT_TRUE(clienttest::loadConfig(dir, "libexec_path = " + libexec + "\n"));
        WebspaceHandler::addRoutes(router);
        onRequest = [this](QvcpRequest& r) { router.route(r); };
        TransferClient::init(&loop, nullptr, data.address());
    }
    // Workers are joined first: one still running could create a transfer after destroyAll had
    // cleared the list, and it would hold on to a loop that is about to go.
    ~WebspaceExecTest() override {
        joinWorkers();
        TransferClient::destroyAll();
    }
    static void SetUpTestSuite() { user = std::make_unique<clienttest::TestUser>("qvwx", "/nonexistent"); }
    static void TearDownTestSuite() { user.reset(); }
    void SetUp() override {
        // Without root the account can't be made, so the test is skipped; as root the same
        // condition is a real failure.
        if (!user->created()) {
            if (geteuid() != 0) GTEST_SKIP() << "needs a customer account: root only";
            FAIL() << "cannot create the test user";
        }
    }
    // The customer commands run for: an account in the host's range.
    static std::string customer() { return user->name(); }
    static inline std::unique_ptr<clienttest::TestUser> user;

    // The thread keeps a reference to the request, not a copy, so the request must live until
    // execJobqueue is done with it.
    void runQueued(QvcpRequest& r) {
        std::lock_guard<std::mutex> lock(workersMutex);
        workers.emplace_back([&r] { QvcpRouter::execJobqueue(r); });
    }
    // The list is swapped out under the lock and joined outside it, so a runQueued call arriving
    // meanwhile doesn't wait for the joins. A second call finds an empty list and does nothing.
    void joinWorkers() {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(workersMutex);
            done.swap(workers);
        }
        for (auto& t : done) t.join();
    }

    void exec(const json& payload, uint32_t taskId = 21) {
        peerWrite(qvcptest::wire("QV.webspace.exec", payload.dump(), taskId));
    }
    // A complete payload, in which extra replaces members of the same name: {"username", "root"}
    // changes the account and leaves the rest. The space in "a 2" would show an argument being
    // split.
    static json request(const std::string& cmd, json extra = json::object()) {
        json p{{"random", 4242},         {"cmd", cmd},
               {"args", {"a1", "a 2"}},  {"cwd", "/srv/www"},
               {"username", customer()}, {"rhost", "198.51.100.9"},
               {"ruser", "panel-admin"}};
        p.update(extra);
        return p;
    }
    std::unique_ptr<datapeer::Conn> session() { return data.acceptWithHeader(loop); }
    // Reads at most `rate` bytes a pass until the agent closes.
    bool readToEnd(datapeer::Conn& conn, size_t rate = SIZE_MAX, double limit = 30) {
        // pump returns false at the end of the stream. The result is false if the limit passes
        // first, so callers assert on it.
        return runUntil([&] { return !conn.pump(rate); }, limit);
    }
    // What the stand-in recorded: NUL-separated items.
    std::vector<std::string> started(const std::string& what) {
        std::ifstream in(libexec + "/started." + what);
        std::vector<std::string> items;
        // Splitting at NUL keeps spaces and newlines inside an item. A file that was never written
        // gives an empty list, which fails the comparison rather than the read.
        for (std::string item; std::getline(in, item, '\0');) items.push_back(item);
        return items;
    }

    // Declared before data, whose socket path is made from it in the constructor's initializer
    // list; members are initialized in declaration order.
    qvtest::TempDir dir;
    QvcpRouter router;
    qvcptest::PeerReader reader;
    datapeer::Listener data;
    std::string libexec;
    std::mutex workersMutex;
    std::vector<std::thread> workers;
};

TEST_F(WebspaceExecTest, RunsQvexecWithItsArgumentsAndEnvironmentAndStreamsBothOutputs) {
    exec(request("echo out; echo err >&2"));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader()) << log.all();
    EXPECT_EQ(conn->taskId(), 21u);
    EXPECT_EQ(conn->random(), 4242u);
    EXPECT_EQ(conn->description(), (json{{"content-type", "text/plain"}}));
    // Whatever the server sends is dropped.
    conn->write("ignored by the agent");
    ASSERT_TRUE(readToEnd(*conn));

    std::string stream = conn->stream();
    // "out\n" and "err\n" are 4 bytes each. They come through separate pipes in no fixed order, so
    // the size and the two pieces are checked instead of one string.
    EXPECT_EQ(stream.size(), 8u) << stream;
    EXPECT_NE(stream.find("out\n"), std::string::npos);
    EXPECT_NE(stream.find("err\n"), std::string::npos);

    using Items = std::vector<std::string>;
    EXPECT_EQ(started("argv0"), Items{libexec + "/qvexec"});
    // The command follows "--", which by convention ends the options, so a command starting with a
    // dash is still taken as a command.
    EXPECT_EQ(started("args"), (Items{"--", "echo out; echo err >&2", "a1", "a 2"}));
    EXPECT_EQ(started("env"), (Items{"QV_USER=" + customer(), "QV_RHOST=198.51.100.9", "QV_RUSER=panel-admin",
                                     "QV_PAM=qvexec", "QV_CWD=/srv/www"}));
    EXPECT_EQ(log.matching("Starting user webspace exec: " + customer() + " (echo out; echo err >&2)").size(),
              1u);
    EXPECT_EQ(log.matching("webspace exec process finished successfully: " + customer() +
                           " (echo out; echo err >&2)")
                  .size(),
              1u);
    qvcptest::Packet p;
    EXPECT_FALSE(reader.take(p)) << "no reply of its own: " << p.cmd;
}

TEST_F(WebspaceExecTest, IncompleteRequestsAndNonCustomerAccountsGetTheInternalErrorReply) {
    // The first two payloads, one without ruser and one that is no object, fail the check for
    // members. The others are complete and are refused for their username, which is why the
    // malformed message is expected exactly twice below.
    json noRuser = request("true");
    noRuser.erase("ruser");
    // Root by another name, and system accounts: a database server's own
    // account is its superuser through socket authentication.
    clienttest::RootAlias alias("qvwxr");
    ASSERT_TRUE(alias.created());
    std::vector<json> cases = {noRuser, json::array(), request("true", {{"username", "root"}}),
                               request("true", {{"username", "no-such-account-here"}})};
    for (const std::string name : {"daemon", "nobody", "-r", "..", "a/b"})
        cases.push_back(request("true", {{"username", name}}));
    cases.push_back(request("true", {{"username", alias.name()}}));
    if (getpwnam("mysql")) cases.push_back(request("true", {{"username", "mysql"}}));
    uint32_t task = 30;
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload.dump());
        // Each case has its own task id, from 31 up, so a late reply to an earlier case can't pass
        // for this one's.
        exec(payload, ++task);
        qvcptest::Packet p;
        ASSERT_TRUE(readPacket(reader, p));
        EXPECT_EQ(p.cmd, "QV.webspace.exec.status");
        EXPECT_EQ(p.task, task);
        EXPECT_EQ(p.parsed(), (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}}));
    }
    EXPECT_EQ(
        log.matching("Malformed exec request: check that random, cmd, args, cwd, username, rhost and ruser "
                     "are set in payload json")
            .size(),
        2u);
    // With the workers finished, no handler is left that could still start a transfer, so finding
    // no connection now is conclusive.
    joinWorkers();
    EXPECT_EQ(data.acceptNow(), nullptr);
}

TEST_F(WebspaceExecTest, WrongMemberTypesAreJsonErrors) {
    for (const json& payload : {request("true", {{"args", "a1"}}), request("true", {{"cmd", 5}}),
                                request("true", {{"random", "1"}})}) {
        // The handler is called directly, without the router, so that the exception itself reaches
        // the test instead of being turned into a reply.
        QvcpRequest r(nullptr);
        r.setCmd("QV.webspace.exec");
        json copy = payload;
        EXPECT_THROW(WebspaceHandler::webspaceExec(r, copy), json::type_error) << payload.dump();
    }
}

TEST_F(WebspaceExecTest, LargeOutputReachesASlowReaderWhole) {
    // 5 MiB on stdout, then a tail on stderr; the process ends at once.
    exec(request("head -c 5242880 /dev/zero | tr '\\0' x; printf tail >&2"));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader()) << log.all();
    // At 32 KiB a pass, the 5,242,884 bytes take at least 161 passes, so the output has to wait
    // for the reader long after the command wrote it.
    ASSERT_TRUE(readToEnd(*conn, 32 * 1024, 60));
    const std::string stream = conn->stream();
    EXPECT_EQ(stream.size(), 5242880u + 4);
    // The two pipes are read as they come: stderr's tail may come before
    // the last of stdout.
    const size_t tail = stream.find("tail");
    ASSERT_NE(tail, std::string::npos);
    // With the 4 bytes of the tail cut out, 5,242,880 must remain, each an x: neither pipe's data
    // was lost or damaged.
    EXPECT_EQ(std::string(stream).erase(tail, 4).find_first_not_of('x'), std::string::npos);
}

TEST_F(WebspaceExecTest, RunThatEndsWithOutputStillQueuedClosesOnlyOnceItIsSent) {
    // Less than the backlog, more than the socket buffers take: the run ends
    // while the server has read nothing.
    exec(request("head -c 786432 /dev/zero | tr '\\0' q"));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    ASSERT_TRUE(
        runUntil([&] { return !log.matching("webspace exec process finished successfully").empty(); }));
    // One more pass with nothing read yet: if the end of the process closed the connection early,
    // the stream below would come out short.
    qvtest::runOnce(loop);
    ASSERT_TRUE(readToEnd(*conn));
    EXPECT_EQ(conn->stream(), std::string(786432, 'q'));
}

TEST_F(WebspaceExecTest, FailedRunsAreLoggedAndCloseTheConnection) {
    struct Case {
        std::string cmd;
        std::string logged;
    };
    // The signal's text comes from strsignal because it depends on the C library. In the second
    // command $$ is the shell's own process id, so the shell is ended by the signal rather than
    // exiting with a status.
    const std::vector<Case> cases = {
        {"echo partial; exit 3",
         "webspace exec process exited with status code 3: " + customer() + " (echo partial; exit 3)"},
        {"kill -TERM $$", std::string("webspace exec process got signaled 15 (") + strsignal(15) +
                              "): " + customer() + " (kill -TERM $$)"},
    };
    uint32_t task = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        exec(request(c.cmd), ++task);
        auto conn = session();
        ASSERT_TRUE(conn && conn->hasHeader());
        ASSERT_TRUE(readToEnd(*conn));
        EXPECT_EQ(log.matching(c.logged).size(), 1u) << log.all();
    }
}

TEST_F(WebspaceExecTest, TimedOutRunIsKilledAndTheConnectionCloses) {
    // Started as the handler starts it, with a shorter time-out.
    TransferClient::create<WebspaceExecTransferClient>(
        "QV.webspace.exec", 21, 4242, "echo before; exec sleep 60", std::vector<std::string>{"a1", "a 2"},
        "/srv/www", "nobody", "198.51.100.9", "panel-admin", 0.3);
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    ASSERT_TRUE(readToEnd(*conn, SIZE_MAX, 20));
    // A loaded machine may kill it before it printed.
    EXPECT_EQ(std::string("before\n").rfind(conn->stream(), 0), 0u) << conn->stream();
    EXPECT_EQ(log.matching("webspace exec process timed out: nobody (echo before; exec sleep 60)").size(),
              1u);
}

TEST_F(WebspaceExecTest, StartFailureOnTheConnectionEndsTheTransfer) {
    // The directory doesn't exist, so the connection is made but the program can't be started.
    ASSERT_TRUE(clienttest::loadConfig(dir, "libexec_path = " + dir.file("missing/dir") + "\n"));
    exec(request("true"));
    // Not session(), which expects a header: the transfer ends here before sending one.
    auto conn = data.accept(loop);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(readToEnd(*conn, SIZE_MAX, 10));
    EXPECT_FALSE(conn->hasHeader());
    EXPECT_EQ(log.matching("Could not connect to Quelvane server").size(), 1u) << log.all();
    // The transfer may leave the list a little after its connection closed, so this waits instead
    // of checking once.
    EXPECT_TRUE(
        runUntil([] { return !TransferClient::findActive([](const TransferClient&) { return true; }); }));
}

TEST_F(WebspaceExecTest, StderrAloneIsPausedAtTheBacklogToo) {
    // The command can only finish once the agent has read all it wrote.
    const std::string done = dir.file("stderr-done");
    // The shell creates the marker after the pipeline has ended, so as long as it is absent the 3
    // MiB are not all written.
    exec(request("head -c 3145728 /dev/zero | tr '\\0' e >&2; : > " + done));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    // A bounded wait for something that must not happen.
    EXPECT_FALSE(runUntil([&] { return access(done.c_str(), F_OK) == 0; }, 1.5))
        << "all of stderr was taken while the server read nothing";
    ASSERT_TRUE(readToEnd(*conn, SIZE_MAX, 30));
    EXPECT_EQ(conn->stream(), std::string(3145728, 'e'));
}

TEST_F(WebspaceExecTest, FinishFromAnotherThreadEndsARunningCommand) {
    exec(request("echo started; exec sleep 60"));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    // The comma runs pump first and then compares, so each pass reads before it looks.
    ASSERT_TRUE(runUntil([&] { return conn->pump(), conn->stream() == "started\n"; }));
    TransferClient* running =
        TransferClient::findActive([](const TransferClient& t) { return t.getTaskId() == 21; });
    ASSERT_NE(running, nullptr);
    // The join returns before the loop runs again, so finish has been called in full by then; its
    // effect on the connection is seen in the passes that follow.
    std::thread([running] { running->finish(); }).join();
    ASSERT_TRUE(readToEnd(*conn, SIZE_MAX, 10));
    EXPECT_EQ(TransferClient::findActive([](const TransferClient&) { return true; }), nullptr);
}

}  // namespace
