/*
 * Lets an independent websocket client judge the upgrade response. Each case listens on a loopback
 * port, starts a Python child that connects to it, and turns the event loop until the child exits;
 * the subprotocol the child prints is the result. The server side answers the handshake and does
 * nothing more, so frames are not covered here. Without the Python module the test is skipped,
 * except in CI, where it fails.
 */
#include "Http/WebsocketConnection.h"

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "HttpTestSupport.h"
#include "Util/EventWatcherTimer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace httptest;

namespace {

// python3-websockets as the conforming client: it checks the accept value
// and fails a handshake that names a subprotocol it did not offer.
const char* const websocketsHandshakeScript = R"(
import asyncio, sys, websockets
async def main():
    offered = sys.argv[2].split(',') if sys.argv[2] else None
    async with websockets.connect(sys.argv[1], subprotocols=offered, close_timeout=1) as ws:
        print('subprotocol=%s' % ws.subprotocol, flush=True)
asyncio.run(main())
)";

class WebsocketUpgradePeerTest : public ServerTest {
protected:
    // Serves one connection on a loopback port while the client runs; the
    // client's output.
    std::string handshake(const std::string& protocol, const std::string& offered) {
        // Non-blocking, because accept4 is polled from inside the event loop and must not stall
        // it.
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The port stays 0, so the kernel picks a free one, and boundPort reads it back for the
        // URL.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        const std::string url = "ws://127.0.0.1:" + std::to_string(sockettest::boundPort(l)) + "/ws";

        // Started only after listen(), so the client's connect can wait in the backlog until the
        // loop gets round to accepting it.
        qvtest::ChildProcess client({"/usr/bin/python3", "-c", websocketsHandshakeScript, url, offered});
        bool accepted = false;
        // Wakes the loop now and then, so that it sees the client end.
        std::unique_ptr<EventWatcherTimer> tick(loop.watchTimer(
            0.02, [](int) {}, true));
        runUntil(
            [&] {
                // Takes a single connection. While none is there accept4 returns -1, and the next
                // pass tries again.
                if (!accepted) {
                    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                    if (s >= 0) {
                        accepted = true;
                        Socket sock(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
                        auto* hc = new HttpConnection(manager.get(), std::move(sock), accessLog.get());
                        manager->addConnection(hc);
                        hc->setHeaderReadyCb([](HttpRequest&) { return Http::PROCEED; });
                        hc->setRequestCompleteCb([&protocol](HttpRequest& r) {
                            HttpConnection::runHandler(
                                r,
                                [&protocol](HttpRequest& q) {
                                    // Only the upgrade response is sent, with the protocol under
                                    // test; no message callback is involved.
                                    q.answer(WebsocketConnection::createUpgradeResponse(q, protocol));
                                },
                                {}, {});
                            return Http::PROCEED;
                        });
                    }
                }
                // The client's exit ends the wait. close_timeout=1 in its script keeps that short
                // even when its close is not answered.
                return !client.running();
            },
            qvtest::kReadyWait);
        tick.reset();
        close(l);
        // Waits for a complete line, as the last output may still have to be read after the
        // process has ended.
        client.waitFor("\n", 1);
        return client.output();
    }
};

TEST_F(WebsocketUpgradePeerTest, ConformingClientAcceptsTheHandshake) {
    if (access("/usr/bin/python3", X_OK) != 0 ||
        qvtest::run({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
        // Skipping in CI would hide that the handshake is no longer tested there, so a missing
        // module counts as a failure.
        if (qvtest::inCi()) FAIL() << "python3-websockets missing";
        GTEST_SKIP() << "python3-websockets missing";
    }
    // With nothing configured and nothing offered the client reports None. In the second case
    // qv.v1 is chosen although the client lists it after another one.
    struct Case {
        std::string protocol;
        std::string offered;
        std::string want;
    } cases[] = {
        {"", "", "subprotocol=None"},
        {"qv.v1", "other,qv.v1", "subprotocol=qv.v1"},
        {"qv.v1", "qv.v1", "subprotocol=qv.v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const std::string out = handshake(c.protocol, c.offered);
        // Searches the output, so other lines printed by the client do no harm; on a mismatch all
        // of it is shown.
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
    }
}

}  // namespace
