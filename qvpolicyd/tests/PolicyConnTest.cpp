// The policy-delegation and socketmap connections over one end of a socket
// pair; the test speaks the protocols on the other end.
#include "LookupConn.h"
#include "PolicyConn.h"
#include "PolicydTestSupport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using policydtest::LoopFixture;

namespace {

// A connection under test and the far end of its socket pair.
class ConnPair : public LoopFixture {
protected:
    // The clock stands still at a whole hour, so mails counted under a 60 minute limit fall into
    // the one bucket 1700002800, whatever time the test takes.
    void SetUp() override {
        LoopFixture::SetUp();
        open();
        clockNow = 1700002800;
        // Every case starts with its peer's faults unlogged.
        Conn::protocolErrors().clear();
        // The log limiter is shared by the connections of the whole process, and one test gives it
        // a clock that reads a local variable. Setting the real clock again keeps later tests from
        // calling into a variable that is gone.
        Conn::protocolErrors().setClock([] { return std::chrono::steady_clock::now(); });
    }
    // The connection goes before its far end, so closing the peer causes no more events on it, and
    // before the base fixture's teardown because it is tied to the loop.
    void TearDown() override {
        conn.reset();
        if (peer >= 0) close(peer);
        LoopFixture::TearDown();
    }
    // Both ends are served by the same thread. The far end must not block, or a read with nothing
    // waiting would stop the loop that has to produce the reply.
    Socket pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        return Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE);
    }
    // The callback only counts and does not destroy the connection, so a test can still look at it
    // after it has finished. The count is never reset here; tests with several connections set it
    // back themselves.
    Conn::FinishCb onFinish() {
        return [this](Conn*) { ++finished; };
    }
    void policy(const PolicyLimits& limits = PolicyLimits()) {
        conn = std::make_unique<PolicyConn>(pair(), onFinish(), &daemon, limits);
    }
    // A gid of -1 means that lookups from a unix listener count for every peer; another value
    // restricts counting to peers of that group.
    void lookup(bool unixListener = false, int64_t gid = -1,
                const ConnLimits& limits = LookupConn::lookupLimits()) {
        conn = std::make_unique<LookupConn>(pair(), onFinish(), &daemon, unixListener, gid, limits);
    }
    // The bytes must go out in one call, so this is for data that fits the socket's buffer. Tests
    // that fill the buffer on purpose call ::write directly.
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads until `size` bytes arrived or the peer's end is closed.
    std::string read(size_t size, double limit = 5) {
        // The result can hold more than `size` bytes, since whatever has arrived is taken. A test
        // that wants to prove that nothing follows asks for one byte more than it expects and lets
        // the time run out.
        std::string got;
        runUntil(
            [&] {
                char buf[8192];
                ssize_t n;
                while ((n = ::read(peer, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
                // Having nothing to read yet is the one error that means "wait". Others, such as
                // the reset a unix socket reports when the far end closed with unread bytes, count
                // as the end.
                if (n == 0 || (n < 0 && errno != EAGAIN)) eof = true;
                return got.size() >= size || eof;
            },
            limit);
        return got;
    }
    // No amount of data reaches this size, so the wait lasts until the end of the stream or the
    // limit. The bytes read on the way are thrown away.
    bool closedByConn(double limit = 5) {
        read(size_t(-1), limit);
        return eof;
    }
    void set(const std::string& user, int i1, int l1) {
        DB::Connection c = DbPool::getConnection();
        QVPolicyD::setUserLimits(c, user, i1, l1, -1, -1);
    }
    // The join leaves out users without a bucket, so an empty string means that no mail was
    // counted.
    std::string counted() {
        return sqlite("SELECT U_USER, S_COUNT FROM USERS JOIN STATS ON U_ID = S_USERID");
    }

    std::unique_ptr<Conn> conn;
    int peer = -1;
    // Once set this stays set and makes the next read() return at once, so it has to be cleared
    // before another connection is tested.
    bool eof = false;
    int finished = 0;
};

// The answer for a mail that is let through and also for a user the database does not know. The
// blank line ends a reply.
const std::string DUNNO = "action=DUNNO\n\n";

// The length counts bytes and leaves out the colon and the comma: "user alice" becomes "10:user
// alice,".
std::string netstring(const std::string& s) {
    return std::to_string(s.size()) + ":" + s + ",";
}

// parseLine returns the bytes it used up, newline included, or 0 while the line has no newline
// yet.
TEST_F(ConnPair, ParseLineTable) {
    struct Case {
        std::string in;
        size_t used;
        bool empty;
        std::string name, value;
    };
    // Blanks at both ends of a line are cut but those around "=" stay, so "  a = b \r\n" gives "a
    // " and " b". The first "=" divides, so the rest of "b=c" belongs to the value. A line without
    // "=" clears both strings, which sets it apart from an empty line.
    const Case cases[] = {
        {"a=b\n", 4, false, "a", "b"},      {"  a = b \r\n", 10, false, "a ", " b"},
        {"a=b=c\n", 6, false, "a", "b=c"},  {"=x\n", 3, false, "", "x"},
        {"x=\n", 3, false, "x", ""},        {"\r\n", 2, true, "keep", "keep"},
        {"no equals\n", 10, false, "", ""}, {"partial", 0, false, "keep", "keep"},
    };
    for (const Case& c : cases) {
        // The preset words show whether the parser wrote to its outputs: an empty or unfinished
        // line must leave them alone.
        std::string name = "keep", value = "keep";
        bool empty = false;
        EXPECT_EQ(PolicyConn::parseLine(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), name,
                                        value, empty),
                  c.used)
            << c.in;
        EXPECT_EQ(empty, c.empty) << c.in;
        EXPECT_EQ(name, c.name) << c.in;
        EXPECT_EQ(value, c.value) << c.in;
    }
}

TEST_F(ConnPair, OneRequestOneReplyOneCount) {
    set("alice", 60, 100);
    policy();
    write("request=smtpd_access_policy\nsasl_username=alice\n\n");
    EXPECT_EQ(read(DUNNO.size()), DUNNO);
    EXPECT_EQ(counted(), "alice|1\n");
}

TEST_F(ConnPair, SplitRequestIsAnsweredOnceComplete) {
    set("alice", 60, 100);
    policy();
    const std::string request = "request=smtpd_access_policy\r\nsasl_username=alice\r\n\r\n";
    for (char c : request) {
        // The loop runs before the next byte is written, so the connection gets the request one
        // byte at a time and must not answer before the last one.
        EXPECT_EQ(read(1, 0.01), "");
        write(std::string(1, c));
    }
    // One byte more than the reply is asked for, so a second reply would show up in the
    // comparison.
    EXPECT_EQ(read(DUNNO.size() + 1, 0.5), DUNNO);
    EXPECT_EQ(counted(), "alice|1\n");
}

TEST_F(ConnPair, RequestsInOneReadAreAnsweredInOrder) {
    set("alice", 60, 1);
    policy();
    qvtest::LogCapture log;
    // The second has no sasl_username of its own; the fourth's name has a
    // blank before "=", and the third repeats the name.
    write(
        "sasl_username=alice\n\nrequest=x\nno equals here\n\n"
        "sasl_username=alice\nsasl_username=bob\n\n sasl_username =alice\n\nsasl_username=\n\n");
    const std::string reject =
        "action=REJECT You have reached the configured limit of 1 mails per 60 minutes (alice)\n\n";
    // With a limit of 1 the first request uses up alice's count. The second names nobody, the
    // third is refused for alice because the first of its two names holds, and the fourth's
    // attribute is "sasl_username " with a blank, which is not the one looked for. The fifth has
    // an empty name. The three without a usable name are let through, and one mail is counted.
    EXPECT_EQ(read(4 * DUNNO.size() + reject.size()), DUNNO + DUNNO + reject + DUNNO + DUNNO);
    EXPECT_EQ(counted(), "alice|1\n");
    EXPECT_TRUE(log.contains("ERR Failed to parse line -> ignoring: no equals here"));
    EXPECT_EQ(finished, 0);
}

TEST_F(ConnPair, DisabledAccountShowsItsNegativeInterval) {
    set("off", -1, 5);
    policy();
    write("sasl_username=off\n\n");
    const std::string reject =
        "action=REJECT You have reached the configured limit of 5 mails per -1 minutes (off)\n\n";
    // The text shows the deciding pair as it is stored. An interval of -1 with a limit other than
    // 0 refuses whatever the count, so no mail has to be sent first.
    EXPECT_EQ(read(reject.size()), reject);
}

TEST_F(ConnPair, DatabaseErrorsAreTemporaryAnswers) {
    set("alice", 60, 1);
    sqlite("DROP TABLE STATS");
    policy();
    write("sasl_username=alice\n\n");
    // postfix turns a REJECT into a bounce: the fault must defer the mail.
    const std::string reply = "action=DEFER_IF_PERMIT Lookup error, please try again later\n\n";
    EXPECT_EQ(read(reply.size()), reply);
    eof = false;
    lookup();
    write(netstring("user alice"));
    // A lookup connection ends after its answer, so this reads to the end of the stream, unlike
    // the policy connection above, which stays open.
    EXPECT_EQ(read(size_t(-1)), netstring("TEMP Lookup error. please try again later!"));
}

TEST_F(ConnPair, NamesWithANulByteAreUnknown) {
    set("victim@x.test", 60, 100);
    // The length is 13 bytes of name, the NUL and 9 more. Without it the string would end at the
    // NUL and be the victim's plain name.
    const std::string name("victim@x.test\0-attacker", 23);
    policy();
    write("sasl_username=" + name + "\n\n");
    EXPECT_EQ(read(DUNNO.size()), DUNNO);
    eof = false;
    lookup();
    write(netstring("user " + name));
    EXPECT_EQ(read(size_t(-1)), netstring("NOTFOUND "));
    // Cut at the NUL, the name would have matched the existing account and used up its limit.
    EXPECT_EQ(counted(), "");
    int32_t limit, interval;
    DB::Connection c = DbPool::getConnection();
    // The same rule holds below the connections: the check knows no such user, and storing limits
    // under the name throws instead of creating a shortened row.
    EXPECT_EQ(daemon.checkPolicy(c, name, true, limit, interval), QVPolicyD::NO_USER);
    EXPECT_THROW(QVPolicyD::setUserLimits(c, name, 1, 1, 1, 1), std::invalid_argument);
    EXPECT_EQ(sqlite("SELECT count(*) FROM USERS"), "1\n");
}

TEST_F(ConnPair, RepliesNobodyReadsStopTheReading) {
    PolicyLimits limits;
    limits.backlogBytes = 64 * 1024;
    // Raised so that the bound on requests does not end the connection before the backlog can
    // fill.
    limits.maxRequests = 1000000;
    policy(limits);
    // Each empty line is a request with a 14-byte reply: a peer that only
    // writes would make the replies pile up without bound.
    const std::string burst(4096, '\n');
    size_t requests = 0;
    ASSERT_TRUE(runUntil([&] {
        // The far end does not block, so the write may take a part or nothing. Only accepted bytes
        // are added, as each of them is one request that must be answered later.
        const ssize_t n = ::write(peer, burst.data(), burst.size());
        if (n > 0) requests += size_t(n);
        return conn->paused();
    }));
    // Paused, not dropped: every reply arrives once the peer reads.
    EXPECT_EQ(read(requests * DUNNO.size()).size(), requests * DUNNO.size());
    EXPECT_FALSE(eof);
    // Reading starts again by itself once the replies have drained below the bound.
    EXPECT_FALSE(conn->paused());
    EXPECT_EQ(finished, 0);
}

TEST_F(ConnPair, PolicyBoundsCloseTheConnection) {
    {
        SCOPED_TRACE("a line longer than the buffer");
        policy();
        write("sasl_username=" + std::string(5000, 'a'));
        EXPECT_TRUE(closedByConn());
        EXPECT_EQ(finished, 1);
    }
    {
        SCOPED_TRACE("a request of endless short lines");
        PolicyLimits limits;
        limits.maxRequestBytes = 1000;
        finished = 0, eof = false;
        policy(limits);
        // The lines are 44 and 45 bytes long and pass 1000 bytes with the 23rd, so 30 are enough.
        // The loop stops at the close because write() expects its bytes to be accepted.
        for (int i = 0; i < 30 && !eof; ++i) {
            write("n" + std::to_string(i) + "=" + std::string(40, 'v') + "\n");
            read(1, 0.01);
        }
        EXPECT_TRUE(closedByConn());
        EXPECT_EQ(finished, 1);
    }
    {
        SCOPED_TRACE("too many requests: closed after the last reply");
        PolicyLimits limits;
        limits.maxRequests = 3;
        finished = 0, eof = false;
        policy(limits);
        write("x=1\n\nx=1\n\nx=1\n\nx=1\n\n");
        // Four requests arrive in one write, but the fourth is past the bound of three and gets no
        // reply.
        EXPECT_EQ(read(size_t(-1)), DUNNO + DUNNO + DUNNO);
        EXPECT_TRUE(eof);
    }
}

TEST_F(ConnPair, SilentAndEndlessPeersAreTimedOut) {
    PolicyLimits limits;
    limits.idleSeconds = 0.2;
    policy(limits);
    // The request is left unfinished and nothing follows, so only the idle time can end the
    // connection.
    write("sasl_username=al");
    EXPECT_TRUE(closedByConn(3));
    EXPECT_EQ(finished, 1);

    // A peer that trickles a byte now and then still meets the life limit.
    limits.idleSeconds = 10;
    // The idle time is raised far above the pause between two bytes, which leaves the life limit
    // as the one to strike. The loop could go on for about 5 seconds, ten times that limit.
    limits.lifeSeconds = 0.5;
    finished = 0, eof = false;
    policy(limits);
    for (int i = 0; i < 100 && !eof; ++i) {
        write("x");
        read(1, 0.05);
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(finished, 1);
}

// Connections that never complete a request used to hold their places for
// the whole idle time-out, however busy.
TEST_F(ConnPair, FirstRequestMustCompleteWithinItsDeadline) {
    PolicyLimits limits;
    limits.firstRequestSeconds = 1;
    policy(limits);
    for (int i = 0; i < 100 && !eof; ++i) {
        // Each line is complete and keeps the connection busy, but the blank line that would end
        // the request never comes. The writes could last about 10 seconds against a deadline of
        // one.
        write("attr" + std::to_string(i) + "=x\n");
        read(1, 0.1);
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(finished, 1);
    // Met once, the deadline is gone: the connection waits for the next request.
    finished = 0, eof = false;
    policy(limits);
    write("sasl_username=x\n\n");
    EXPECT_EQ(read(DUNNO.size()), DUNNO);
    // Waiting twice the deadline without a close shows that it no longer runs after the first
    // reply.
    EXPECT_FALSE(closedByConn(2));
    EXPECT_EQ(finished, 0);
}

// 500 connections with a bad line each grew the log by half a megabyte in a
// tenth of a second.
TEST_F(ConnPair, ProtocolErrorsOfOnePeerAreLoggedOncePerInterval) {
    qvtest::LogCapture log;
    // Each round uses a new connection, so a limit kept inside the connection would start afresh
    // and log 50 lines.
    for (int i = 0; i < 50; ++i) {
        policy();
        write("bad line " + std::to_string(i) + "\x1b[2J\n\n");
        read(DUNNO.size());
        conn.reset();
        close(peer);
        // The descriptor is closed already. Left set, it would be closed again in TearDown, when
        // the number may belong to something else.
        peer = -1;
    }
    size_t lines = 0;
    for (const std::string& line : log.got) lines += line.find("Failed to parse line") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    // The line that was logged is the first one, and its escape byte is written as text so that it
    // cannot act on a terminal.
    EXPECT_TRUE(log.contains("ERR Failed to parse line -> ignoring: bad line 0\\x1b[2J"));
}

// One local account cycling through 127/8 source addresses wrote 2,000 ERR
// lines in under a second: its uid, not its address, names it.
TEST_F(ConnPair, ProtocolErrorsOfOneAccountOnManyAddressesAreLoggedOnce) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for the
    // connects below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    qvtest::LogCapture log;
    for (int i = 0; i < 40; ++i) {
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(0x0a0000 + i * 7 + 2));
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // Set only after connect, which therefore waits until the connection stands. The accept
        // below then finds it in the queue.
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        conn = std::make_unique<PolicyConn>(Socket(loop, accepted, nullptr, Socket::TLS_CONTEXT_ROLE),
                                            onFinish(), &daemon, PolicyLimits());
        write("bad line " + std::to_string(i) + "\n\n");
        read(DUNNO.size());
        // Both ends belong to this process, so the uid found for the TCP peer is our own, the same
        // in all rounds. It is the key under which the errors are limited.
        EXPECT_EQ(conn->logPeer(), "uid:" + std::to_string(geteuid()));
        conn.reset();
        close(peer);
        peer = -1;
    }
    close(listener);
    size_t lines = 0;
    for (const std::string& line : log.got) lines += line.find("Failed to parse line") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

// Peers that no uid names (other hosts) are each their own key; over all of
// them the lines are capped, and the next line written says how many were
// held back.
TEST_F(ConnPair, ProtocolErrorsOverAllPeersAreCapped) {
    // The test owns this clock, so a slow run cannot slip into the next interval and get more
    // lines logged.
    auto now = std::chrono::steady_clock::time_point();
    Conn::protocolErrors().setClock([&] { return now; });
    qvtest::LogCapture log;
    // The names differ, so the limit per peer holds none of these lines back; the 30 above the cap
    // are held back by the limit over all peers.
    const size_t peers = Conn::PROTOCOL_ERRORS_PER_INTERVAL + 30;
    for (size_t i = 0; i < peers; ++i) {
        policy();
        // Set before the bad line is written, since both ends of the pair belong to this process
        // and its uid would otherwise be the key for all of them.
        conn->setLogPeer("192.0.2." + std::to_string(i));
        write("bad line\n\n");
        read(DUNNO.size());
        conn.reset();
        close(peer);
        peer = -1;
    }
    size_t lines = 0;
    for (const std::string& line : log.got) lines += line.find("Failed to parse line") != std::string::npos;
    EXPECT_EQ(lines, Conn::PROTOCOL_ERRORS_PER_INTERVAL);
    now += std::chrono::seconds(10);
    policy();
    conn->setLogPeer("192.0.2.250");
    write("bad line\n\n");
    read(DUNNO.size());
    // The held back count is the 30 peers above the cap. It is attached to the first line written
    // after the interval has passed.
    EXPECT_TRUE(
        log.contains("ERR Failed to parse line -> ignoring: bad line (30 more from all peers held back)"));
}

TEST_F(ConnPair, GracefulStopClosesIdleAtOnceBusyAfterTheReply) {
    policy();
    write("x=1\n\n");
    EXPECT_EQ(read(DUNNO.size()), DUNNO);
    // Between two requests the connection is idle even though it has served one before.
    conn->stopGracefully();
    EXPECT_TRUE(closedByConn(1));
    EXPECT_EQ(finished, 1);

    finished = 0, eof = false;
    policy();
    write("x=1\n");
    // Gives the connection time to read the line. Stopped before that, it would still count as
    // idle and close at once.
    read(1, 0.05);
    conn->stopGracefully();
    // Neither a reply nor a close may come while the request is open: the stop waits for the blank
    // line.
    EXPECT_EQ(read(1, 0.1), "");
    EXPECT_FALSE(eof);
    write("\n");
    EXPECT_EQ(read(size_t(-1)), DUNNO);
    EXPECT_TRUE(eof);
}

TEST_F(ConnPair, MembersAbortOnAnotherThreadInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "loop-thread assertions are compiled out of release builds";
#else
    // In this style the child starts the test program anew instead of going on from a fork, which
    // is the dependable way when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The functions hold the fixture by reference and look up conn when called, so they act on the
    // connection made in each round of the loop below.
    const std::map<std::string, std::function<void()> > loopOnly = {
        {"stopGracefully", [&] { conn->stopGracefully(); }},
        {"send", [&] { conn->send("x"); }},
        {"handleRequest",
         [&] {
             const uint8_t line[] = "x=1\n";
             // The size leaves out the NUL that ends the literal.
             static_cast<PolicyConn&>(*conn).handleRequest(line, sizeof line - 1);
         }},
    };
    for (const auto& [name, call] : loopOnly) {
        policy();
        // The statement runs in the child process. The name in the pattern ties the abort to the
        // member that was called, not to another one further down.
        EXPECT_DEATH(std::thread(call).join(),
                     "Conn.cpp:[0-9]+: " + name + ": called outside the event loop's thread")
            << name;
    }
    // The connection is untouched: it still answers on the loop thread.
    write("x=1\n\n");
    EXPECT_EQ(read(DUNNO.size()), DUNNO);
#endif
}

TEST_F(ConnPair, ParseNetstringTable) {
    struct Case {
        std::string in;
        size_t used;  // 0: incomplete; npos: malformed
        std::string payload;
    };
    const size_t bad = std::string::npos;
    // The length is read leniently: a leading blank or plus sign and junk before the colon are
    // passed over, but the bytes used include them, 9 for "5x:user ,". A length of 2147483648, one
    // above the largest 32-bit value, is malformed at once, without waiting for the payload.
    // "10:user alice" lacks just its comma and is incomplete, while "3:abcd" has another byte in
    // the comma's place.
    const Case cases[] = {
        {"10:user alice,", 14, "user alice"},
        {"5x:user ,", 9, "user "},
        {" +4:user,", 9, "user"},
        {"0:,", 3, ""},
        {"10:user al", 0, ""},
        {"10:user alice", 0, ""},
        {"123", 0, ""},
        {"x:abc,", bad, ""},
        {"-1:,", bad, ""},
        {"2147483648:a,", bad, ""},
        {"99999999999999999999:", bad, ""},
        {"3:abcd", bad, ""},
    };
    for (const Case& c : cases) {
        std::string payload;
        size_t used = 0;
        const std::string error = qvtest::errorText([&] {
            used = LookupConn::parseNetstring(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(),
                                              payload);
        });
        // A malformed netstring is reported by an exception whose text is the answer sent to the
        // peer. The empty text in the other branch means that nothing was thrown.
        if (c.used == bad) {
            EXPECT_EQ(error, "TEMP unknown request detected") << c.in;
        } else {
            EXPECT_EQ(error, "") << c.in;
            EXPECT_EQ(used, c.used) << c.in;
            if (used) {
                EXPECT_EQ(payload, c.payload) << c.in;
            }
        }
    }
}

// A peer pipelining lookups that never reads its answers: once the answers
// waiting for it pass the backlog, the connection stops reading, and a turn
// the worker grants meanwhile must not start it again (each grant read and
// answered one more request past the bound).
TEST_F(ConnPair, LookupTurnsKeepAStalledPeerPaused) {
    ConnLimits limits = LookupConn::lookupLimits();
    limits.backlogBytes = 16 * 1024;
    lookup(false, -1, limits);
    auto* lookupConn = static_cast<LookupConn*>(conn.get());
    size_t asked = 0;
    std::vector<LookupConn*> waiting;
    // The connection asks for a turn before it handles a request. The test keeps the askers and
    // grants the turns itself, so it decides when the next request is served.
    lookupConn->setTurnCb([&](LookupConn* c) {
        ++asked;
        waiting.push_back(c);
    });
    // Granted from the loop's thread between its passes, as the worker does.
    auto grantAll = [&] {
        for (LookupConn* c : waiting) c->grantTurn();
        waiting.clear();
    };
    // "x" is no known kind of lookup, so the answer is the same fixed text for each request. 6
    // bytes in bring 33 bytes out, and a burst of 256 requests asks for 8,448 bytes, so two bursts
    // already exceed the backlog of 16,384.
    const std::string request = netstring("x y");
    const std::string burst = [&] {
        std::string b;
        for (int i = 0; i < 256; ++i) b += request;
        return b;
    }();
    size_t sent = 0;
    ASSERT_TRUE(runUntil([&] {
        grantAll();
        const ssize_t n = ::write(peer, burst.data(), burst.size());
        if (n > 0) sent += size_t(n);
        return conn->paused();
    }));
    const size_t askedAtPause = asked;
    // Turns keep coming while the peer reads nothing.
    runUntil(
        [&] {
            grantAll();
            return false;
        },
        0.3);
    EXPECT_TRUE(conn->paused());
    // One more is allowed for a request that was already under way when the pause set in. A
    // connection restarted by its grants would go on asking for the whole 0.3 seconds.
    EXPECT_LE(asked, askedAtPause + 1);
    // Nothing was lost: once the peer reads, every request whole so far is
    // answered.
    const std::string answer = netstring("TEMP unknown request detected");
    // The last write may have been cut off in the middle of a request. The division drops that
    // rest, which can have no answer.
    const size_t whole = sent / request.size();
    std::string got;
    ASSERT_TRUE(runUntil([&] {
        grantAll();
        char buf[8192];
        ssize_t n;
        while ((n = ::read(peer, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        return got.size() >= whole * answer.size();
    }));
    EXPECT_EQ(got.size(), whole * answer.size());
}

TEST_F(ConnPair, LookupAnswersWhatArrivedThenShutsDown) {
    set("alice", 60, 100);
    set("full", 60, 0);
    set("off", -1, 5);
    sqlite(
        "UPDATE USERS SET U_LIMIT_2_INTERVAL=60, U_LIMIT_2_LIMIT=0 WHERE U_USER='full';"
        "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT)"
        " VALUES ('busy', 60, 1, -1, -1);"
        "INSERT INTO STATS VALUES ((SELECT U_ID FROM USERS WHERE U_USER='busy'), 1700002800, 1, 0);");
    lookup();
    // An unknown kind of lookup gets its error and the ones behind it are still served. The two
    // refusals differ: "off" is disabled and gets the general text, while "busy" has used its one
    // mail and is told the limit and the window.
    const std::string answers = netstring("OK alice") + netstring("TEMP unknown request detected") +
                                netstring("NOTFOUND ") + netstring("PERM email send limit reached") +
                                netstring("PERM more than 1 mails sent within last 60 minutes");
    write(netstring("user alice") + netstring("alias alice") + netstring("user nobody") +
          netstring("user off") + netstring("user busy") + "10:user al");
    // The last netstring is not complete yet: its rest is waited for.
    EXPECT_EQ(read(size_t(-1), 0.5), answers);
    // Five answers are out, but the unfinished netstring keeps the connection from shutting down.
    EXPECT_FALSE(eof);
    write("ice,");
    EXPECT_EQ(read(size_t(-1)), netstring("OK alice"));
    EXPECT_TRUE(eof);
    // Alice was looked up twice and counted twice. The refused lookup of "busy" left its count at
    // 1.
    EXPECT_EQ(sqlite("SELECT U_USER, S_COUNT FROM USERS JOIN STATS ON U_ID = S_USERID ORDER BY U_USER"),
              "alice|2\nbusy|1\n");
}

// postfix may write a netstring in parts; the connection used to shut down
// at the first part and never answer. What never completes is bounded by
// the first-request deadline, and by the idle time once a request was seen.
TEST_F(ConnPair, LookupNetstringInSeveralWritesIsAnswered) {
    set("alice", 60, 100);
    lookup();
    // The cuts fall after the length, inside the word and before the comma, so each point where
    // the parser can run short is met.
    for (const char* part : {"10", ":user", " al", "ice", ","}) {
        EXPECT_EQ(read(1, 0.05), "");
        EXPECT_FALSE(eof);
        write(part);
    }
    EXPECT_EQ(read(size_t(-1)), netstring("OK alice"));
    EXPECT_TRUE(eof);
    EXPECT_EQ(counted(), "alice|1\n");

    ConnLimits limits = LookupConn::lookupLimits();
    limits.firstRequestSeconds = 0.5;
    limits.idleSeconds = 1;
    // The first start never completes a request and meets the 0.5 second deadline. The second
    // completes one, which lifts the deadline, and then meets the idle time of 1 second.
    for (const std::string& first : {std::string("10:user al"), netstring("user alice") + "10:user al"}) {
        finished = 0, eof = false;
        lookup(false, -1, limits);
        write(first);
        EXPECT_TRUE(closedByConn(10)) << first;
        EXPECT_EQ(finished, 1) << first;
    }
    // One more than before the loop: the second start held one whole lookup, and the unfinished
    // ones counted nothing.
    EXPECT_EQ(counted(), "alice|2\n");
}

TEST_F(ConnPair, MalformedLookupsGetTheirTexts) {
    struct Case {
        std::string in, reply;
    };
    // An empty request is a valid netstring but has no space to divide it, and it ends the
    // connection, so the lookup behind it gets no answer. The last case announces 5000 bytes and
    // sends 4999.
    const Case cases[] = {
        {"x:user a,", netstring("TEMP unknown request detected")},
        {"-3:abc,", netstring("TEMP unknown request detected")},
        {"3:abcd", netstring("TEMP unknown request detected")},
        {"0:," + netstring("user alice"), netstring("TEMP Malformed request line (no space)")},
        // Longer than the input buffer: never complete, the connection ends.
        {"5000:user " + std::string(4994, 'a'), ""},
    };
    for (const Case& c : cases) {
        finished = 0, eof = false;
        lookup();
        write(c.in);
        EXPECT_EQ(read(size_t(-1)), c.reply) << c.in;
        EXPECT_TRUE(eof) << c.in;
    }
}

TEST_F(ConnPair, UnixLookupsCountOnlyForPostdropPeers) {
    set("alice", 60, 100);
    // The peer is this process itself, so its own group is the one that matches and the next
    // number is one that does not.
    const int64_t ourGid = int64_t(getgid());
    struct Case {
        bool unixListener;
        int64_t gid;
        bool counts;
    };
    // The group matters only on a unix listener with a gid set. In the last case the lookup is
    // still answered with OK but adds nothing to the count.
    const Case cases[] = {
        {false, ourGid + 1, true}, {true, -1, true}, {true, ourGid, true}, {true, ourGid + 1, false}};
    int expected = 0;
    for (const Case& c : cases) {
        eof = false;
        lookup(c.unixListener, c.gid);
        write(netstring("user alice"));
        EXPECT_EQ(read(size_t(-1)), netstring("OK alice"));
        if (c.counts) ++expected;
        // The count carries over from case to case: 1, 2, 3 and again 3.
        EXPECT_EQ(counted(), "alice|" + std::to_string(expected) + "\n") << c.unixListener << " " << c.gid;
    }
}

}  // namespace
