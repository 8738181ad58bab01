/*
 * Feeds literal request bytes through a live connection and checks what the request object makes
 * of them. Most tests hand probe a request and a lambda; probe installs the lambda in the handler,
 * sends the bytes and waits for the answer, so the expectations run while the request is alive.
 * The weight parser is static and tested without a connection, and the abort test sets its own
 * handler because it expects no answer.
 */
#include "Http/HttpRequest.h"

#include "Http/HttpException.h"
#include "HttpTestSupport.h"
#include "Util/I18n.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace httptest;

namespace {

TEST(HttpRequestSplitWeightTest, SortsByWeightKeepingHeaderOrder) {
    // Weights become tenths, cut rather than rounded: 0.8 and 0.85 both give 8, so a stays before
    // c. A weight above zero never drops to 0, hence 0.001 gives 1. No q counts as 10, and g with
    // 1.5 is left out.
    auto got = HttpRequest::splitWeight("a;q=0.8, b, c;q=0.85, d;q=1, e ;q=0.0, f; Q=0.001, g;q=1.5, h;x=1");
    std::vector<std::pair<uint8_t, std::string>> want = {{10, "b"}, {10, "d"}, {10, "h"}, {8, "a"},
                                                         {8, "c"},  {1, "f"},  {0, "e"}};
    EXPECT_EQ(got, want);
}

// Runs probe inside the handler of one request and answers it.
class HttpRequestTest : public ServerTest {
protected:
    void probe(const std::string& request, const std::function<void(HttpRequest&)>& fn) {
        // Without this flag, a request answered without reaching fn would pass with none of its
        // expectations run.
        bool ran = false;
        handler = [&](HttpRequest& r) {
            ran = true;
            fn(r);
            if (!r.isDone()) r.answer(HttpResponse(r));
        };
        auto c = connect();
        c->send(request);
        ASSERT_EQ(answers(*c, 1).size(), 1u);
        ASSERT_TRUE(ran);
    }
};

TEST_F(HttpRequestTest, CookiesAreDecodedThenTrimmed) {
    probe("GET / HTTP/1.1\r\nHost: a\r\nCookie: a=1; junk; %20b%20=%20x%0A; a=2\r\n\r\n", [](HttpRequest& r) {
        // The later of two equal names wins.
        EXPECT_EQ(r.getCookie("a"), "2");
        // "%20b%20" decodes to " b " and "%20x%0A" to " x" plus a line feed; trimming before
        // decoding would leave those blanks in.
        EXPECT_EQ(r.getCookie("b"), "x");
        EXPECT_EQ(r.getCookie("junk"), "");
        // Compares addresses: an absent cookie yields a reference to the shared empty string, not
        // to a temporary.
        EXPECT_EQ(&r.getCookie("none"), &StringUtil::emptyString);
    });
}

TEST_F(HttpRequestTest, ParametersPreferTheFormAndPatternsGuardThem) {
    probe(
        "POST /?n=q&m=7 HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\nn=f",
        [](HttpRequest& r) {
            // n is in both the query and the form and the form wins; m is only in the query, which
            // is the fallback.
            EXPECT_EQ(r["n"], "f");
            EXPECT_EQ(r["m"], "7");
            EXPECT_TRUE(r.hasParam("m"));
            EXPECT_FALSE(r.hasParam("x"));
            EXPECT_EQ(r.getParam("m", "^[0-9]+$"), "7");
            // An empty pattern lets an absent parameter through, while the digits pattern below
            // turns it into a 400.
            EXPECT_EQ(r.getParam("x", ""), "");
            try {
                r.getParam("x", "^[0-9]+$");
                ADD_FAILURE();
            } catch (const Http::exception& e) {
                EXPECT_EQ(e.status(), Http::BAD_REQUEST);
                EXPECT_STREQ(e.what(), "Invalid value for 'x'");
            }
        });
}

TEST_F(HttpRequestTest, ServerUrlAndContentType) {
    probe("GET / HTTP/1.1\r\nHost: h:80\r\nContent-Type: Application/JSON; charset=utf-8\r\n\r\n",
          [](HttpRequest& r) {
              EXPECT_EQ(r.getServerUrl("http"), "http://h");
              EXPECT_EQ(r.getServerUrl("ws"), "ws://h");
              EXPECT_TRUE(r.contentTypeIs("application/json"));
              // The header value is lowercased but the argument is not, so callers must pass lower
              // case.
              EXPECT_FALSE(r.contentTypeIs("Application/JSON"));
          });
    probe("GET / HTTP/1.1\r\nHost: h:8080\r\nContent-Type: application/json ;x\r\n\r\n", [](HttpRequest& r) {
        EXPECT_EQ(r.getServerUrl("http"), "http://h:8080");
        EXPECT_FALSE(r.contentTypeIs("application/json"));
        HttpConnection::setProxyUrl("https://proxy.example/base");
        // The proxy URL replaces the http form, path included; the ws form is still built from
        // Host.
        EXPECT_EQ(r.getServerUrl("http"), "https://proxy.example/base");
        EXPECT_EQ(r.getServerUrl("ws"), "ws://h:8080");
    });
}

TEST_F(HttpRequestTest, BasicCredentialsAndTheirCheck) {
    // "user:pa:ss" and "only:" in Base64.
    probe("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: basic dXNlcjpwYTpzcw==\r\n\r\n", [](HttpRequest& r) {
        EXPECT_NO_THROW(r.checkBasicAuth("x"));
        // The split is at the first colon, so the password keeps its own.
        EXPECT_EQ(r.getBasicCredentials(), (std::pair<std::string, std::string>{"user", "pa:ss"}));
    });
    probe("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic b25seTo=\r\n\r\n", [](HttpRequest& r) {
        EXPECT_EQ(r.getBasicCredentials(), (std::pair<std::string, std::string>{"only", ""}));
    });
    probe("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n\r\n", [](HttpRequest& r) {
        EXPECT_THROW(r.getBasicCredentials(), std::runtime_error);
        try {
            r.checkBasicAuth("Zone");
            ADD_FAILURE();
        } catch (const Http::exception& e) {
            EXPECT_EQ(e.status(), Http::UNAUTHORIZED);
            EXPECT_EQ(e.addHeaders().at("WWW-Authenticate"), "Basic realm=\"Zone\"");
        }
    });
}

TEST_F(HttpRequestTest, LanguageFromAcceptLanguage) {
    probe("GET / HTTP/1.1\r\nHost: a\r\nAccept-Language: *\r\n\r\n",
          [](HttpRequest& r) { EXPECT_EQ(r.getLanguage(), "en"); });
    I18n::addLanguage("zz");
    // xx has the higher weight but is not a known language, so the choice falls to zz-AT, matched
    // by its part before the hyphen.
    probe("GET / HTTP/1.1\r\nHost: a\r\nAccept-Language: xx-YY, zz-AT;q=0.5\r\n\r\n",
          [](HttpRequest& r) { EXPECT_EQ(r.getLanguage(), "zz"); });
}

TEST_F(HttpRequestTest, AnswerAfterAbortSendsNothing) {
    int result = -1;
    handler = [&](HttpRequest& r) {
        r.abort();
        result = r.answer(HttpResponse(r));
    };
    auto c = connect();
    // Both requests go out in one write; the empty input below shows that the second one is not
    // answered either.
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return result != -1; }));
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(closes(*c, 0.2));
    EXPECT_EQ(c->in, "");
}

}  // namespace
