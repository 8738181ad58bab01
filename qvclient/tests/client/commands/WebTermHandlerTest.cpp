/*
 * Drives the web terminal's start and resize handlers in-process and plays the server's side of
 * the data connection through a local listener. A start call goes straight into the handler, so a
 * refusal reaches the test as an exception, while an accepted session shows up as a connection on
 * the listener. A Python script placed in a temporary libexec directory is launched as the
 * terminal program; it records its arguments and environment, then turns into an interactive
 * shell. Tests type into that shell over the connection and judge the outcome from the echoed
 * stream, from files in libexec and from the captured log. The client side and the listener share
 * one event loop, so nothing moves between them unless a test runs that loop.
 */
#include "client/commands/WebTermHandler.h"
#include "client/transfer/WebTerminalTransferClient.h"
#include "client/transfer/WebspaceExecTransferClient.h"

#include "ClientTestSupport.h"
#include "DataPeerSupport.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "TestUser.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The terminal program's stand-in: records how it was started, then runs an
// interactive shell on the terminal. WEBTERM_RC is run by that shell first.
const char* const kWebTermStandin = R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
# The environment as exec gave it (python adds to os.environ).
with open("/proc/self/environ", "rb") as f:
    given = [e.decode() for e in f.read().split(b"\0") if e]
with open(os.path.join(here, "started.json"), "w") as f:
    json.dump({"argv": sys.argv, "env": given}, f)
rc = os.path.join(here, "rc.sh")
env = dict(os.environ)
if os.path.exists(rc):
    env["ENV"] = rc
os.execve("/bin/sh", ["sh", "-i"], env)
)";

// Every test gets its own directory, listener and configuration, with the terminal setting at
// "all" so that tests about other matters are not refused by it.
class WebTermHandlerTest : public qvcptest::QvcpLoopTest {
protected:
    WebTermHandlerTest() : data(dir.file("data.sock")) {
        libexec = dir.path() + "/libexec";
        mkdir(libexec.c_str(), 0755);
        const std::string standin = dir.write("libexec/qvterm", kWebTermStandin);
        chmod(standin.c_str(), 0755);
        EXPECT_TRUE(data.ok());
        configure("all");
        TransferClient::init(&loop, nullptr, data.address());
    }
    ~WebTermHandlerTest() override { TransferClient::destroyAll(); }

    // Loads a whole new configuration, so libexec_path is repeated with each terminal setting. A
    // failed assertion here returns from this method, not from the calling test.
    void configure(const std::string& terminal) {
        ASSERT_TRUE(
            clienttest::loadConfig(dir, "terminal = \"" + terminal + "\"\nlibexec_path = " + libexec + "\n"));
    }
    void rc(const std::string& text) { dir.write("libexec/rc.sh", text); }

    static std::unique_ptr<QvcpRequest> request(const std::string& cmd, uint32_t taskId) {
        auto r = std::make_unique<QvcpRequest>(nullptr);
        r->setCmd(cmd);
        r->setTaskId(taskId);
        return r;
    }
    // The request dies when this returns, while the session lives on; tests follow it through the
    // data connection. Exceptions from the handler pass through to the caller.
    void start(json payload, uint32_t taskId = 5) {
        auto r = request("webterm.start", taskId);
        WebTermHandler::start(*r, payload);
    }
    void resize(json payload, uint32_t taskId = 5) {
        auto r = request("webterm.resize", taskId);
        WebTermHandler::resize(*r, payload);
    }
    // The smallest payload that is accepted. Keys in extra replace the defaults, and readOnly is
    // left out on purpose: a test that wants to type must pass false.
    static json shell(json extra = json::object()) {
        json p{{"action", "shell"}, {"random", 77}, {"remoteIp", "192.0.2.7"}};
        p.update(extra);
        return p;
    }

    // The session's data connection with its header read.
    std::unique_ptr<datapeer::Conn> session() { return data.acceptWithHeader(loop); }
    // Searches all that the stream holds, not just the newest bytes, so text that came earlier
    // matches at once. The result of pump is dropped, so a closed connection does not cut the wait
    // short.
    bool waitOutput(datapeer::Conn& conn, const std::string& text) {
        return runUntil([&] { return conn.pump(), conn.stream().find(text) != std::string::npos; },
                        qvtest::kReadyWait);
    }
    // A few loop passes: the socket read, the terminal's write interest, the write.
    void settle() {
        for (int i = 0; i < 6; i++) qvtest::runOnce(loop);
    }
    json started() {
        std::ifstream in(libexec + "/started.json");
        std::stringstream s;
        s << in.rdbuf();
        return json::parse(s.str());
    }

    // Declared ahead of the listener because the listener's socket path is built from it; members
    // are destroyed in reverse, so the directory goes last.
    qvtest::TempDir dir;
    std::string libexec;
    datapeer::Listener data;
};

TEST_F(WebTermHandlerTest, RefusalsComeInTheirOrderWithTheirStatus) {
    struct Case {
        json payload;
        int status;  // 0: the JSON library's type error
        const char* text;
    };
    const char* missing = "Missing one of action / command+arg, random, remoteIp within request";
    const std::vector<Case> cases = {
        {json::array(), 400, missing},
        {json::object(), 400, missing},
        {{{"action", "shell"}, {"random", 1}}, 400, missing},
        {{{"action", "shell"}, {"remoteIp", "h"}}, 400, missing},
        {{{"command", "x"}, {"random", 1}, {"remoteIp", "h"}}, 400, missing},
        // Types are checked before presence.
        {{{"readOnly", "no"}}, 0, "type must be boolean, but is string"},
        {{{"user", 5}}, 0, "type must be string, but is number"},
        {{{"group", false}}, 0, "type must be string, but is boolean"},
        {{{"action", "bash"}, {"random", 1}, {"remoteIp", "h"}}, 503, "Command not supported"},
        {{{"action", 1}, {"random", 1}, {"remoteIp", "h"}}, 503, "Command not supported"},
        {{{"command", "x"}, {"arg", "y"}, {"random", 1}, {"remoteIp", "h"}}, 503, "Command not supported"},
        {{{"action", "shell"}, {"random", "1"}, {"remoteIp", "h"}}, 0, "type must be number, but is string"},
        {{{"action", "shell"}, {"random", 1}, {"remoteIp", 7}}, 503, "Failed to connect to server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        try {
            // Reaching the next line means nothing was thrown. The failure is recorded without
            // leaving the loop, so the remaining cases still run.
            start(c.payload);
            ADD_FAILURE() << "accepted";
        } catch (const Qvcp::exception& e) {
            EXPECT_EQ(int(e.status()), c.status);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const json::type_error& e) {
            // The library puts its own prefix with an error number before the message, so the text
            // is searched for rather than compared whole.
            EXPECT_EQ(c.status, 0) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // Checked once after all cases: none of the refusals may have opened a data connection.
    EXPECT_EQ(data.acceptNow(), nullptr);
}

TEST_F(WebTermHandlerTest, TerminalSettingDecidesWhoIsServed) {
    // Under "users" only customer accounts: not root by any name, no system
    // account (daemon, nobody), no name that is no account.
    if (geteuid() != 0) GTEST_SKIP() << "makes accounts: root only";
    clienttest::TestUser customer("qvwt", "/nonexistent");
    clienttest::RootAlias alias("qvwtr");
    ASSERT_TRUE(customer.created() && alias.created());
    const char* const c1 = customer.name().c_str();
    struct Case {
        const char* terminal;
        const char* user;  // null: absent
        bool served;
    };
    // An absent user is served under "all" alone: "root" does not read it as root, and "users"
    // does not read it as a customer. The empty setting refuses all three kinds.
    const std::vector<Case> cases = {
        {"root", "root", true},
        {"root", c1, false},
        {"root", nullptr, false},
        {"users", "root", false},
        {"users", c1, true},
        {"users", nullptr, false},
        {"all", "root", true},
        {"all", c1, true},
        {"all", nullptr, true},
        {"", "root", false},
        {"", c1, false},
        {"", nullptr, false},
        {"users", "no-such-account-here", false},
        {"users", "nobody", false},
        {"users", "daemon", false},
        {"users", "bin", false},
        {"users", alias.name().c_str(), false},
        {"users", "-r", false},
    };
    // A fresh task id for each case ties the accepted connection to its own request; one left over
    // from an earlier case would carry a lower number.
    uint32_t task = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.terminal) + " x " + (c.user ? c.user : "(absent)"));
        configure(c.terminal);
        // Needed again in each pass, since the pass before ended with destroyAll.
        TransferClient::init(&loop, nullptr, data.address());
        json payload = shell();
        if (c.user) payload["user"] = c.user;
        ++task;
        try {
            start(payload, task);
            EXPECT_TRUE(c.served);
            auto conn = session();
            // The 2 in the message stands for no connection at all, apart from the 0 or 1 of eof.
            // A failure here leaves the test before destroyAll below, which the fixture's
            // destructor then makes up for.
            ASSERT_TRUE(conn && conn->hasHeader()) << log.all() << (conn ? conn->eof() : 2);
            EXPECT_EQ(conn->taskId(), task);
            EXPECT_EQ(conn->random(), 77u);
            EXPECT_TRUE(conn->description().is_null());
        } catch (const Qvcp::exception& e) {
            EXPECT_FALSE(c.served);
            EXPECT_EQ(int(e.status()), 400);
            EXPECT_STREQ(e.what(), "Terminal not allowed by server configuration");
        }
        // A served case leaves a running session behind, which must be gone before the setting
        // changes.
        TransferClient::destroyAll();
    }
}

TEST_F(WebTermHandlerTest, ShellRunsWithItsEnvironmentAndAnswers) {
    start(shell({{"readOnly", false}, {"user", "nobody"}, {"group", "nogroup"}}));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader()) << log.all() << conn->eof() << conn->stream();
    // The terminal echoes the typed line, but that holds the unevaluated sum; "42x" can come only
    // from the shell having run it.
    conn->write("echo $((40+2))x\n");
    EXPECT_TRUE(waitOutput(*conn, "42x"));

    const json s = started();
    // Braces around one string make a JSON array of one element, so this also checks that the
    // program got no arguments.
    EXPECT_EQ(s["argv"], (json{libexec + "/qvterm"}));
    // The whole list is compared, order included: a variable inherited from the test process would
    // fail it, and the group is expected to leave no trace here.
    EXPECT_EQ(s["env"], (json{"QV_USER=nobody", "QV_RHOST=192.0.2.7", "TERM=xterm-256color"}));
}

TEST_F(WebTermHandlerTest, SessionWithoutReadOnlyDropsInput) {
    // The terminal echoes what reaches it at once; the program prints its
    // marker when told to by a file, after any such echo.
    rc("while [ ! -e " + libexec + "/go ]; do sleep 0.05; done\necho marker-$((6*7))\n");
    start(shell());
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    conn->write("typed-input\n");
    // Gives the typed line its chance to reach the terminal before the file releases the marker.
    // Without it the marker could come first and the check below would pass for the wrong reason.
    settle();
    dir.write("libexec/go", "");
    EXPECT_TRUE(waitOutput(*conn, "marker-42")) << conn->stream();
    EXPECT_EQ(conn->stream().find("typed-input"), std::string::npos) << conn->stream();
}

TEST_F(WebTermHandlerTest, ResizeKeepsTheLow16BitsAndFindsOnlyItsSession) {
    start(shell({{"readOnly", false}}));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    // 65616 is 0x10050, whose low 16 bits are 80, and 24.9 is cut to 24. stty prints rows before
    // columns, hence "24 80".
    resize({{"random", 77}, {"cols", 65536 + 80}, {"lines", 24.9}});
    conn->write("stty size\n");
    EXPECT_TRUE(waitOutput(*conn, "24 80"));

    // Task id and random must both match: first the task is wrong, then the random. Neither
    // throws, and the log keeps earlier lines, so the count goes from 1 to 2.
    resize({{"random", 77}, {"cols", 90}, {"lines", 30}}, 6);
    EXPECT_EQ(log.matching("Can't find terminal connection for resize event!").size(), 1u);
    resize({{"random", 78}, {"cols", 90}, {"lines", 30}}, 5);
    EXPECT_EQ(log.matching("Can't find terminal connection for resize event!").size(), 2u);
    // With the right ids, a column count given as a string is a type error, not a logged miss.
    EXPECT_THROW(resize({{"random", 77}, {"cols", "90"}, {"lines", 30}}), json::type_error);

    // Another kind of transfer under the same ids.
    TransferClient::create<WebspaceExecTransferClient>("QV.webspace.exec", 9u, 3u, std::string("true"),
                                                       std::vector<std::string>{}, "/", "nobody", "h", "u");
    resize({{"random", 3}, {"cols", 90}, {"lines", 30}}, 9);
    EXPECT_EQ(log.matching("wrong type of transfer connection for resize event!").size(), 1u);
}

TEST_F(WebTermHandlerTest, ExitEndsTheSessionAndClosesTheConnection) {
    start(shell({{"readOnly", false}}));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    conn->write("exit\n");
    // A false pump is taken as the end of the connection; the log is read after that, once the
    // session has been wound up.
    EXPECT_TRUE(runUntil([&] { return !conn->pump(); }, qvtest::kReadyWait));
    EXPECT_EQ(log.matching("Terminal exited with return code: 0").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("Closing transfer connection").size(), 1u);
    // The slave's hang-up is the end of the session, not a read failure.
    EXPECT_TRUE(log.matching("Failed to read from terminal").empty());
}

TEST_F(WebTermHandlerTest, KilledShellLogsItsSignal) {
    start(shell({{"readOnly", false}}));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    conn->write("kill -9 $$\n");
    EXPECT_TRUE(runUntil([&] { return !conn->pump(); }, qvtest::kReadyWait));
    const auto lines = log.matching("Terminal exited after signaled with signal: ");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    // The name comes from strsignal rather than a literal, so it follows the C library and locale;
    // in glibc's default one the line ends in "Killed(9)".
    EXPECT_EQ(lines[0].msg,
              std::string("Terminal exited after signaled with signal: ") + strsignal(9) + "(9)");
    EXPECT_EQ(log.matching("Closing transfer connection").size(), 1u);
}

TEST_F(WebTermHandlerTest, SessionsThatCannotStartEndWithoutAHeader) {
    struct Case {
        std::string libexecPath;
        std::string command;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {dir.file("missing/dir"), "shell", "Unable to connect to Quelvane server"},
        {libexec, "bash", "Unknown/unsupported command: bash"},
    };
    uint32_t task = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        ASSERT_TRUE(clienttest::loadConfig(dir, "libexec_path = " + c.libexecPath + "\n"));
        // Created directly, because the start handler refuses "bash" before any client exists and
        // this check inside the client would not be reached.
        TransferClient::create<WebTerminalTransferClient>("webterm.start", ++task, 1u, false, "", "", "h",
                                                          std::string(c.command), std::string());
        // A plain accept, since the connection is made even though the session fails; it must then
        // close without having sent a header.
        auto conn = data.accept(loop);
        ASSERT_TRUE(conn);
        EXPECT_TRUE(runUntil([&] { return !conn->pump(); }, qvtest::kReadyWait));
        EXPECT_FALSE(conn->hasHeader());
        EXPECT_EQ(log.matching(c.logged).size(), 1u) << log.all();
    }
}

TEST_F(WebTermHandlerTest, InputTheTerminalDoesNotTakeStopsReadingTheSocket) {
    // The shell stops reading until told to go on by a file. Input that came
    // before stty would fill the canonical line and be dropped by the
    // terminal, never backing up: the test waits for "raw".
    rc("stty -icanon -echo\n: >" + libexec + "/raw\nwhile [ ! -e " + libexec +
       "/go ]; do sleep 0.05; done\nexec cat >/dev/null\n");
    start(shell({{"readOnly", false}}));
    auto conn = session();
    ASSERT_TRUE(conn && conn->hasHeader());
    // The shell gets there without the loop: no event would end a loop pass.
    for (int i = 0; i < 3000 && access((libexec + "/raw").c_str(), F_OK) != 0; i++) usleep(10000);
    // The wait above lasts at most about 30 seconds, 3000 turns of 10 ms.
    ASSERT_EQ(access((libexec + "/raw").c_str(), F_OK), 0) << "the shell never ran stty";

    const size_t total = 4 * 1024 * 1024;
    const std::string piece(65536, 'k');
    size_t sent = 0;
    // Writes until the socket takes no more, then returns so that the loop, on this same thread,
    // can drain it. The last piece is shortened so that sent never passes total.
    auto push = [&] {
        while (sent < total) {
            ssize_t n = ::write(conn->fd(), piece.data(), std::min(piece.size(), total - sent));
            if (n <= 0) break;
            sent += size_t(n);
        }
    };
    // The socket gives the agent 4 KiB a pass: enough passes to take it all.
    for (int i = 0; i < 3000 && sent < total; i++) {
        // At 4 KiB a pass, 3000 passes could carry nearly 12 MiB, so stopping short of 4 MiB means
        // the agent quit reading, not that the passes ran out.
        push();
        qvtest::runOnce(loop);
    }
    // 1 MiB held by the agent, the rest in the socket buffers and the terminal.
    EXPECT_LT(sent, total - 1024 * 1024);
    // Together the bounds put the stop between 1 and 3 MiB: the agent does buffer, but not without
    // limit.
    EXPECT_GE(sent, 1024 * 1024u);

    dir.write("libexec/go", "");
    // The shell now becomes cat and drains the terminal. Pushing inside the condition sends the
    // rest as room appears, so reaching total proves that reading resumed.
    EXPECT_TRUE(runUntil([&] { return push(), sent == total; }, qvtest::kReadyWait));
}

}  // namespace
