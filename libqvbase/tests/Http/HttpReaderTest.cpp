/*
 * Tests the request reader of HttpConnection with raw bytes: malformed and oversized input,
 * pipelining, keep-alive, Host handling, proxy addresses and read deadlines. Tests connect to a
 * server from the shared fixture, send text, run the loop and split what comes back into answers.
 * A test can install its own handler to look at the parsed request; otherwise the answer names the
 * path, which tells which request was answered. The timeout tests replace the clock, so that they
 * pass seconds by calling advance instead of waiting. Canonical host and proxy settings are static
 * and apply to connections in general.
 */
#include "Http/HttpConnection.h"

#include "Http/HttpException.h"
#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace httptest;
using namespace std::string_literals;

namespace {

// A complete, valid request. If the reader ever took these bytes for a new request, its path would
// turn up in an answer.
const std::string SMUGGLED = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

// One input with its expected answer. staysOpen also selects the second half of the check: another
// request must work on the same connection, or the server must announce and perform the close.
struct ReaderRow {
    const char* name;
    std::string request;
    int status;
    std::string message;  // in the answer's body; empty: not checked
    bool staysOpen;
};

// The names X-H0, X-H1 and so on all differ, so this runs into the limit on the number of names
// and not the one on total size.
std::string manyHeaders(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s;
}

// Repeats one name, so the count of names stays at one and only the size grows. Each line has 1012
// bytes, so a total of 70000 gives 70 lines or 70840 bytes, past the 65536 allowed.
std::string repeatedHeader(size_t total) {
    std::string s;
    const std::string line = "X-Repeat: " + std::string(1000, 'a') + "\r\n";
    while (s.size() < total) s += line;
    return s;
}

class HttpReaderTest : public ServerTest {};

TEST_F(HttpReaderTest, AnswersEachFailureWithItsStatusAndClosesUnlessKept) {
    // Several rows sit right at a limit: 101 names fail while 99 plus Host make 100 and pass, and
    // a length of 1048577 is one byte over 1 MiB. The row with a NUL needs the s suffix, since a
    // plain literal would end at that byte when made into a string.
    const std::vector<ReaderRow> rows = {
        {"line fills buffer", "GET /" + std::string(5000, 'a'), 400, "Request too large", false},
        {"unknown method", "FOO / HTTP/1.1\r\nHost: a\r\n\r\n", 405, "Invalid method", false},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", 405, "Invalid method", false},
        {"unknown version", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 400, "Invalid version", false},
        {"two blanks", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid version", false},
        {"101 header names", "GET / HTTP/1.1\r\n" + manyHeaders(101) + "\r\n", 400,
         "Too many request headers", false},
        {"headers over 64 KiB", "GET / HTTP/1.1\r\n" + repeatedHeader(70000) + "\r\n", 400,
         "Request too large", false},
        {"header line fills buffer", "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'b') + "\r\n\r\n", 400,
         "Request too large", false},
        {"length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400,
         "invalid Content-Length header", false},
        {"length empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400,
         "invalid Content-Length header", false},
        {"length with inner blank", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 0\r\n\r\nhello", 400,
         "invalid Content-Length header", false},
        {"length negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400,
         "invalid Content-Length header", false},
        {"length too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", 400,
         "Content-Length too large", false},
        {"transfer encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, "Invalid Transfer-Encoding", false},
        {"name with blank", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400, "Invalid header line",
         false},
        {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400, "Invalid header line",
         false},
        {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", 400, "Invalid header line", false},
        {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", 400, "Invalid header line",
         false},
        {"bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rb\r\n\r\n", 400, "Invalid header line", false},
        {"NUL in header", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\0b\r\n\r\n"s, 400, "Invalid header line",
         false},
        {"bare CR in request line", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid request line",
         false},
        {"host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Invalid Host header", false},
        {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "Invalid Host header", false},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Invalid Host header", false},
        {"open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "Invalid Host header", false},
        {"host with quote", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", 400, "Invalid Host header", false},
        {"1.1 without Host", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", 400, "Missing Host header", false},
        {"bare LF ends lines", "GET /lf HTTP/1.1\nHost: a\n\n", 200, "path=/lf", true},
        {"blanks after values", "GET /tb HTTP/1.1\r\nHost: a \t\r\nContent-Length: 0 \r\n\r\n", 200,
         "path=/tb", true},
        {"1.0 without Host", "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "path=/old", true},
        {"lower-case line", "get /lc http/1.1\r\nHost: a\r\n\r\n", 200, "path=/lc", true},
        {"IPv6 host", "GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, "path=/v6", true},
        {"100 header names", "GET /h HTTP/1.1\r\n" + manyHeaders(99) + "Host: a\r\n\r\n", 200, "path=/h",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = connect();
        c->send(row.request);
        auto got = answers(*c, 1);
        ASSERT_GE(got.size(), 1u) << c->in;
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at position
        // 9.
        EXPECT_EQ(statusLine(got[0]).substr(9, 3), std::to_string(row.status));
        if (!row.message.empty()) {
            EXPECT_NE(got[0].find(row.message), std::string::npos) << got[0];
        }
        if (row.staysOpen) {
            // A second request on the same connection shows that the reader consumed exactly the
            // first one and left no stray bytes behind.
            c->send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
            got = answers(*c, 2);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_NE(got[1].find("path=/next"), std::string::npos);
        } else {
            EXPECT_NE(got[0].find("Connection: close\r\n"), std::string::npos);
            EXPECT_TRUE(closes(*c));
            // Counted again after the close, so that an answer to leftover input would be noticed.
            EXPECT_EQ(splitResponses(c->in).size(), 1u);
        }
    }
}

TEST_F(HttpReaderTest, SmuggledBytesNeverGetAnAnswerOfTheirOwn) {
    const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
    // The length of the hidden request, 35 bytes. A reader that honours it swallows the request as
    // a body, and one that ignores it would meet the request as the next one on the connection.
    const std::string len = std::to_string(SMUGGLED.size());
    // Each row states the body length in a way that two readers could take differently. Refusing
    // the request and closing, or taking the hidden bytes as its body, are both fine here; what
    // must not happen is a second answer.
    const std::map<std::string, std::string> rows = {
        {"length with chunked",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" + SMUGGLED},
        {"signed length", post + "Content-Length: +" + len + "\r\n\r\n" + SMUGGLED},
        {"blank before colon", post + "Content-Length : " + len + "\r\n\r\n" + SMUGGLED},
        {"folded length", post + "Content-Length: 0\r\n " + len + "\r\n\r\n" + SMUGGLED},
        {"bare CR", post + "X-A: a\rContent-Length: " + len + "\r\n\r\n" + SMUGGLED},
        {"bare LF", post + "X-A: a\nContent-Length: " + len + "\r\n\r\n" + SMUGGLED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        auto c = connect();
        c->send(row.second);
        answers(*c, 1);
        // Time for a wrongly answered second request to show up.
        runUntil(
            [&] {
                // Has to read on each turn, because the first answer is already in and only new
                // bytes can show a second one. The wait ends early when the server closes.
                c->drain();
                return c->eof || splitResponses(c->in).size() > 1;
            },
            0.3);
        auto got = splitResponses(c->in);
        ASSERT_EQ(got.size(), 1u) << c->in;
        EXPECT_EQ(c->in.find("/smuggled"), std::string::npos);
    }
}

TEST_F(HttpReaderTest, ByteByByteGivesTheSameRequest) {
    std::map<std::string, std::string> seen;
    // The lambda writes to a local map by reference, which is fine because the loop only runs
    // inside this test.
    handler = [&](HttpRequest& r) {
        seen = r.getHeaders();
        // '@' is not allowed in a header name, so these extra keys cannot collide with a real
        // header in the same map.
        seen["@body"] = std::string(r.getData().begin(), r.getData().end());
        seen["@q"] = r["q"];
        HttpResponse res(r);
        r.answer(res);
    };
    const std::string req =
        "POST /p?q=%41+x HTTP/1.1\r\nHost: a\r\nAccept: a\r\nAccept: b\r\nCookie: a=1\r\n"
        "Cookie: b=2\r\nContent-Length: 4\r\n\r\nbody";
    auto c = connect();
    // Running the loop after each byte makes the reader stop and resume at every position, also
    // inside a CRLF, a header name and the %41 escape.
    for (char ch : req) {
        c->send(std::string(1, ch));
        settle(2);
    }
    ASSERT_EQ(answers(*c, 1).size(), 1u);
    // Repeated headers are joined with a comma, but cookies with "; ", the separator used inside a
    // Cookie header. Names are stored in lower case.
    EXPECT_EQ(seen["accept"], "a,b");
    EXPECT_EQ(seen["cookie"], "a=1; b=2");
    EXPECT_EQ(seen["@body"], "body");
    EXPECT_EQ(seen["@q"], "A x");
}

TEST_F(HttpReaderTest, ThreePipelinedRequestsAreAnsweredInOrder) {
    auto c = connect();
    // All three requests go out in one write, so the reader must keep what follows the first
    // request and continue there after answering it.
    c->send(
        "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\nGET /3 HTTP/1.1\r\nHost: "
        "a\r\n\r\n");
    auto got = answers(*c, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NE(got[i].find("path=/" + std::to_string(i + 1)), std::string::npos);
}

TEST_F(HttpReaderTest, HundredAndOneRequestsGetHundredAnswersTheLastSayingClose) {
    auto c = connect();
    std::string all;
    // Sent in one piece, so request 101 is already on its way when the limit of 100 is reached. It
    // must go unanswered.
    for (int i = 0; i < 101; ++i) all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    c->send(all);
    EXPECT_TRUE(closes(*c, 10));
    auto got = splitResponses(c->in);
    ASSERT_EQ(got.size(), 100u);
    // max counts down and includes the current answer: answer i, from 0, says 100 - i. That gives
    // 100 for the first and 2 for got[98]; the next one would say 1 but announces the close
    // instead.
    EXPECT_NE(got[0].find("Keep-Alive: timeout=5, max=100\r\n"), std::string::npos);
    EXPECT_NE(got[98].find("Keep-Alive: timeout=5, max=2\r\n"), std::string::npos);
    // The 100th closes the connection and says so, so that the client sends
    // request 101 again instead of waiting for it.
    EXPECT_NE(got[99].find("Connection: close\r\n"), std::string::npos) << got[99];
    EXPECT_EQ(got[99].find("Keep-Alive"), std::string::npos) << got[99];
    EXPECT_NE(got[99].find("path=/99"), std::string::npos);
}

TEST_F(HttpReaderTest, KeepAliveFollowsVersionAndConnectionHeader) {
    struct Row {
        std::string request;
        bool open;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
    };
    // HTTP/1.1 stays open by default, and both close and Upgrade end it. HTTP/1.0 closes unless
    // asked to stay, and the value is compared with its case: keep-alive works, Keep-Alive does
    // not.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        auto c = connect();
        c->send(row.request);
        ASSERT_EQ(answers(*c, 1).size(), 1u);
        if (row.open) {
            // Staying open can only be shown by waiting, so the wait is kept short. The other
            // branch returns as soon as the close arrives.
            EXPECT_FALSE(closes(*c, 0.3));
        } else {
            EXPECT_TRUE(closes(*c));
        }
    }
}

TEST_F(HttpReaderTest, HostGivesServerNameAndPort) {
    struct Row {
        std::string host, name, port;
    } rows[] = {
        {"alpha:8080", "alpha", "8080"}, {"[::1]", "[::1]", ""},       {"[::1]:81", "[::1]", "81"},
        {"alpha:0", "alpha", ""},        {"alpha:65536", "alpha", ""},
    };
    // An empty port in the table means that the server's own port is expected. That holds when
    // Host names no port and when the number is outside 1 to 65535, as 0 and 65536 are. The
    // brackets of an IPv6 address remain part of the name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        std::string name, port, local;
        // Installed before the request is sent, and again for each row because it refers to that
        // row's variables.
        handler = [&](HttpRequest& r) {
            name = r.getServerName();
            port = r.getHostPort();
            local = r.getServerPort();
            r.answer(HttpResponse(r));
        };
        auto c = connect();
        c->send("GET / HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n");
        ASSERT_EQ(answers(*c, 1).size(), 1u);
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(port, row.port.empty() ? local : row.port);
    }
}

TEST_F(HttpReaderTest, WrongHostIsRedirectedAndTheConnectionStaysOpen) {
    HttpConnection::setCanonicalHost("alpha");
    HttpConnection::setCanonicalRedirect("https://alpha/");
    auto c = connect();
    // The second request is already waiting when the first is redirected, so it is answered only
    // if the redirect leaves the connection and the buffered bytes intact.
    c->send("GET / HTTP/1.1\r\nHost: beta\r\n\r\nGET /ok HTTP/1.1\r\nHost: alpha\r\n\r\n");
    auto got = answers(*c, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(statusLine(got[0]), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(got[0].find("\r\nLocation: https://alpha/\r\n"), std::string::npos);
    EXPECT_NE(got[1].find("path=/ok"), std::string::npos);

    // Without a redirect target other names are served.
    HttpConnection::setCanonicalRedirect("");
    auto d = connect();
    d->send("GET /b HTTP/1.1\r\nHost: beta\r\n\r\n");
    got = answers(*d, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(statusLine(got[0]), "HTTP/1.1 200 OK");
}

TEST_F(HttpReaderTest, TrustedProxyGivesTheClientAddress) {
    HttpConnection::setProxyIpFrom("127.0.0.1, 10.0.0.1,,");
    HttpConnection::setProxyIpHeader("X-Real-IP");
    // Blanks around the entries are trimmed and the empty ones from the trailing commas dropped.
    // The header name is put in lower case, the form in which request headers are stored.
    EXPECT_EQ(HttpConnection::getProxyIpFrom(), (std::list<std::string>{"127.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(HttpConnection::getProxyIpHeader(), "x-real-ip");
    std::string client, peer;
    handler = [&](HttpRequest& r) {
        client = r.getPeerAddr();
        peer = r.getHttpConnection().getPeerAddr();
        r.answer(HttpResponse(r));
    };
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\nX-Real-IP: 192.0.2.7\r\n\r\n");
    ASSERT_EQ(answers(*c, 1).size(), 1u);
    // The request reports the address from the header, while the connection keeps that of the
    // socket. Code that needs the real peer has to ask the connection.
    EXPECT_EQ(client, "192.0.2.7");
    EXPECT_EQ(peer, "127.0.0.1");

    HttpConnection::setProxyIpFrom("10.0.0.1");
    auto d = connect();
    d->send("GET / HTTP/1.1\r\nHost: a\r\nX-Real-IP: 192.0.2.7\r\n\r\n");
    ASSERT_EQ(answers(*d, 1).size(), 1u);
    EXPECT_EQ(client, "127.0.0.1");
}

TEST(HttpParseUrlVarsTest, DecodesPairsAndLaterNamesWin) {
    std::map<std::string, std::string> vars;
    std::string q = "a=1&a=2&b&c=%41+x";
    // The later a=2 replaces a=1, b without '=' gets an empty value, and in c the escape %41
    // becomes A and the plus a blank.
    HttpConnection::parseUrlVars(q.begin(), q.end(), vars);
    EXPECT_EQ(vars, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "A x"}}));
    std::vector<uint8_t> body{'x', '=', '%', '2', '6'};
    vars.clear();
    // The parser also accepts iterators over bytes, as a form body supplies them. Here %26 turns
    // into an ampersand inside the value and does not separate pairs.
    HttpConnection::parseUrlVars(body.begin(), body.end(), vars);
    EXPECT_EQ(vars["x"], "&");
}

// Slowloris and idle clients, with the deadlines' clock moved by hand.
class HttpReaderTimeoutTest : public ServerTest {
protected:
    HttpReaderTimeoutTest() { TimeoutManager::setClock(fakeClock); }
    // Moves the clock and runs what is due.
    void advance(int64_t seconds) {
        // The order matters: the clock moves first, so that the timer handler finds the deadlines
        // expired, and the loop runs last to let the resulting answers and closes go out.
        g_now += seconds;
        HttpConnection::_timeoutManager.timerHandler(0);
        settle();
    }
};

TEST_F(HttpReaderTimeoutTest, SilentClientIsClosedAfterTenSecondsUnanswered) {
    auto c = connect();
    // Lets the server take up the connection before the clock moves. Otherwise its deadline would
    // be counted from a later time and the ten seconds would not fit.
    settle();
    advance(9);
    EXPECT_FALSE(closes(*c, 0.1));
    advance(1);
    EXPECT_TRUE(closes(*c));
    // A client that never sent a byte is closed without a 408, as there is no request to answer.
    EXPECT_EQ(c->in, "");
}

TEST_F(HttpReaderTimeoutTest, HalfAHeaderBlockGets408TenSecondsAfterItsLastByte) {
    auto c = connect();
    c->send("GET / HTTP/1.1\r\n");
    settle();
    advance(3);
    // Arrives at second 3 and starts the ten seconds again. The connection is therefore still open
    // at second 12 and gets its 408 at 13.
    c->send("Host: a\r\n");
    settle();
    advance(9);
    EXPECT_FALSE(closes(*c, 0.1));
    advance(1);
    EXPECT_TRUE(closes(*c));
    ASSERT_EQ(splitResponses(c->in).size(), 1u);
    EXPECT_EQ(statusLine(c->in).substr(9), "408 Request Timeout");
    EXPECT_NE(c->in.find("Request timed out"), std::string::npos);
}

TEST_F(HttpReaderTimeoutTest, AByteEveryFiveSecondsGets408AtTen) {
    auto c = connect();
    c->send("G");
    settle();
    advance(5);
    c->send("E");
    settle();
    EXPECT_FALSE(closes(*c, 0.1));
    // Second 10, only five after the last byte, so the silence limit is not due. The next byte
    // makes the reader look at the rate, and three bytes in ten seconds are too few.
    advance(5);
    c->send("T");
    settle();
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(statusLine(c->in).substr(9), "408 Request Timeout");
    EXPECT_TRUE(log.has("data rate too low"));
}

TEST_F(HttpReaderTimeoutTest, EndlessHeadersAt600BytesPerSecondGet408At15) {
    auto c = connect();
    c->send("GET / HTTP/1.1\r\n");
    settle();
    int i = 0;
    // Data comes every second and fast enough, so neither the silence limit nor the rate check
    // ends the connection. Some 8500 bytes under one repeated name also stay below the header
    // limits. What remains is the fixed limit for the whole header block, at second 15.
    for (int s = 1; s <= 14; ++s) {
        std::string chunk;
        while (chunk.size() < 600) chunk += "X-Again: " + std::to_string(i++) + "\r\n";
        c->send(chunk);
        settle();
        advance(1);
    }
    EXPECT_FALSE(closes(*c, 0.1));
    advance(1);
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(statusLine(c->in).substr(9), "408 Request Timeout");
}

TEST_F(HttpReaderTimeoutTest, PeerGoneWhileReadingIsCleanedUpAtTheReadTimeout) {
    // Points into the server's request object, so it may be used only while that connection still
    // exists, which the count below confirms.
    HttpRequest* seen = nullptr;
    headerReady = [&](HttpRequest& r) {
        seen = &r;
        return Http::PROCEED;
    };
    auto c = connect();
    c->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    // The headers must have been read before the client goes away, or there would be no request to
    // abort.
    ASSERT_TRUE(runUntil([&] { return seen != nullptr; }));
    c.reset();
    ASSERT_TRUE(runUntil([&] { return seen->isAborted(); }));
    // An aborted request does not remove its connection at once. The connection stays counted
    // until the read timeout ten seconds later.
    EXPECT_EQ(manager->openConnections(), 1u);
    advance(10);
    EXPECT_TRUE(runUntil([&] { return manager->openConnections() == 0; }));
}

TEST_F(HttpReaderTimeoutTest, IdleKeepAliveClosesAfterFiveSeconds) {
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(answers(*c, 1).size(), 1u);
    settle();
    advance(4);
    EXPECT_FALSE(closes(*c, 0.1));
    advance(1);
    EXPECT_TRUE(closes(*c));
    // Still the one answer from before: an idle connection between requests is closed quietly,
    // without a 408.
    EXPECT_EQ(splitResponses(c->in).size(), 1u);
}

TEST_F(HttpReaderTimeoutTest, BodyAt400BytesPerSecondEndsAtTheFirstReadAfterTenSeconds) {
    auto c = connect();
    c->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
    settle();
    // Nine rounds bring 3600 of the announced 100000 bytes. Each round restarts the silence limit,
    // so only the rate can end the request.
    for (int s = 1; s <= 9; ++s) {
        advance(1);
        c->send(std::string(400, 'x'));
        settle();
    }
    EXPECT_FALSE(closes(*c, 0.1));
    advance(1);
    // The check runs when data is read, so this send at second 10 triggers it. 4000 bytes in ten
    // seconds are too slow, while the 600 bytes a second of the header test last beyond that
    // point.
    c->send(std::string(400, 'x'));
    settle();
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(statusLine(c->in).substr(9), "408 Request Timeout");
}

}  // namespace
