/*
 * Checks the exact bytes that responses put on the wire. A test installs a handler that builds a
 * response, sends a literal request and compares the text that comes back, usually through
 * exchange, which joins the answers and replaces the changing date. Tests about closing or interim
 * answers read the client's input buffer directly. Streaming handlers share one order of calls:
 * setChunked first, then add and answer for each piece, and a last answer with nothing added to
 * end the stream.
 */
#include "Http/HttpResponse.h"

#include "Http/HttpResponseJson.h"
#include "HttpTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace httptest;

namespace {

// gzip is part of every Debian system.
std::string gunzip(const std::string& in) {
    // Unpacking with an external program keeps the check independent of the library's own
    // compression code.
    return qvtest::run({"gzip", "-dc"}, in).out;
}

std::string bodyOf(const std::string& response) {
    // Needs a complete header block: without the blank line, npos + 4 wraps round to 3 and the
    // result starts inside the status line.
    return response.substr(response.find("\r\n\r\n") + 4);
}

class HttpResponseTest : public ServerTest {
protected:
    // The whole answer to one request, Date fixed.
    std::string exchange(const std::string& request, size_t n = 1, bool head = false) {
        // Each call opens a new connection, so conn refers to the latest one and no keep-alive
        // state carries over between exchanges.
        auto c = connect(&conn);
        c->send(request);
        // head says that a Content-Length is not followed by a body; otherwise the reader would
        // wait for bytes that a HEAD answer does not send.
        auto got = answers(*c, n, head);
        std::string all;
        for (auto& r : got) all += r;
        return fixDate(all);
    }
    HttpConnection* conn = nullptr;
};

TEST_F(HttpResponseTest, HeaderBlockIsByteExact) {
    HttpResponse::setServerSoftware("qvtest");
    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.addHeader("X-B", "2");
        res.addHeader("X-A", "1");
        res.add("hello\n");
        r.answer(res);
    };
    std::string got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The setting is static and outlives this test, so it is put back before the expectation; the
    // other exact header blocks here carry no Server line.
    HttpResponse::setServerSoftware("");
    // Added headers come out sorted by name, X-A before X-B although they were added the other way
    // round. The length of 6 includes the line feed.
    EXPECT_EQ(
        got,
        "HTTP/1.1 200 OK\r\nServer: qvtest\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\n"
        "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nDate: D\r\nX-A: 1\r\nX-B: 2\r\n"
        "Content-Length: 6\r\n\r\nhello\n");
}

TEST_F(HttpResponseTest, DateIsAnHttpDate) {
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto got = answers(*c, 1);
    ASSERT_EQ(got.size(), 1u);
    // The current time varies, so only its shape is checked here; the fixed timestamp below pins
    // the exact text.
    EXPECT_TRUE(std::regex_search(
        got[0], std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} "
                           "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
        << got[0];
    EXPECT_EQ(Http::formatDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(HttpResponseTest, GzipFrom128BytesWhenAskedForAndNotRefused) {
    std::string body;
    // body is captured by reference, so this one handler serves every size set below.
    handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        res.add(body);
        r.answer(res);
    };
    const std::string ask = "GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: deflate, gzip\r\n\r\n";
    body = std::string(127, 'a');
    std::string got = exchange(ask);
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
    // Below 128 bytes the answer is the same whatever the client accepts, so there is no Vary
    // either.
    EXPECT_EQ(got.find("Vary"), std::string::npos);
    EXPECT_NE(got.find("Content-Length: 127\r\n"), std::string::npos);

    body = std::string(128, 'a');
    got = exchange(ask);
    // The length value is left open because the compressed size depends on the compressor;
    // unpacking proves the content instead.
    EXPECT_NE(got.find("\r\nVary: Accept-Encoding\r\nContent-Encoding: gzip\r\nContent-Length: "),
              std::string::npos)
        << got;
    EXPECT_EQ(gunzip(bodyOf(got)), body);

    // RFC 9110 qvalues: 0 in any spelling refuses, any other weight accepts;
    // a weight that is not a qvalue makes the entry count for nothing.
    struct Case {
        const char* acceptEncoding;
        // True only if gzip itself is named with a usable weight: neither the wildcard nor x-gzip
        // stands in for it.
        bool gzip;
    } cases[] = {
        {"gzip;q=0", false},
        {"gzip;q=0.", false},
        {"gzip;q=0.0", false},
        {"gzip;q=0.000", false},
        {"gzip ; Q=0", false},
        {"GZIP;q=0, deflate", false},
        {"*", false},
        {"x-gzip", false},
        {"gzip;q=2", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=abc", false},
        {"deflate", false},
        {"gzip;q=1", true},
        {"gzip;q=1.000", true},
        {"gzip;q=0.001", true},
        {"GZIP", true},
        {"Gzip ;q=0.5", true},
        {"br;q=1, gzip;Q=0.1", true},
        {"gzip\t;\tq=0.8", true},
        {"deflate;q=0, gzip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptEncoding);
        got = exchange("GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: " + std::string(c.acceptEncoding) +
                       "\r\n\r\n");
        // From 128 bytes on, Vary is sent even when gzip is refused, because a cache must keep the
        // plain and the packed answer apart.
        EXPECT_NE(got.find("Vary: Accept-Encoding\r\n"), std::string::npos);
        if (c.gzip) {
            EXPECT_NE(got.find("Content-Encoding: gzip\r\n"), std::string::npos);
            EXPECT_EQ(gunzip(bodyOf(got)), body);
        } else {
            EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
            EXPECT_EQ(bodyOf(got), body);
        }
    }
}

TEST_F(HttpResponseTest, StreamedAnswerIsNeverCompressed) {
    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.setChunked();
        // Well above the 128 byte threshold and the client asks for gzip, so only the streaming
        // keeps this piece uncompressed.
        res.add(std::string(300, 'x'));
        r.answer(res);
        res.add(std::string(300, 'y'));
        r.answer(res);
        r.answer(res);
    };
    std::string got = exchange("GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
    // Chunk sizes are hexadecimal: 300 bytes are 12c. The y chunk holds no x, so a piece is gone
    // from the response once it has been answered.
    EXPECT_NE(got.find("\r\n\r\n12c\r\n" + std::string(300, 'x') + "\r\n12c\r\n" + std::string(300, 'y') +
                       "\r\n0\r\n\r\n"),
              std::string::npos)
        << got;
}

TEST_F(HttpResponseTest, HeadGetsTheLengthAndNoBody) {
    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add(std::string(200, 'b'));
        r.answer(res);
    };
    std::string got = exchange("HEAD / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n", 1, true);
    // The body is long enough for gzip and the client accepts it, yet the length is that of the
    // plain 200 bytes and no Content-Encoding is named. Vary is still sent.
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\nDate: D\r\n"
              "Vary: Accept-Encoding\r\nContent-Length: 200\r\n\r\n");
}

TEST_F(HttpResponseTest, ChunkedStreamSendsHeadersOnceAndAClosingChunk) {
    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.setChunked();
        res.add(std::string("abc"));
        r.answer(res);
        // The request stays open between pieces; only the answer without new data completes it.
        EXPECT_FALSE(r.isDone());
        res.add(std::string(20, 'z'));
        r.answer(res);
        r.answer(res);
        EXPECT_TRUE(r.isDone());
    };
    std::string got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The header block appears once, before the first piece. 20 bytes are written as hexadecimal
    // 14, and the 0 chunk comes from the last answer.
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\nDate: D\r\n"
              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n14\r\nzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n");
}

TEST_F(HttpResponseTest, FilteredStreamNeverSendsAPieceTwice) {
    handler = [](HttpRequest& r) {
        // The filter works on a copy, so the copy is what gets sent, while the handler's own
        // response must still forget the piece. If it did not, the second chunk would be six
        // bytes, "onetwo", instead of "two".
        r.setOutputFilter([](const HttpResponse& in) {
            HttpResponse out(in);
            out.addHeader("X-Filtered", "1");
            return out;
        });
        HttpResponse res(r);
        res.setChunked();
        res.add(std::string("one"));
        r.answer(res);
        res.add(std::string("two"));
        r.answer(res);
        r.answer(res);
    };
    std::string got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\nDate: D\r\n"
              "X-Filtered: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

TEST_F(HttpResponseTest, OldVersionsAndContinue) {
    // HTTP/1.0 closes by default and says so; HTTP/0.9 gets the body alone.
    std::string got = exchange("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(got,
              "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
              "nosniff\r\nDate: D\r\nContent-Length: 8\r\n\r\npath=/x\n");
    auto c = connect();
    c->send("GET /nine\r\n\r\n");
    // Without headers there is no length, so the close is the only sign that the body has ended.
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(c->in, "path=/nine\n");

    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add(std::string(r.getData().begin(), r.getData().end()));
        r.answer(res);
    };
    auto d = connect();
    // Only the header block is sent: the two body bytes are held back until the interim answer has
    // arrived.
    d->send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    runUntil([&] {
        d->drain();
        // The interim answer, with its blank line, is exactly 25 bytes long.
        return d->in.size() >= 25;
    });
    EXPECT_EQ(d->in, "HTTP/1.1 100 Continue\r\n\r\n");
    d->send("ok");
    runUntil([&] {
        d->drain();
        return d->in.find("\r\n\r\nok") != std::string::npos;
    });
    // The search starts behind the first interim answer, so it would find a second one.
    EXPECT_EQ(d->in.find("100 Continue", 25), std::string::npos);

    // Other letter case is no expectation, and an HTTP/1.0 client gets no
    // interim answer at all.
    for (const char* head : {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n",
                             "POST / HTTP/1.0\r\nExpect: 100-continue\r\n"}) {
        SCOPED_TRACE(head);
        auto e = connect();
        // The body goes out with the headers, since waiting for an interim answer that does not
        // come would stall the exchange.
        e->send(std::string(head) + "Content-Length: 2\r\n\r\nok");
        auto got2 = answers(*e, 1);
        ASSERT_EQ(got2.size(), 1u);
        // Skips the nine characters of the version and its blank, because the two cases use
        // different versions.
        EXPECT_EQ(statusLine(got2[0]).substr(9), "200 OK");
        EXPECT_EQ(got2[0].find("100 Continue"), std::string::npos);
    }
}

// Chunks are HTTP/1.1: an older client gets the pieces as they are, ended by
// the close.
TEST_F(HttpResponseTest, StreamToHttp10IsDelimitedByTheClose) {
    handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.setChunked();
        for (const char* piece : {"one", "two"}) {
            res.add(std::string(piece));
            r.answer(res);
        }
        r.answer(res);
    };
    auto c = connect();
    // The client asks for keep-alive but gets a close: with neither chunks nor a length, an open
    // connection would leave the end of the body unknown.
    c->send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(closes(*c));
    EXPECT_NE(c->in.find("HTTP/1.0 200 OK\r\nConnection: close\r\n"), std::string::npos) << c->in;
    EXPECT_EQ(c->in.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(c->in.find("Content-Length"), std::string::npos);
    // The last ten characters are the four of the blank line and the six of the two pieces, which
    // leaves no room for chunk sizes.
    EXPECT_EQ(c->in.substr(c->in.size() - 10), "\r\n\r\nonetwo");
}

TEST_F(HttpResponseTest, NoBodyStatusesAndCallerHeaders) {
    // The handler reads this by reference, so each assignment below changes what the next exchange
    // gets.
    int status = 204;
    handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        res.setStatus(static_cast<Http::Status>(status));
        if (status == 200) {
            res.addHeader("Connection", "close");
            res.addHeader("content-length", "2");
            res.add(std::string("ab"));
        }
        r.answer(res);
    };
    std::string got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // A 204 has no body, so even a Content-Length of 0 is left out.
    EXPECT_EQ(got,
              "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=100\r\n"
              "Date: D\r\n\r\n");
    status = 304;
    got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(got.find("Content-Length"), std::string::npos);
    status = 200;
    got = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The caller's Connection header takes the place of the default one, and the Keep-Alive line
    // goes with it.
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\ncontent-length: 2\r\nContent-Length: "
              "2\r\n\r\nab");
}

TEST_F(HttpResponseTest, HstsAndCorsHeaders) {
    handler = [&](HttpRequest& r) {
        // The first argument permits the origin and the second one credentials: /cors gives true
        // and false, /credentials true twice, /plain false twice.
        r.setCorsChecked(r.getUri() != "/plain", r.getUri() == "/credentials");
        r.answer(HttpResponse(r));
    };
    auto c = connect(&conn);
    // HSTS is set on the server's side of the connection, so it has to happen before the request
    // is sent.
    conn->setHsts(31536000);
    c->send("GET /cors HTTP/1.1\r\nHost: a\r\nOrigin: https://o.example\r\n\r\n");
    auto got = answers(*c, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Content-Length: 0\r\nStrict-Transport-Security: max-age=31536000\r\n"
                          "Access-Control-Allow-Origin: https://o.example\r\nVary: Origin\r\n\r\n"),
              std::string::npos)
        << got[0];
    EXPECT_EQ(got[0].find("Credentials"), std::string::npos);
    c->send(
        "GET /credentials HTTP/1.1\r\nHost: a\r\nOrigin: https://o.example\r\n\r\n"
        "GET /plain HTTP/1.1\r\nHost: a\r\nOrigin: https://o.example\r\n\r\n");
    // The count includes the answer already received on this connection: got[0] is the old one,
    // and got[1] and got[2] belong to the two requests just sent.
    got = answers(*c, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[1].find("Vary: Origin\r\nAccess-Control-Allow-Credentials: true\r\n\r\n"),
              std::string::npos)
        << got[1];
    // An Origin header alone brings no CORS headers; the handler has to permit it.
    EXPECT_EQ(got[2].find("Access-Control"), std::string::npos);
}

TEST_F(HttpResponseTest, JsonIsCompactOrNiceAndEndsInALineFeed) {
    handler = [](HttpRequest& r) {
        // The handler never looks at nice: the response class takes it from the request it is
        // given.
        r.answer(HttpResponseJson(r, json{{"a", json::array({1, 2})}}, Http::CREATED));
    };
    std::string got = exchange("GET /?nice=0 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(statusLine(got), "HTTP/1.1 201 Created");
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(got.find("Cache-Control: no-store\r\nContent-Security-Policy: frame-ancestors 'none';\r\n"),
              std::string::npos);
    EXPECT_EQ(bodyOf(got), "{\"a\":[1,2]}\n");
    got = exchange("GET /?nice=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(bodyOf(got), "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
}

}  // namespace
