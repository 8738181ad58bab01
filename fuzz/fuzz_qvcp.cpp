// Arbitrary bytes into the QVCP reader, offered in socket-sized pieces with
// what was not consumed offered again, as the socket does.
#include "Socket/ConnectionManager.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Rig {
    Rig() {
        Socket::init(loop);
        QvcpConnection::init(loop);
    }
    EventLoop loop;
    ConnectionManager manager{&loop};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 2) return 0;
    // First byte: piece size; second: bit 0 authentication pending, bit 1 dump.
    const size_t piece = 16 + size_t(data[0]) * 16;
    const bool auth = data[1] & 1;
    QvcpConnection::qvcp_debug = data[1] & 2;
    data += 2;
    size -= 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    auto* conn =
        new QvcpConnection(&rig.manager, Socket(rig.loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
    rig.manager.addConnection(conn);
    auto handle = [conn](QvcpRequest& r) {
        try {
            r.getDataJson();
        } catch (const std::exception&) {
        }
        (void)r["lang"];
        conn->finish(r);
    };
    conn->setRequestCompleteCb(handle);
    if (auth) conn->setAuthCb("fuzz", [handle](const std::string&, QvcpRequest& r) { handle(r); });

    std::string held;
    size_t pos = 0;
    while (pos < size) {
        size_t add = std::min(piece - std::min(piece, held.size()), size - pos);
        if (add == 0 && held.size() >= piece) break;  // a piece the reader never takes
        held.append(reinterpret_cast<const char*>(data + pos), add);
        pos += add;
        size_t used = conn->ioRead(reinterpret_cast<const uint8_t*>(held.data()), held.size(), false);
        if (used > held.size()) __builtin_trap();
        held.erase(0, used);
    }
    conn->socketClosedHandler();
    close(fds[1]);
    rig.manager.cleanupHandler();
    return 0;
}
