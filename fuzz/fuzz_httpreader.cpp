// Arbitrary bytes into the HTTP request reader, cut at split points the
// fuzzer chooses, with what was not consumed offered again (as the socket
// does) and the finishing of each request run in between.
#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

struct Rig {
    Rig() {
        Socket::init(loop);
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
    }
    EventLoop loop;
    ConnectionManager manager{&loop};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1) return 0;
    // First byte: seed of the piece sizes; a piece size of 0 is an empty read.
    uint32_t state = data[0] * 2654435761u + 1;
    data += 1;
    size -= 1;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    auto* conn = new HttpConnection(&rig.manager, Socket(rig.loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE),
                                    nullptr);
    rig.manager.addConnection(conn);
    conn->setHeaderReadyCb([](HttpRequest& r) {
        (void)r.getCookie("a");
        (void)r.getLanguage();
        return Http::PROCEED;
    });
    conn->setRequestCompleteCb([](HttpRequest& r) {
        HttpConnection::runHandler(
            r,
            [](HttpRequest& q) {
                HttpResponse res(q);
                res.add(std::string(q.getData().begin(), q.getData().end()));
                q.answer(res);
            },
            [](HttpRequest& q, json& j) { q.answer(HttpResponse(q)); (void)j; }, {});
        return Http::PROCEED;
    });

    std::string held;
    size_t pos = 0;
    while (pos < size || !held.empty()) {
        state = state * 1103515245u + 12345u;
        size_t piece = (state >> 16) % 600;
        if (piece == 0) {
            conn->ioRead(nullptr, 0, false);
        } else {
            size_t add = std::min(std::min(piece, Socket::BUFFER_SIZE - held.size()), size - pos);
            held.append(reinterpret_cast<const char*>(data + pos), add);
            pos += add;
            const bool full = held.size() == Socket::BUFFER_SIZE;
            size_t used = conn->ioRead(reinterpret_cast<const uint8_t*>(held.data()), held.size(), full);
            if (used > held.size()) __builtin_trap();
            held.erase(0, used);
            if (used == 0 && (full || pos == size)) break;  // the socket would close or wait
        }
        rig.manager.callbackHandler();
        // A connection that is closing reads no more.
        if (conn->getKeepaliveCount() == 0) break;
    }
    conn->socketClosedHandler();
    rig.manager.callbackHandler();
    // A request still being read would wait for its read time-out: end it.
    rig.manager.markConnectionCleanup(*conn);
    close(fds[1]);
    rig.manager.cleanupHandler();
    return 0;
}
