/*
 * Runs HttpClient, and once its base cURLpp, against a local HTTPS server that each test starts
 * for itself. Synchronous calls fill an HttpResult before they return. Asynchronous ones need a
 * BoundLoop created before the request and make progress only while runUntil() turns that loop, so
 * those tests wait on flags or counters set by the callbacks. The callbacks capture these locals
 * by reference, so the locals must stay alive while a callback can still run.
 */
#include "Util/HttpClient.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "CurlPeers.h"

namespace {

using curltest::HttpsServer;
using nlohmann::json;

class HttpClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM("openssl");
        QV_REQUIRE_PROGRAM("python3");
        server = std::make_unique<HttpsServer>(dir);
        caPem = server->cert.pem();
    }
    // A client that trusts the server's certificate from memory.
    std::unique_ptr<HttpClient> client(const std::string& path, Http::Method method = Http::GET) {
        auto c = std::make_unique<HttpClient>();
        // The store is handed over as pointer and length. caPem is a fixture member, so its bytes
        // outlive the clients that a test creates.
        c->setCaStore(reinterpret_cast<const unsigned char*>(caPem.data()), caPem.size(), cURLpp::PEM);
        c->setUrl(server->url(path), method);
        return c;
    }
    json echo(HttpClient& c) {
        HttpResult r;
        c.execute(&r);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function must return one. A body that is not JSON makes parse() throw, which also fails
        // the test.
        EXPECT_EQ(r.getStatus(), 200);
        return json::parse(r.getBody());
    }

    // Destruction runs in reverse order, so the server is gone before the directory it was given.
    qvtest::TempDir dir;
    std::unique_ptr<HttpsServer> server;
    std::string caPem;
};

TEST_F(HttpClientPeerTest, SendsEachMethodWithItsBody) {
    struct Case {
        Http::Method method;
        std::string name;
        bool body;
    } cases[] = {{Http::GET, "GET", false},
                 {Http::POST, "POST", true},
                 {Http::PUT, "PUT", true},
                 {Http::PATCH, "PATCH", true},
                 {Http::DELETE, "DELETE", false}};
    for (const auto& c : cases) {
        auto http = client("/echo", c.method);
        // The explicit length 4 keeps the NUL inside the body. It comes back whole only if the
        // length, not a terminator, decides how much is sent. The method name makes each body
        // different.
        std::string body = std::string("a\0b=", 4) + c.name;
        if (c.body) {
            http->setContentType("text/plain");
            http->setData(body, true);
        }
        json doc = echo(*http);
        EXPECT_EQ(doc["method"], c.name);
        EXPECT_EQ(doc["headers"]["user-agent"], "libqvbase-curl-client/0.9.1");
        if (c.body) {
            EXPECT_EQ(doc["body"], body) << c.name;
            EXPECT_EQ(doc["headers"]["content-type"], "text/plain");
        }
    }
    // These two are kept apart from the table because there is no JSON body for echo() to parse.
    for (auto method : {Http::HEAD, Http::OPTIONS}) {
        auto http = client("/status/200", method);
        HttpResult r;
        http->execute(&r);
        EXPECT_EQ(r.getStatus(), 200);
        EXPECT_EQ(r.getBody(), "");  // no body is read
    }
}

TEST_F(HttpClientPeerTest, BodyNotCopiedIsReadAtTransferTime) {
    auto http = client("/echo", Http::POST);
    std::string body = "first";
    http->setData(body, false);
    body = "later";  // same length, same buffer
    // Receiving the second word proves that only a reference to the buffer was kept. With false,
    // the caller must therefore keep the data alive and in place until the transfer is over.
    EXPECT_EQ(echo(*http)["body"], "later");
}

TEST_F(HttpClientPeerTest, FollowsTenRedirectsAndFailsTheEleventh) {
    auto ten = client("/redirect/10");
    HttpResult r;
    ten->execute(&r);
    EXPECT_EQ(r.getStatus(), 200);
    EXPECT_EQ(r.getBody(), "done");
    // A header repeated over several responses is joined with commas in order of arrival. Each of
    // the first two entries is 12 characters with its comma, hence 24.
    EXPECT_EQ(r.getHeader("location").substr(0, 24), "/redirect/9,/redirect/8,");
    auto eleven = client("/redirect/11");
    HttpResult r2;
    try {
        eleven->execute(&r2);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The limit is ten, so the eleventh redirect ends the transfer with an exception instead
        // of returning the last 3xx response.
        EXPECT_STREQ(e.what(), "Curl easy perform failed: Number of redirects hit maximum amount");
    }
}

TEST_F(HttpClientPeerTest, CookiesTravelAcrossRedirectsAndFromTheStore) {
    auto http = client("/setcookie");
    // This form ties the cookie to a host and path, so the host has to match the server's address.
    // The two-argument form below takes just a name and a value.
    http->setCookie("127.0.0.1", "fromfile", "42", 0, false, "/", false);
    http->setCookie("plain", "1");
    http->setCookie("other", "2");
    json doc = echo(*http);
    EXPECT_EQ(doc["path"], "/echo");
    std::string cookies = doc["headers"]["cookie"];
    // The test never sets sess itself: it comes from the /setcookie response and has to be kept
    // for the redirected request. The cookies are searched for one by one because their overall
    // order is not fixed here.
    EXPECT_NE(cookies.find("sess=abc"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("fromfile=42"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("plain=1; other=2"), std::string::npos) << cookies;
    // The redirected request names the page it came from without being told to.
    EXPECT_NE(doc["headers"]["referer"].get<std::string>().find("/setcookie"), std::string::npos);

    HttpResult two;
    client("/twocookies")->execute(&two);
    EXPECT_EQ(two.getHeader("set-cookie"), "a=1,b=2");
}

TEST_F(HttpClientPeerTest, SendsAuthAndHeadersAndReadsLinks) {
    auto http = client("/echo");
    http->setAuth("user", "pw");
    http->addHeader("X-Test", "yes");
    json doc = echo(*http);
    // The part after Basic is the Base64 form of user:pw.
    EXPECT_EQ(doc["headers"]["authorization"], "Basic dXNlcjpwdw==");
    EXPECT_EQ(doc["headers"]["x-test"], "yes");

    HttpResult links;
    client("/links")->execute(&links);
    EXPECT_EQ(links.findLinkByParam("rel", "next"), "/page/2");
    EXPECT_EQ(links.findLinkByParam("rel", "last"), "/page/9");
}

TEST_F(HttpClientPeerTest, TrustsOnlyTheConfiguredAuthority) {
    std::string der = server->cert.der();
    // Built by hand because client() always installs the PEM form.
    HttpClient derClient;
    derClient.setCaStore(reinterpret_cast<const unsigned char*>(der.data()), der.size(), cURLpp::DER);
    derClient.setUrl(server->url("/status/204"));
    HttpResult r;
    derClient.execute(&r);
    EXPECT_EQ(r.getStatus(), 204);

    HttpClient fileClient;
    fileClient.setCaStore(server->cert.certPem);
    fileClient.setUrl(server->url("/status/204"));
    HttpResult r2;
    fileClient.execute(&r2);
    EXPECT_EQ(r2.getStatus(), 204);

    // No CA of ours: the system store does not know the server.
    HttpClient none;
    none.setUrl(server->url("/status/204"));
    HttpResult r3;
    EXPECT_THROW(none.execute(&r3), std::runtime_error);

    // Another authority, and a DER store with trailing garbage.
    std::string other = curltest::makeCert(dir, "other").pem();
    HttpClient wrong;
    wrong.setCaStore(reinterpret_cast<const unsigned char*>(other.data()), other.size(), cURLpp::PEM);
    wrong.setUrl(server->url("/status/204"));
    HttpResult r4;
    EXPECT_THROW(wrong.execute(&r4), std::runtime_error);

    // A valid certificate followed by four extra bytes. setCaStore() accepts it, since it stands
    // outside the try block; the error appears only during the transfer, when a callback refuses
    // the store and libcurl reports an abort.
    std::string garbage = der + "junk";
    HttpClient broken;
    broken.setCaStore(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), cURLpp::DER);
    broken.setUrl(server->url("/status/204"));
    HttpResult r5;
    try {
        broken.execute(&r5);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Curl easy perform failed: Operation was aborted by an application callback");
    }
}

TEST_F(HttpClientPeerTest, HeaderLineWithoutResultOrCallbackIsAnError) {
    cURLpp raw;
    raw.setCaStore(server->cert.certPem);
    raw.setOpt(CURLOPT_URL, server->url("/status/200"));
    // The typed null selects the overload that takes a result pointer. With no header callback set
    // either, the first header line has nowhere to go.
    cURLresult* none = nullptr;
    try {
        raw.execute(none);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Please specify a result pointer on execution or a header callback!");
    }
}

TEST_F(HttpClientPeerTest, SelfParsingCallbacksSeeStatusAndHeaders) {
    curltest::BoundLoop bound;
    auto http = client("/status/404");
    std::vector<std::string> seen;
    bool done = false, failed = false;
    // Both callbacks append to the same vector, so the order of arrival is recorded and the status
    // line can be required to come first.
    http->setHeaderCallback([&](const std::string& n, const std::string& v) { seen.push_back(n + "=" + v); });
    http->setVersionStatusCallback([&](Http::Version v, int status, const std::string& text) {
        seen.push_back(std::to_string(v) + " " + std::to_string(status) + " " + text);
    });
    http->setCompleteCallback([&] { done = true; });
    http->setErrorCallback([&](CURLcode, const char*) { failed = true; });
    http->execute();
    // Waiting for either flag ends the wait at once if the transfer fails, rather than running
    // into the time limit.
    ASSERT_TRUE(curltest::runUntil(bound.loop, [&] { return done || failed; }));
    EXPECT_TRUE(done);  // an HTTP error status is not a transfer failure
    ASSERT_FALSE(seen.empty());
    // The leading 2 is the numeric value of the Http::Version enumerator.
    EXPECT_EQ(seen[0], "2 404 Not Found");
    // Names reach this callback in the server's spelling, whereas HttpResult stores them in lower
    // case. The length 11 is that of the text "status body".
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Content-Length=11"), seen.end());
}

TEST_F(HttpClientPeerTest, AsynchronousRequestsEndWithOneCallbackEach) {
    curltest::BoundLoop bound;
    auto ok = client("/status/404");
    auto refused = std::make_unique<HttpClient>();
    // Nothing is expected to listen on port 1, so the connection fails before TLS starts and no CA
    // store is needed.
    refused->setUrl("https://127.0.0.1:1/");
    int results = 0, errors = 0, status = 0;
    std::string errorText;
    ok->execute(
        [&](const HttpResult& r) {
            ++results;
            status = r.getStatus();
        },
        [&](CURLcode, const char*) { ++errors; });
    refused->execute([&](const HttpResult&) { ++results; },
                     [&](CURLcode, const char* text) {
                         ++errors;
                         errorText = text;
                     });
    // The sum reaches 2 after any two callbacks; the separate checks below make sure that it was
    // one of each kind.
    ASSERT_TRUE(curltest::runUntil(bound.loop, [&] { return results + errors == 2; }));
    EXPECT_EQ(results, 1);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(errors, 1);
    EXPECT_NE(errorText.find("127.0.0.1"), std::string::npos) << errorText;
}

TEST_F(HttpClientPeerTest, ClientIsReusedAcrossAsynchronousAndSynchronousRequests) {
    curltest::BoundLoop bound;
    auto http = client("/status/201");
    // Zero means still pending, and the error callback stores -1, so the wait ends on success and
    // on failure alike.
    int status = 0;
    http->execute([&](const HttpResult& r) { status = r.getStatus(); },
                  [&](CURLcode, const char*) { status = -1; });
    ASSERT_TRUE(curltest::runUntil(bound.loop, [&] { return status != 0; }));
    EXPECT_EQ(status, 201);
    HttpResult same;
    http->execute(&same);  // without reset: the finished request's result is not fed
    EXPECT_EQ(same.getStatus(), 201);
    EXPECT_EQ(same.getBody(), "status body");
    http->reset();
    // reset() drops the CA data and the request settings, so the store and the URL must be given
    // again before the next execute().
    http->setCaStore(reinterpret_cast<const unsigned char*>(caPem.data()), caPem.size(), cURLpp::PEM);
    http->setUrl(server->url("/status/202"));
    HttpResult after;
    http->execute(&after);
    EXPECT_EQ(after.getStatus(), 202);
}

TEST_F(HttpClientPeerTest, AbandonedTransferRunsNoCallback) {
    curltest::BoundLoop bound;
    auto stalled = client("/stall");
    int stalledCalls = 0;
    stalled->execute([&](const HttpResult&) { ++stalledCalls; },
                     [&](CURLcode, const char*) { ++stalledCalls; });
    auto other = client("/status/200");
    int otherCalls = 0;
    other->execute([&](const HttpResult&) { ++otherCalls; }, [&](CURLcode, const char*) { ++otherCalls; });
    // Once this request has finished, the loop has been turning while the stalled one was still
    // pending.
    ASSERT_TRUE(curltest::runUntil(bound.loop, [&] { return otherCalls == 1; }));
    // This is the unique_ptr's reset(): it destroys the client in mid-transfer, unlike
    // HttpClient::reset(), which keeps the object.
    stalled.reset();
    auto third = client("/status/200");
    int thirdCalls = 0;
    // One more full request turns the loop again, giving a late callback of the destroyed client
    // the chance to show up.
    third->execute([&](const HttpResult&) { ++thirdCalls; }, [&](CURLcode, const char*) { ++thirdCalls; });
    ASSERT_TRUE(curltest::runUntil(bound.loop, [&] { return thirdCalls == 1; }));
    EXPECT_EQ(stalledCalls, 0);
}

// The multi handle is driven by readiness and libcurl's timer only: stalled
// transfers cost (almost) nothing while they wait.
TEST_F(HttpClientPeerTest, StalledTransfersUseAlmostNoCpu) {
    curltest::BoundLoop bound;
    std::vector<std::unique_ptr<HttpClient>> clients;
    int calls = 0;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(client("/stall"));
        clients.back()->execute([&](const HttpResult&) { ++calls; }, [&](CURLcode, const char*) { ++calls; });
    }
    // Let every request reach the server, then measure one quiet second.
    auto stalled = [&] {
        // The probe is synchronous and asks the server how many requests it is holding.
        auto probe = client("/stalled");
        HttpResult r;
        probe->execute(&r);
        return std::stoi(r.getBody());
    };
    // At most 200 rounds of 0.1 s, about 20 seconds. The loop must run between probes because the
    // pending requests only advance while it turns.
    for (int round = 0; round < 200 && stalled() < 50; ++round) {
        bool tick = false;
        auto* timer = bound.loop.watchTimerOneShot(0.1, [&](int) { tick = true; });
        curltest::runUntil(bound.loop, [&] { return tick; });
        // The one-shot timer serves as a delay, and the test deletes it after it has fired.
        delete timer;
    }
    // With fewer than 50 waiting transfers the measurement below would prove less than it claims.
    ASSERT_EQ(stalled(), 50);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    bool quiet = false;
    auto* measure = bound.loop.watchTimerOneShot(1.0, [&](int) { quiet = true; });
    curltest::runUntil(bound.loop, [&] { return quiet; });
    delete measure;
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time in microseconds: 0.03 s plus 0.02 s gives 50000.
    auto usec = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(usec(after) - usec(before), 100000L);  // under 10% of one core
    // A transfer that ended early, even with an error, would also be cheap, so none may have
    // called back.
    EXPECT_EQ(calls, 0);
}

}  // namespace
