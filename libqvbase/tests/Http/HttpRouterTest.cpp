/*
 * Exercises the router from the outside: routes go into the fixture's router, a request is sent
 * over a connection, and the reply's status, headers and body show what the lookup decided.
 * Connections from openRouter() pass both the preflight stage and the completed request to that
 * one router. Handlers made by tagged() echo their tag and the captured URI variables, so a body
 * tells which route won and with which values. Registrations within a test share one tree, so
 * adding a route can change the result of requests that hit its neighbours.
 */
#include "Http/HttpRouter.h"

#include "Http/HttpException.h"
#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using httptest::Reply;

// Answers with the tag and the URI variables: "tag|name=value;...".
HttpRouter::Handler tagged(const std::string& tag) {
    // The tag is captured by value because the router keeps the handler long after this call has
    // returned.
    return [tag](HttpRequest& r) {
        HttpResponse res(r);
        std::string text = tag + "|";
        for (auto& [k, v] : r.getUriVars()) text += k + "=" + v + ";";
        res.add(text);
        r.answer(res);
    };
}

class HttpRouterTest : public httptest::HttpExchangeTest {
protected:
    // Without a job callback nothing is handed to worker threads, so handlers may write to a
    // test's local strings without a lock.
    HttpRouterTest() : router(nullptr) {}

    int openRouter() {
        return open([this](HttpRequest& r) { return router.preflightRoute(r); },
                    [this](HttpRequest& r) { return router.completeRoute(r); });
    }

    // One request on a fresh connection; JSON errors show the router's message.
    Reply ask(const std::string& method, const std::string& target, const std::string& headers = "") {
        // A connection per request keeps the calls independent: a reply with "Connection: close",
        // as after a 405 or 411, can't disturb the next one.
        int fd = openRouter();
        // Extra headers must each end in CRLF, since the final CRLF here closes the header block.
        // The last argument marks a HEAD request, whose reply can announce a length without
        // sending a body.
        return exchange(
            fd,
            method + " " + target + " HTTP/1.1\r\nHost: h\r\nAccept: application/json\r\n" + headers + "\r\n",
            method == "HEAD");
    }

    HttpRouter router;
};

// Lookup walks segment by segment and prefers an exact child to a variable, and a variable to "*".
// It commits to each choice, so a failure further down is final.
TEST_F(HttpRouterTest, LookupTable) {
    router.get("/", false, tagged("root"));
    router.get("/a", false, tagged("a"));
    router.get("/a/", false, tagged("a-slash"));
    router.get("/a/b", false, tagged("ab"));
    // Reached only when the first segment has no exact child: "/q/c" gives v=q, while "/a/c" goes
    // down the literal "a" and ends in a 404.
    router.get("/{v:.*}/c", false, tagged("vc"));
    router.get("/x//y", false, tagged("empty-middle"));
    router.get("/item/{id:[0-9]+}", false, tagged("item"));
    router.get("/item/*", false, tagged("item-star"));
    router.get("/strict/{id:^[0-9]+$}", false, tagged("strict"));
    router.get("/files/*", false, tagged("files"));
    // Registered without an error but not reached by "/files/a/never": the "*" above it already
    // takes the request and ignores the segments that follow.
    router.get("/files/*/never", false, tagged("never"));
    // Unlike "*", which captures one segment, "**" captures the rest of the path, so "a/b%2Fc"
    // arrives as "a/b/c".
    router.get("/deep/**", false, tagged("deep"));
    router.get("/nest/{a:^[a-z]+$}/{b:^[0-9]+$}/leaf", false, tagged("nest"));
    // This and the next three malformed variables pass registration; the mistake surfaces as a 500
    // once a request has to match against them.
    router.get("/bad/{novar}", false, tagged("bad"));
    router.get("/noname/{:x}", false, tagged("bad"));
    router.get("/noregex/{v:}", false, tagged("bad"));
    router.get("/uncompiled/{v:(}", false, tagged("bad"));

    struct Case {
        const char* target;
        int status;
        const char* body;  // or the problem detail
    } cases[] = {
        {"/", 200, "root|"},
        {"/a", 200, "a|"},
        {"/a/", 200, "a-slash|"},
        {"/a/b", 200, "ab|"},
        {"/x//y", 200, "empty-middle|"},
        {"/q/c", 200, "vc|v=q;"},
        // The exact child a is taken; no way back to the variable.
        {"/a/c", 404, "The requested resource couldn't be found."},
        {"/nothing/else", 404, "The requested resource couldn't be found."},
        {"/item/12", 200, "item|id=12;"},
        {"/item/a1", 200, "item|id=a1;"},  // unanchored search
        {"/item/%31%32", 200, "item|id=12;"},
        {"/item/x", 400, "Invalid input: URI variable id"},  // the "*" beside it is not tried
        {"/strict/12", 200, "strict|id=12;"},
        {"/strict/a1", 400, "Invalid input: URI variable id"},
        {"/files/a%20b", 200, "files|*=a b;"},
        {"/files/a/b", 200, "files|*=a;"},
        {"/files/a/never", 200, "files|*=a;"},
        {"/deep/a/b%2Fc", 200, "deep|*=a/b/c;"},
        {"/nest/abc/42/leaf", 200, "nest|a=abc;b=42;"},
        {"/nest/abc/x/leaf", 400, "Invalid input: URI variable b"},
        {"/bad/x", 500, "URI variable defined without regex ({novar})!"},
        {"/noname/x", 500, "URI variable defined without name ({:x})!"},
        {"/noregex/x", 500, "URI variable defined without regex ({v:})!"},
        {"/uncompiled/x", 500,
         "An internal server error has occured. Please check the log file for more details."},
    };
    for (auto& c : cases) {
        Reply r = ask("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // Errors are compared by their JSON detail; the empty default turns a missing detail into
        // a failed expectation instead of an exception that would end the loop.
        if (r.status == 200)
            EXPECT_EQ(r.body, c.body) << c.target;
        else
            EXPECT_EQ(json::parse(r.body).value("detail", ""), c.body) << c.target;
    }
}

// A segment spelled like a registered variable key matched it exactly and
// reached the handler with the variable unset, past its pattern.
TEST_F(HttpRouterTest, VariableKeyInRequestPathDoesNotSkipThePattern) {
    router.get("/item/{id:^[0-9]+$}", false, tagged("item"));
    router.get("/w/*", false, tagged("w"));
    // The segment is treated as a plain value for id, and its leading brace fails ^[0-9]+$.
    EXPECT_EQ(ask("GET", "/item/{id:^[0-9]+$}").status, 400);
    Reply star = ask("GET", "/w/*");
    EXPECT_EQ(star.body, "w|*=*;");
}

TEST_F(HttpRouterTest, OnlyTheFirstVariableOfALevelIsTried) {
    // Registered first, yet not the one tried: once {a:^a$} joins the level, "/two/b" is checked
    // against ^a$ and refused. The second registration is accepted with just a log message.
    router.get("/two/{b:^b$}", false, tagged("b"));
    router.get("/two/{a:^a$}", false, tagged("a"));
    EXPECT_TRUE(log.has("Path segment '{a:^a$}' differs from existing segment '{b:^b$}' (/two/{a:^a$})"));
    EXPECT_EQ(ask("GET", "/two/a").body, "a|a=a;");
    Reply b = ask("GET", "/two/b");
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(json::parse(b.body)["detail"], "Invalid input: URI variable a");
}

TEST_F(HttpRouterTest, RegistrationErrors) {
    // Gives the text of the exception that registration throws, or an empty text if it throws
    // nothing.
    auto error = [&](const std::string& path) {
        return qvtest::errorText([&] { router.get(path, false, tagged("x")); });
    };
    EXPECT_EQ(error("a/b"), "path 'a/b' doesn't start with a slash");
    EXPECT_EQ(error(""), "path '' doesn't start with a slash");
    EXPECT_EQ(error("/a{"), "");  // braces inside a literal segment are plain text
    EXPECT_EQ(error("/v/{"), "syntax error in URI variable near: { (full path: /v/{)");
    // Braces are counted: the one closing {2} brings the depth from 2 back to 1, so the variable
    // itself is still open when the path ends.
    EXPECT_EQ(error("/v/{a:[0-9]{2}"),
              "syntax error in URI variable near: {a:[0-9]{2} (full path: /v/{a:[0-9]{2})");
    // After a variable's closing brace only a slash or the end of the path may follow; the message
    // quotes everything from the opening brace on.
    EXPECT_EQ(error("/v/{a:b}x/c"), "syntax error in URI variable near: {a:b}x/c (full path: /v/{a:b}x/c)");
    EXPECT_THROW(router.get("/v/{a:b", false, tagged("x")), Router::internalException);
    // A pattern may hold slashes, balanced and escaped braces.
    EXPECT_EQ(error("/ok/{a:^[0-9]{2}/?\\}$}/end"), "");
    // The path is split before it is decoded, so %2F stays inside the segment. The value "12/}"
    // then fits the pattern: two digits, the optional slash, the escaped brace.
    EXPECT_EQ(ask("GET", "/ok/12%2F%7D/end").body, "x|a=12/};");
}

TEST_F(HttpRouterTest, MethodsAllowAndLength) {
    router.get("/gd", false, tagged("get"));
    router.del("/gd", false, tagged("del"));
    router.post("/p", false, tagged("post"));
    router.addPath(Http::PUT, "/put", false, tagged("put"));

    // The explicit zero length rules out a 411, leaving the method as the only reason to refuse.
    Reply put = ask("PUT", "/gd", "Content-Length: 0\r\n");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.header("Allow"), "GET, DELETE");
    EXPECT_EQ(put.header("Connection"), "close");

    // HEAD is served by the GET handler, though Allow doesn't list it.
    Reply head = ask("HEAD", "/gd");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "4");  // "get|" measured, not sent

    Reply headPost = ask("HEAD", "/p");
    EXPECT_EQ(headPost.status, 405);
    EXPECT_EQ(headPost.header("Allow"), "POST");

    // POST and PUT need a declared body length, even if it is zero; without one the handler isn't
    // run.
    Reply noLength = ask("POST", "/p");
    EXPECT_EQ(noLength.status, 411);
    EXPECT_EQ(noLength.header("Connection"), "close");
    EXPECT_EQ(ask("PUT", "/put").status, 411);
    EXPECT_EQ(ask("POST", "/p", "Content-Length: 0\r\n").body, "post|");
    EXPECT_EQ(ask("GET", "/gd").body, "get|");  // no length needed

    // A node on the way to a route answers nothing: not found, not a 405
    // with an empty Allow.
    router.get("/inner/leaf", false, tagged("leaf"));
    // The node "inner" exists only because the leaf's registration created it.
    Reply inner = ask("GET", "/inner");
    EXPECT_EQ(inner.status, 404);
    EXPECT_FALSE(inner.has("Allow"));
}

TEST_F(HttpRouterTest, RepeatedRegistrationKeepsTheFirstFlagsAndHeaderHandler) {
    std::string seen;
    router.get("/r", false, tagged("first"), [&](HttpRequest&) { seen += "header1;"; });
    router.get("/r", true, tagged("second"), [&](HttpRequest&) { seen += "header2;"; });
    // The JSON form joins the same record.
    router.addPath(Http::GET, "/r", true, HttpRouter::JsonHandler([](HttpRequest&, json&) {}));
    // The later plain handler replaces the first one, while the header handler stays. The JSON
    // registration doesn't displace the plain handler.
    Reply r = ask("GET", "/r");
    EXPECT_EQ(r.body, "second|");  // not queued: this router has no job queue anyway
    EXPECT_EQ(seen, "header1;");
}

TEST_F(HttpRouterTest, CorsPreflightAndMark) {
    router.get("/c/{id:^[0-9]+$}", false, tagged("get"));
    router.post("/c/{id:^[0-9]+$}", false, tagged("post"));
    router.corsAllowed("/c/{id:^[0-9]+$}", {"https://a.example", "https://ok.example"});
    router.corsAllowHeaders("Content-Type, X-Token");
    router.corsAllowCredentials(true);

    // The methods offered come from the routes registered for this path, and the reply names just
    // the matching origin, not the whole list.
    Reply pre = ask("OPTIONS", "/c/1", "Origin: https://ok.example\r\n");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(pre.header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, X-Token");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://ok.example");
    // Nothing after the header block: a 204 has no body.
    EXPECT_FALSE(pre.has("Content-Length"));
    EXPECT_FALSE(pre.has("Transfer-Encoding"));

    // Origins are compared exactly: a difference in case, a trailing slash or an unlisted host
    // leaves an ordinary OPTIONS request, for which no route exists.
    for (const char* origin : {"https://OK.example", "https://ok.example/", "https://b.example"}) {
        Reply r = ask("OPTIONS", "/c/1", std::string("Origin: ") + origin + "\r\n");
        EXPECT_EQ(r.status, 405) << origin;
        EXPECT_EQ(r.header("Allow"), "GET, POST") << origin;
        EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << origin;
    }
    Reply marked = ask("GET", "/c/7", "Origin: https://a.example\r\n");
    EXPECT_EQ(marked.body, "get|id=7;");
    EXPECT_EQ(marked.header("Access-Control-Allow-Origin"), "https://a.example");
    // The reply depends on the Origin header, so caches must keep the variants apart. Vary may
    // name other headers too, hence the search.
    EXPECT_EQ(marked.header("Vary").find("Origin") != std::string::npos, true);
    // The CORS tree's variables check their values too.
    EXPECT_EQ(ask("GET", "/c/x", "Origin: https://a.example\r\n").status, 400);
}

TEST_F(HttpRouterTest, RewriteThenRedirect) {
    auto rewrite = [&](std::string from, std::string to) { router.rewrite(from, to); };
    auto redirect = [&](std::string from, std::string to, bool temp) { router.redirect(from, to, temp); };
    router.get("/new", false, tagged("new"));
    router.get("/final", false, tagged("final"));
    rewrite("/old", "/new");
    rewrite("/old", "/final");  // the first registration wins
    rewrite("/new", "/final");  // not applied to a rewritten path
    redirect("/moved", "https://example.com/here", false);
    redirect("/moved", "https://example.com/ignored", true);
    redirect("/gone", "/new", true);
    // Rewriting comes before redirecting: "/via" becomes "/gone", whose temporary redirect then
    // answers with "/new".
    rewrite("/via", "/gone");

    EXPECT_EQ(ask("GET", "/old").body, "new|");
    Reply perm = ask("GET", "/moved");
    EXPECT_EQ(perm.status, 301);
    EXPECT_EQ(perm.header("Location"), "https://example.com/here");
    EXPECT_EQ(perm.header("Refresh"), "0; url=https://example.com/here");
    Reply temp = ask("GET", "/via");
    EXPECT_EQ(temp.status, 302);
    EXPECT_EQ(temp.header("Location"), "/new");
    EXPECT_EQ(temp.header("Refresh"), "0; url=/new");
}

TEST_F(HttpRouterTest, NonSslRedirect) {
    router.get("/error:no-SSL-request", false,
               [](HttpRequest& r) { HttpRouter::handleNonSslRedirect(r, ""); });
    router.get("/given", false,
               [](HttpRequest& r) { HttpRouter::handleNonSslRedirect(r, "https://panel.example/"); });
    // Without a fixed target the location is built from the Host header: port 443 is dropped as
    // the HTTPS default, 8443 is kept, and IPv6 brackets survive. The target of "/given" takes
    // precedence over Host.
    struct Case {
        const char* target;
        const char* host;
        const char* location;
    } cases[] = {
        {"/error:no-SSL-request", "[::1]:8443", "https://[::1]:8443/"},
        {"/error:no-SSL-request", "example.com:443", "https://example.com/"},
        {"/error:no-SSL-request", "example.com:8443", "https://example.com:8443/"},
        {"/given", "example.com:8443", "https://panel.example/"},
    };
    for (auto& c : cases) {
        // Opened by hand because ask() sends a fixed Host header.
        int fd = openRouter();
        Reply r = exchange(fd, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                   "\r\nAccept: application/json\r\n\r\n");
        EXPECT_EQ(r.status, 400) << c.host;
        EXPECT_EQ(r.header("Location"), c.location) << c.host;
        // Browsers don't follow Location on a 400, so Refresh is what moves them on.
        EXPECT_EQ(r.header("Refresh"), std::string("0; url=") + c.location) << c.host;
        EXPECT_EQ(json::parse(r.body)["detail"],
                  "You're speaking plain HTTP to a TLS/SSL-enabled server port. Please use HTTPS.");
    }
}

TEST_F(HttpRouterTest, PathWithoutLeadingSlashIsNotFound) {
    router.get("/", false, tagged("root"));
    std::string outcome;
    // Replaces the usual completion callback to change the URI before routing and to catch the
    // exception that route() throws.
    int fd = open(nullptr, [&](HttpRequest& r) {
        r.setUri("");
        try {
            router.route(r);
            outcome = "routed";
        } catch (const Http::exception& e) {
            outcome = std::to_string(e.status());
        }
        // route() threw before any handler could answer, so the callback answers and finishes the
        // request itself; otherwise the exchange would get no reply.
        r.answer(HttpResponse(r));
        HttpConnection::of(r).finish(r);
        return Http::RouterStatus::PROCEED;
    });
    exchange(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(outcome, "404");
}

}  // namespace
