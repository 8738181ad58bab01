// Arbitrary bytes into the websocket frame reader of an upgraded HTTP
// connection, cut at split points the fuzzer chooses, with what was not
// consumed offered again (as the socket does), messages routed to a few
// commands and a small message bound.
#include "FuzzHttpConnection.h"
#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketException.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketRouter.h"
#include "Socket/Socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Upgrades a fresh connection with a fixed HTTP request, then feeds the input to it as websocket
// bytes in pieces. Complete messages go through the router to commands that echo, throw a
// websocket error or throw an ordinary exception, so both answers and failures are exercised. The
// rig, with its event loop and router, is shared by all inputs, while the connection is new for
// each one.
struct WebsocketRig : FuzzHttpRig {
    WebsocketRig() : router(nullptr) {
        WebsocketConnection::init(loop);
        WebsocketConnection::setMaxMessageSize(4096);
        router.addCmd("/echo/{name:^[a-z]+$}", false, [](WebsocketRequest& r) { r.answer(r); });
        router.addCmd("/fail/**", false,
                      [](WebsocketRequest& r) { throw WebsocketException("/fail", r["*"]); });
        router.addCmd("/std", false, [](WebsocketRequest&) { throw std::runtime_error("failure"); });
        router.setBinaryFrameCb(false, [](WebsocketRequest& r) { (void)r.getData().size(); });
    }
    WebsocketRouter router;
};

const char upgradeRequest[] =
    "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Being static, the rig can be named in the handler lambdas without a capture.
    static WebsocketRig rig;
    FuzzHttpConnection conn(rig, data, size);
    if (!conn) return 0;
    data = conn.data();
    size = conn.size();
    conn->setRequestCompleteCb([](HttpRequest& r) {
        HttpConnection::runHandler(r,
                                   [](HttpRequest& q) {
                                       WebsocketConnection::httpUpgradeHandler(
                                           q, "", [](WebsocketRequest& m) { rig.router.route(m); });
                                   },
                                   {}, {});
        return Http::PROCEED;
    });
    // The size leaves out the string's closing zero byte, which would otherwise follow the request
    // as a stray first byte.
    conn->ioRead(reinterpret_cast<const uint8_t*>(upgradeRequest), sizeof upgradeRequest - 1, false);
    rig.manager.callbackHandler();

    std::string held;
    size_t pos = 0;
    while (pos < size) {
        // At least one byte is asked for, even when the fuzzer chooses 0.
        size_t piece = 1 + conn.nextPiece(300);
        // Keeps held within the socket's buffer size and pos within the input.
        size_t add = std::min(std::min(piece, Socket::BUFFER_SIZE - held.size()), size - pos);
        held.append(reinterpret_cast<const char*>(data + pos), add);
        pos += add;
        size_t used = conn->ioRead(reinterpret_cast<const uint8_t*>(held.data()), held.size(),
                                   held.size() == Socket::BUFFER_SIZE);
        // Has to come before erase, which silently clips a count that is too large and would hide
        // the error.
        if (used > held.size()) __builtin_trap();
        // With 10 bytes held and 6 used, the last 4 are offered again in front of the next piece.
        held.erase(0, used);
        rig.manager.callbackHandler();
        // The websocket has closed and the connection ends.
        if (conn->getKeepaliveCount() == 0) break;
    }
    return 0;
}
