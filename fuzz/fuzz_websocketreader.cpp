// Arbitrary bytes into the websocket frame reader of an upgraded HTTP
// connection, cut at split points the fuzzer chooses, with what was not
// consumed offered again (as the socket does), messages routed to a few
// commands and a small message bound.
#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketException.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketRouter.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

struct WebsocketRig {
    WebsocketRig() : router(nullptr) {
        Socket::init(loop);
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
        WebsocketConnection::init(loop);
        WebsocketConnection::setMaxMessageSize(4096);
        router.addCmd("/echo/{name:^[a-z]+$}", false, [](WebsocketRequest& r) { r.answer(r); });
        router.addCmd("/fail/**", false,
                      [](WebsocketRequest& r) { throw WebsocketException("/fail", r["*"]); });
        router.addCmd("/std", false, [](WebsocketRequest&) { throw std::runtime_error("failure"); });
        router.setBinaryFrameCb(false, [](WebsocketRequest& r) { (void)r.getData().size(); });
    }
    EventLoop loop;
    ConnectionManager manager{&loop};
    WebsocketRouter router;
};

const char upgradeRequest[] =
    "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WebsocketRig rig;
    if (size < 1) return 0;
    // First byte: seed of the piece sizes.
    uint32_t state = data[0] * 2654435761u + 1;
    data += 1;
    size -= 1;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    auto* conn = new HttpConnection(&rig.manager, Socket(rig.loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE),
                                    nullptr);
    rig.manager.addConnection(conn);
    conn->setRequestCompleteCb([](HttpRequest& r) {
        HttpConnection::runHandler(r,
                                   [](HttpRequest& q) {
                                       WebsocketConnection::httpUpgradeHandler(
                                           q, "", [](WebsocketRequest& m) { rig.router.route(m); });
                                   },
                                   {}, {});
        return Http::PROCEED;
    });
    conn->ioRead(reinterpret_cast<const uint8_t*>(upgradeRequest), sizeof upgradeRequest - 1, false);
    rig.manager.callbackHandler();

    std::string held;
    size_t pos = 0;
    while (pos < size) {
        state = state * 1103515245u + 12345u;
        size_t piece = 1 + (state >> 16) % 300;
        size_t add = std::min(std::min(piece, Socket::BUFFER_SIZE - held.size()), size - pos);
        held.append(reinterpret_cast<const char*>(data + pos), add);
        pos += add;
        size_t used = conn->ioRead(reinterpret_cast<const uint8_t*>(held.data()), held.size(),
                                   held.size() == Socket::BUFFER_SIZE);
        if (used > held.size()) __builtin_trap();
        held.erase(0, used);
        rig.manager.callbackHandler();
        // The websocket has closed and the connection ends.
        if (conn->getKeepaliveCount() == 0) break;
    }
    conn->socketClosedHandler();
    rig.manager.callbackHandler();
    rig.manager.markConnectionCleanup(*conn);
    close(fds[1]);
    rig.manager.cleanupHandler();
    return 0;
}
