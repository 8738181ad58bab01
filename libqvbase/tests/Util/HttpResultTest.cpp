/*
 * Feeds header lines to HttpResult by hand, without a network, and at the end checks the
 * conditions HttpClient tests before it starts a transfer. Each line is taken as a status line, a
 * header, a continuation or the end of a block. A result remembers the header it read last and
 * gathers values over several responses, so the order of the lines matters.
 */
#include "Util/HttpResult.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Util/HttpClient.h"

namespace {

// Takes the line by value because data() must give a writable pointer. The arguments follow
// libcurl's header callback, item size 1 and then the count, and the return value is the number of
// bytes consumed.
size_t feed(HttpResult& r, std::string line) {
    return r.readHeaderLine(line.data(), 1, line.size());
}

TEST(HttpResultTest, SplitsHeaderAndContinuationLines) {
    struct Case {
        std::string line;
        bool ok;
        std::string name, value;
    } cases[] = {
        {"Content-Type:  text/html \r\n", true, "Content-Type", "text/html"},
        {"X-Empty:\r\n", true, "X-Empty", ""},
        {" \tcontinued text \r\n", true, "", "continued text"},
        {"HTTP/1.1 200 OK\r\n", false, "", ""},
        {"", false, "", ""},
        {"Location: http://a:8080/x\r\n", true, "Location", "http://a:8080/x"},
    };
    for (const auto& c : cases) {
        // The stale text shows that both outputs are cleared even when the line is rejected.
        std::string name = "stale", value = "stale";
        EXPECT_EQ(HttpResult::splitHeaderLine(c.line.data(), c.line.size(), name, value), c.ok) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// The protocol name is matched without regard to case. The space after the code is required even
// when no text follows: "HTTP/2 204 " parses with an empty text, "HTTP/2 204" does not.
TEST(HttpResultTest, ParsesStatusLines) {
    struct Case {
        std::string line;
        bool ok;
        Http::Version version;
        int status;
        std::string text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, Http::HTTP_1_1, 200, "OK"},
        {"http/1.0 404 Not Found\r\n", true, Http::HTTP_1_0, 404, "Not Found"},
        {"HTTP/2 204 \r\n", true, Http::HTTP_2, 204, ""},
        {"HTTP/0.9 200 x", true, Http::HTTP_0_9, 200, "x"},
        {"HTTP/2 204\r\n", false, Http::HTTP_2, 0, ""},  // the version is set before the code is looked at
        {"HTTP/3 200 OK\r\n", false, Http::HTTP_1_1, 0, ""},
        {"NOSPACE", false, Http::HTTP_1_1, 0, ""},
    };
    for (const auto& c : cases) {
        // These starting values are also what the table expects for a line refused early: HTTP/3
        // leaves the version at HTTP_1_1 and the status at 0.
        Http::Version v = Http::HTTP_1_1;
        int status = 0;
        std::string text;
        EXPECT_EQ(HttpResult::parseFirstResponseLine(c.line.data(), c.line.size(), v, status, text), c.ok)
            << c.line;
        EXPECT_EQ(v, c.version) << c.line;
        EXPECT_EQ(status, c.status) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
    }
    Http::Version v;
    int status;
    // The first code has no digits, and the second is above 2147483647, the largest 32-bit int.
    // Both throw instead of returning false, so callers have to handle two kinds of failure.
    std::string text, bad = "HTTP/1.1 abc OK", huge = "HTTP/1.1 99999999999 OK";
    EXPECT_THROW(HttpResult::parseFirstResponseLine(bad.data(), bad.size(), v, status, text),
                 std::invalid_argument);
    EXPECT_THROW(HttpResult::parseFirstResponseLine(huge.data(), huge.size(), v, status, text),
                 std::out_of_range);
}

TEST(HttpResultTest, CollectsHeadersOfEveryResponse) {
    HttpResult r;
    EXPECT_EQ(r.getVersion(), Http::HTTP_1_1);
    EXPECT_EQ(r.getStatus(), 0);
    // A redirect followed by its target, as libcurl delivers them. The second status line replaces
    // version, status and text, while headers from both blocks are kept and joined with commas.
    for (std::string l :
         {"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "Set-Cookie: a=1\r\n", "\r\n", "HTTP/1.0 200 OK\r\n",
          "Location: /b\r\n", "Set-Cookie: b=2\r\n", "X-Long: one\r\n", "\ttwo\r\n", "\r\n"})
        EXPECT_EQ(feed(r, l), l.size());
    EXPECT_EQ(r.getStatus(), 200);
    EXPECT_EQ(r.getStatusTxt(), "OK");
    EXPECT_EQ(r.getVersion(), Http::HTTP_1_0);
    EXPECT_EQ(r.getHeader("set-cookie"), "a=1,b=2");
    EXPECT_EQ(r.getHeader("location"), "/a,/b");
    // The continuation loses its tab and line end and is joined to the value with a single space.
    EXPECT_EQ(r.getHeader("x-long"), "one two");
    EXPECT_EQ(r.getHeader("Set-Cookie"), "");  // names are stored in lower case
    EXPECT_TRUE(r.getHeaders().empty());
}

TEST(HttpResultTest, RefusesLinesItCannotPlace) {
    HttpResult first;
    try {
        // A new result has no earlier header that the continuation could extend.
        feed(first, " orphan\r\n");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "continuation line found without previos header name set!");
    }
    // The first lacks the space after its code, the second has an unknown version and the third is
    // neither header nor status line. Here the parser's false becomes an exception. Each line gets
    // a fresh result, so nothing carries over.
    for (std::string l : {"HTTP/2 204\r\n", "HTTP/3 200 OK\r\n", "garbage\r\n"}) {
        HttpResult r;
        try {
            feed(r, l);
            FAIL() << l;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to parse http header line!");
        }
    }
    HttpResult r;
    feed(r, "HTTP/1.1 200 Odd: reason\r\n");  // a colon makes it a header line
    // The line was never parsed as a status line, so the status keeps its initial 0.
    EXPECT_EQ(r.getStatus(), 0);
    EXPECT_EQ(r.getHeader("http/1.1 200 odd"), "reason");
    EXPECT_EQ(feed(r, "\n"), 1u);  // a bare line feed ends a block too
}

TEST(HttpResultTest, ParsesAndFindsLinks) {
    auto links = HttpResult::parseLinks(
        R"(<https://x/2>; rel="next"; title='T', <https://x/9>;rel=last, junk, <https://x/a,b>; rel=x)");
    // Checked before the lookups below, because operator[] would add a missing key and change the
    // size.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links["https://x/2"]["rel"], "next");
    EXPECT_EQ(links["https://x/2"]["title"], "T");
    EXPECT_EQ(links["https://x/9"]["rel"], "last");
    EXPECT_FALSE(links.count("https://x/a,b"));  // commas cut URLs apart

    HttpResult r;
    EXPECT_EQ(r.findLinkByParam("rel", "next"), "");
    r.addHeader("link", R"(<https://z/>; rel="next", <https://a/>; rel="next")");
    EXPECT_EQ(r.findLinkByParam("rel", "next"), "https://a/");  // URL order, not header order
    EXPECT_EQ(r.findLinkByParam("rel", "prev"), "");
}

TEST(HttpClientTest, ChecksCallbacksAndCaStateBeforeStarting) {
    HttpClient c;
    // Only one of the three required callbacks is set, so execute() without a result must throw.
    c.setHeaderCallback([](const std::string&, const std::string&) {});
    try {
        c.execute();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Not all required callbacks set. Required: headerCallback, completeCallback, errorCallback!");
    }
    static const unsigned char ca[] = "not used";
    c.setCaStore(ca, sizeof(ca), cURLpp::PEM);
    // reset() discards the CA bytes but the store type stays set. The next execute() finds a type
    // without data and throws, so the bytes are never parsed and port 1 is never contacted.
    c.reset();
    c.setUrl("https://127.0.0.1:1/");
    HttpResult r;
    try {
        c.execute(&r);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid state found caSore type known but no ca data available!");
    }
    // The method is stored without a range check, and getMethod() gives the same number back.
    c.setMethod(static_cast<Http::Method>(42));
    EXPECT_EQ(c.getMethod(), 42);
    try {
        // This client never had a complete callback, so calling complete() directly has nothing to
        // run and throws.
        c.complete();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No complete handler found!");
    }
}

}  // namespace
