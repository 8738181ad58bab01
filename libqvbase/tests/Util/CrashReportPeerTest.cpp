/*
 * Drives CrashReport against a real HTTPS server running as a child process. The fixture starts
 * the server, points CrashReport at it and switches reports on through a marker file. A test then
 * submits reports, runs the event loop in settle() until enough outcomes are logged, and fetches
 * what arrived with posts(). CrashReport's settings are static, so a test that needs another URL
 * or description calls init() again, and TearDown() clears them.
 */
#include "Util/CrashReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CurlPeers.h"
#include "Util/HttpClient.h"
#include "Util/LogChannel.h"
#include "Util/Versions.h"

namespace {

using nlohmann::json;

// Constructing one is enough to receive messages, as no test registers it; it has to exist before
// the submissions whose outcomes are counted.
class Capture : public LogChannel {
public:
    Capture() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t, const char*, unsigned, const std::string& msg) override { lines.push_back(msg); }
    int count(const std::string& prefix) const {
        int n = 0;
        // rfind() from position 0 matches only at the start of a line, so "Failed to submit crash
        // report got 500" also counts for the shorter prefix used in settle().
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> lines;
};

class CrashReportPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM("openssl");
        QV_REQUIRE_PROGRAM("python3");
        server = std::make_unique<curltest::HttpsServer>(dir);
        // The reporter's client has no CA setting of its own; certificate
        // checks are covered by the HTTP client's tests.
        cURLpp::_dfltSslVerifyPeer = false;
        cURLpp::_dfltSslVerifyHost = false;
        marker = dir.file("crash-reports.enabled");
        // init() comes first because setEnabled() creates the marker at the path passed here.
        CrashReport::init(server->url("/report"), json{{"program", "test"}}, marker);
        CrashReport::setEnabled(true);
    }
    void TearDown() override {
        cURLpp::_dfltSslVerifyPeer = true;
        cURLpp::_dfltSslVerifyHost = true;
        // The marker path lies in this test's directory, so it must not stay set for later tests
        // in the same process.
        CrashReport::init("", nullptr, "");
    }
    // What the server received so far.
    json posts() {
        HttpClient c;
        // The server's certificate is self-signed, so it serves as its own CA.
        c.setCaStore(server->cert.certPem);
        c.setUrl(server->url("/posts"));
        HttpResult r;
        c.execute(&r);
        return json::parse(r.getBody());
    }
    // Success, an HTTP failure and a curl error each count as one outcome, so a failed transfer
    // ends the wait too. Returns false if time runs out first.
    bool settle(Capture& log, int outcomes) {
        return curltest::runUntil(bound.loop, [&] {
            return log.count("Crash report successfully submitted.") +
                       log.count("Failed to submit crash report") +
                       log.count("Curl error while submitting crash report") >=
                   outcomes;
        });
    }

    // Members are destroyed in reverse order: the server stops before the loop goes, and the
    // directory with its certificate files outlives both.
    qvtest::TempDir dir;
    curltest::BoundLoop bound;
    std::unique_ptr<curltest::HttpsServer> server;
    std::string marker;
};

TEST_F(CrashReportPeerTest, SendsQueuedReportsOnceEachInOrder) {
    Capture log;
    // The report's own "additional" must give way to the description passed to init(). For i = 0
    // the body is {"additional":{"program":"test"},"n":0}, as json sorts its keys.
    for (int i = 0; i < 3; ++i) CrashReport::submit(json{{"n", i}, {"additional", "replaced"}});
    ASSERT_TRUE(settle(log, 3));
    EXPECT_EQ(log.count("Crash report successfully submitted."), 3);
    json got = posts();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i]["type"], "application/json");
        EXPECT_EQ(got[i]["body"], json({{"n", i}, {"additional", {{"program", "test"}}}}).dump());
    }
}

// The program's description leaves libcurl's version empty (loading libcurl
// at start-up only for it costs megabytes): it is filled when a report goes.
TEST_F(CrashReportPeerTest, LibcurlsVersionIsFilledInWhenAReportIsSent) {
    Capture log;
    const json libs =
        json::array({json{{"name", "cURL"}, {"version", ""}}, json{{"name", "zlib"}, {"version", "z"}}});
    CrashReport::init(server->url("/report"), json{{"program", "test"}, {"libs", libs}}, marker);
    // Covers both ways out: the queue first, then the synchronous call.
    CrashReport::submit(json{{"n", "queued"}});
    ASSERT_TRUE(settle(log, 1));
    EXPECT_TRUE(CrashReport::submitNow(json{{"n", "now"}}, 5000));
    json got = posts();
    ASSERT_EQ(got.size(), 2u);
    json filled = libs;
    filled[0]["version"] = libqvbase::Versions::getCurlVersion();
    // With an empty version here, a report that was never filled in would still compare equal
    // below.
    ASSERT_NE(filled[0]["version"], "");
    for (const auto& post : got)
        EXPECT_EQ(json::parse(post["body"].get<std::string>())["additional"],
                  json({{"program", "test"}, {"libs", filled}}));
}

TEST_F(CrashReportPeerTest, MarkerFileGatesSubmission) {
    Capture log;
    CrashReport::setEnabled(false);
    // A named object, so that the test can see whether a refused submission has moved its content
    // away.
    json dropped{{"n", "dropped"}};
    CrashReport::submit(std::move(dropped));
    EXPECT_EQ(dropped["n"], "dropped");  // left untouched
    EXPECT_TRUE(log.lines.empty());
    CrashReport::setEnabled(true);
    CrashReport::submit(json{{"n", "sent"}});
    ASSERT_TRUE(settle(log, 1));
    json got = posts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]["body"].get<std::string>().find("sent"), std::string::npos);
}

TEST_F(CrashReportPeerTest, FailuresAreLoggedAndTheNextReportStillGoes) {
    Capture log;
    CrashReport::init(server->url("/report?status=500"), nullptr, marker);
    CrashReport::submit(json{{"n", 1}});
    CrashReport::init("https://127.0.0.1:1/api/v1/backtrace", nullptr, marker);
    CrashReport::submit(json{{"n", 2}});  // queued behind the first; sent to a closed port
    CrashReport::init(server->url("/report"), nullptr, marker);
    CrashReport::submit(json{{"n", 3}});
    ASSERT_TRUE(settle(log, 3));
    // The URL is read when a report's transfer starts.
    EXPECT_EQ(log.count("Crash report successfully submitted.") +
                  log.count("Failed to submit crash report got 500"),
              3);
}

TEST_F(CrashReportPeerTest, FailedStartFreesTheClientForTheNextReport) {
    Capture log;
    cURLpp::cleanup();  // no multi handle: the transfer cannot start
    EXPECT_THROW(CrashReport::submit(json{{"n", "lost"}}), std::runtime_error);
    // Binds the loop again, which settle() needs to drive the next transfer.
    cURLpp::init(&bound.loop, CURL_GLOBAL_ALL);
    CrashReport::submit(json{{"n", "next"}});
    ASSERT_TRUE(settle(log, 1));
    json got = posts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]["body"].get<std::string>().find("next"), std::string::npos);
}

TEST_F(CrashReportPeerTest, SynchronousSubmissionIsBounded) {
    // The report has arrived when the call returns: posts() follows without running the loop.
    EXPECT_TRUE(CrashReport::submitNow(json{{"n", "now"}}, 5000));
    EXPECT_EQ(posts().size(), 1u);
    CrashReport::init(server->url("/stall"), nullptr, marker);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CrashReport::submitNow(json{{"n", "stalled"}}, 300));
    // The stall lasts ten minutes: an unbounded submission shows far above this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
