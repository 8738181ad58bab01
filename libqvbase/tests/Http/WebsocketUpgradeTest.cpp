/*
 * Drives the server side of the websocket handshake over a live test connection and checks what
 * the client reads back. A test hands request headers to upgrade(), which installs a handler
 * around createUpgradeResponse(), sends one GET and returns the raw answer together with what the
 * handshake threw. The refusal tests compare the status line, the exception and the captured log,
 * because client and log do not always get the same text. The last two tests cover the Origin rule
 * and the flag that lifts it.
 */
#include "Http/WebsocketConnection.h"

#include "Http/HttpException.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "HttpTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace httptest;

namespace {

// The sample key of RFC 6455: 24 characters of base64 for 16 bytes. The accept value expected
// below belongs to exactly this text, so the two change together.
const char* const upgradeSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Sends one request whose handler answers with the upgrade response, and
// keeps what the handshake threw.
class WebsocketUpgradeTest : public ServerTest {
protected:
    // A handshake that throws nothing leaves status at 0 and error empty. An empty answer means
    // that nothing came back.
    struct Outcome {
        std::string answer;
        int status = 0;
        std::string error;
    };

    // Each entry in headers must bring its own CRLF, since the request adds just the blank line
    // after them. The handler refers to locals of this call, so it is good only until the call
    // returns; the next call installs its own before it connects.
    Outcome upgrade(const std::string& headers, const std::string& protocol = "",
                    const std::string& host = "a") {
        Outcome out;
        handler = [&](HttpRequest& r) {
            try {
                r.answer(WebsocketConnection::createUpgradeResponse(r, protocol));
            } catch (const Http::exception& e) {
                out.status = e.status();
                out.error = e.what();
                // Rethrown so that the server still turns the exception into the error answer
                // whose status line the tests read.
                throw;
            }
        };
        auto c = connect();
        c->send("GET /ws HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
        auto got = answers(*c, 1);
        // With no answer the string stays empty and the caller's checks fail, instead of got[0]
        // reading past the end.
        if (!got.empty()) out.answer = got[0];
        return out;
    }

    // Connection is a list and "WebSocket" has capitals on purpose: each test built on this also
    // needs the token to be found within the list and compared without regard to case. Text passed
    // as extra must end in CRLF.
    static std::string validHeaders(const std::string& extra = "") {
        return "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: " +
               std::string(upgradeSampleKey) + "\r\nSec-WebSocket-Version: 13\r\n" + extra;
    }
};

TEST_F(WebsocketUpgradeTest, AcceptsTheRfcSampleAndAnswersWithoutBodyFraming) {
    Outcome o = upgrade(validHeaders());
    EXPECT_EQ(statusLine(o.answer), "HTTP/1.1 101 Switching Protocols");
    // The CRLF on both sides of the search text pins the whole header line, so a longer value or a
    // longer header name would not match.
    EXPECT_NE(o.answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(o.answer.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(o.answer.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
    // A 101 answer has no body. What follows its blank line is already websocket frames, so a
    // length or a transfer coding would mislead the client.
    EXPECT_EQ(o.answer.find("Content-Length"), std::string::npos);
    EXPECT_EQ(o.answer.find("Transfer-Encoding"), std::string::npos);
    // No name of ours: the answer names no subprotocol, not even an empty one.
    EXPECT_EQ(o.answer.find("Sec-WebSocket-Protocol"), std::string::npos);
}

// Each case breaks one step and leaves the earlier ones valid, which fixes the order Connection,
// Upgrade, key, subprotocol. None of the cases sends Sec-WebSocket-Version, so getting 400 and not
// 426 also shows that the version is checked last.
TEST_F(WebsocketUpgradeTest, BadHeadersAreRefusedInOrderWithTheirTexts) {
    const std::string conn = "Connection: Upgrade\r\n", up = "Upgrade: websocket\r\n",
                      key = "Sec-WebSocket-Key: " + std::string(upgradeSampleKey) + "\r\n";
    // For Connection and for the subprotocol the log says something else than the exception; for
    // the other two headers one text serves both.
    const std::string connLog = "Missing or invalid 'Connection: Upgrade' header",
                      connErr = "This requires 'Connection: Upgrade'!",
                      upErr = "Missing or invalid 'Upgrade:' header",
                      keyErr = "Missing or invalid 'Sec-WebSocket-Key:' header";
    struct Case {
        std::string headers;
        std::string protocol;
        std::string log;
        std::string error;
    } cases[] = {
        {up + key, "", connLog, connErr},
        {"Connection: keep-alive\r\n" + up + key, "", connLog, connErr},
        {"Connection: upgrades\r\n" + up + key, "", connLog, connErr},
        // Connection is checked before the other headers.
        {"Sec-WebSocket-Key: x\r\n", "", connLog, connErr},
        {conn + key, "", upErr, upErr},
        {conn + "Upgrade: websocket2\r\n" + key, "", upErr, upErr},
        {conn + up, "", keyErr, keyErr},
        // 15 and 17 bytes, and a byte outside the alphabet.
        {conn + up + "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2Rl\r\n", "", keyErr, keyErr},
        {conn + up + "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZmc=\r\n", "", keyErr, keyErr},
        {conn + up + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ*=\r\n", "", keyErr, keyErr},
        {conn + up + key + "Sec-WebSocket-Protocol: Chat\r\n", "chat", "Unsupported protocol: Chat",
         "Unsupported protocol"},
        {conn + up + key, "chat", "Unsupported protocol: ", "Unsupported protocol"},
        {conn + up + key + "Sec-WebSocket-Protocol: chat\r\n", "", "Unsupported protocol: chat",
         "Unsupported protocol"},
        {conn + up + key + "Sec-WebSocket-Protocol: chatv2, x\x01y\r\n", "chat",
         "Unsupported protocol: chatv2, x\\x01y", "Unsupported protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers + " / " + c.protocol);
        // A fresh capture for each case, so that a message logged by an earlier one cannot satisfy
        // the check.
        qvtest::LogCapture log;
        Outcome o = upgrade(c.headers, c.protocol);
        EXPECT_EQ(statusLine(o.answer), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(o.status, 400);
        EXPECT_EQ(o.error, c.error);
        // In the last case the header holds the raw byte 1 and the log must show it as the four
        // characters \x01, so a client cannot put control bytes into the log.
        EXPECT_TRUE(log.contains("ERR " + c.log)) << ::testing::PrintToString(log.got);
    }
}

// RFC 6455 4.4: another version, or none, is told the one we speak.
TEST_F(WebsocketUpgradeTest, OtherVersionsGet426NamingVersion13) {
    const std::string base =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + std::string(upgradeSampleKey) +
        "\r\n";
    // The empty string leaves the header out altogether. "13, 8" is refused although it contains
    // 13: the value has to be 13 alone, not a list.
    for (const char* version : {"", "Sec-WebSocket-Version: 8\r\n", "Sec-WebSocket-Version: 13, 8\r\n"}) {
        SCOPED_TRACE(version);
        Outcome o = upgrade(base + version);
        EXPECT_EQ(statusLine(o.answer), "HTTP/1.1 426 Upgrade Required");
        EXPECT_NE(o.answer.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << o.answer;
    }
}

// The entry must match as a whole, with blanks around it ignored: " x ,chat ,y" offers chat, while
// "chatv2" in the refusal cases does not. The answer names the one chosen protocol and does not
// echo the list.
TEST_F(WebsocketUpgradeTest, SubprotocolIsOneEntryOfTheOfferedList) {
    for (const char* offered : {"chat", "superchat, chat", " x ,chat ,y"}) {
        SCOPED_TRACE(offered);
        Outcome o = upgrade(validHeaders("Sec-WebSocket-Protocol: " + std::string(offered) + "\r\n"), "chat");
        EXPECT_EQ(statusLine(o.answer), "HTTP/1.1 101 Switching Protocols");
        EXPECT_NE(o.answer.find("\r\nSec-WebSocket-Protocol: chat\r\n"), std::string::npos);
    }
}

TEST_F(WebsocketUpgradeTest, AcceptIsComputedFromTheKeyAsReceived) {
    // Same 16 bytes, spelt without padding: the accept value must follow the
    // text (the client computes it from what it sent).
    Outcome o = upgrade(
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"
        "Sec-WebSocket-Version: 13\r\n");
    EXPECT_EQ(statusLine(o.answer), "HTTP/1.1 101 Switching Protocols");
    // The accept value is a hash over the key's characters, so the 22 sent here give another
    // result than the 24 of the padded spelling. Finding the padded result would mean the key had
    // been decoded and encoded again first.
    EXPECT_EQ(o.answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    EXPECT_NE(o.answer.find("\r\nSec-WebSocket-Accept: "), std::string::npos);
}

// Cross-site websocket hijacking: a foreign page must not open a websocket
// with the user's cookies.
TEST_F(WebsocketUpgradeTest, OriginMustBeOurOwn) {
    // An empty origin stands for a request without the header, as clients other than browsers send
    // it. Otherwise scheme, host and port must all agree with the Host header on this plain
    // connection: letter case is ignored, a missing port does not match 8080, and https does not
    // match http. Browsers send "null" for a page without a usable origin.
    struct Case {
        std::string origin;
        std::string host;
        int status;
    } cases[] = {
        {"", "panel.test:8080", 101},
        {"http://panel.test:8080", "panel.test:8080", 101},
        {"HTTP://Panel.test:8080", "panel.test:8080", 101},
        {"http://panel.test", "panel.test:8080", 403},
        {"http://evil.test:8080", "panel.test:8080", 403},
        {"https://panel.test:8080", "panel.test:8080", 403},
        {"null", "panel.test:8080", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        qvtest::LogCapture log;
        Outcome o = upgrade(validHeaders(c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n"), "", c.host);
        // "HTTP/1.1 " is 9 characters long, so the three from index 9 are the status code.
        EXPECT_EQ(statusLine(o.answer).substr(9, 3), std::to_string(c.status));
        if (c.status == 403) {
            EXPECT_EQ(o.error, "Origin not allowed");
            EXPECT_TRUE(log.contains("ERR Websocket origin not allowed: " + c.origin));
        }
    }
}

TEST_F(WebsocketUpgradeTest, OriginListedForCorsPasses) {
    headerReady = [](HttpRequest& r) {
        if (r.getHeader("origin") == "https://app.test") r.setCorsChecked(true);
        return Http::PROCEED;
    };
    EXPECT_EQ(statusLine(upgrade(validHeaders("Origin: https://app.test\r\n")).answer),
              "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(statusLine(upgrade(validHeaders("Origin: https://other.test\r\n")).answer),
              "HTTP/1.1 403 Forbidden");
}

}  // namespace
