// Arbitrary bytes into the HTTP request reader, in one of two modes the
// input chooses:
// - cut at split points the fuzzer chooses, with what was not consumed
//   offered again (as the socket does) and the finishing of each request run
//   in between;
// - pipelined through the real socket and event loop by a client that never
//   reads its answers: a handler must never run while the connection's output
//   is backed up, and the reader must never leave a full buffer unconsumed
//   (both trap).
#include "FuzzHttpConnection.h"
#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Socket/Socket.h"
#include "Util/EventWatcherTimer.h"
#include "Util/LogChannel.h"
#include "Util/WatcherPtr.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The reader leaves a full buffer unconsumed only when it is broken: every
// parse step either consumes or refuses an over-long line.
class FullBufferTrap : public LogChannel {
public:
    FullBufferTrap() : LogChannel(Log::INFO, {}) {}
    void log(Log::level_t, const char*, unsigned, const std::string& msg) override {
        if (msg.find("buffer full, no data consumed") != std::string::npos) __builtin_trap();
    }
};

// Answers "?n=<bytes>" (at most 4 MiB) with that many bytes, anything else
// with its body: a few pipelined requests make a large backlog.
void answer(HttpRequest& q, bool checkBacklog) {
    if (checkBacklog && HttpConnection::of(q).outputBacklogged()) __builtin_trap();
    HttpResponse res(q);
    const std::string& n = q["n"];
    if (!n.empty() && n.size() <= 7 && n.find_first_not_of("0123456789") == std::string::npos)
        res.add(std::string(std::min<unsigned long>(std::strtoul(n.c_str(), nullptr, 10), 4u << 20), 'a'));
    else
        res.add(std::string(q.getData().begin(), q.getData().end()));
    q.answer(res);
}

void installCallbacks(HttpConnection* conn, bool checkBacklog) {
    conn->setHeaderReadyCb([](HttpRequest& r) {
        (void)r.getCookie("a");
        (void)r.getLanguage();
        return Http::PROCEED;
    });
    conn->setRequestCompleteCb([checkBacklog](HttpRequest& r) {
        HttpConnection::runHandler(
            r, [checkBacklog](HttpRequest& q) { answer(q, checkBacklog); },
            [](HttpRequest& q, json& j) {
                q.answer(HttpResponse(q));
                (void)j;
            },
            {});
        return Http::PROCEED;
    });
}

void feedByHand(FuzzHttpRig& rig, FuzzHttpConnection& conn) {
    const uint8_t* data = conn.data();
    const size_t size = conn.size();
    std::string held;
    size_t pos = 0;
    while (pos < size || !held.empty()) {
        size_t piece = conn.nextPiece(600);
        // A piece size of 0 is an empty read.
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
}

// The client writes everything it can and never reads; the loop runs until
// it has had nothing to do for a while.
void feedThroughTheLoop(FuzzHttpRig& rig, FuzzHttpConnection& conn) {
    const int client = conn.clientFd();
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    const uint8_t* data = conn.data();
    const size_t size = conn.size();
    size_t pos = 0;
    int idle = 0;
    for (int round = 0; round < 4096 && idle < 64; ++round) {
        if (pos < size) {
            size_t piece = std::max<size_t>(1, conn.nextPiece(1500));
            ssize_t n = ::write(client, data + pos, std::min(piece, size - pos));
            if (n > 0) pos += static_cast<size_t>(n);
        }
        // One iteration that returns even when nothing is ready.
        WatcherPtr<EventWatcherTimer> wake(rig.loop.watchTimer(0, [](int) {}));
        rig.loop.run();
        if (pos == size) ++idle;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzHttpRig rig;
    static FullBufferTrap trap;
    FuzzHttpConnection conn(rig, data, size);
    if (!conn) return 0;
    const bool pipelined = conn.nextPiece(2) == 1;
    installCallbacks(conn.operator->(), pipelined);
    if (pipelined)
        feedThroughTheLoop(rig, conn);
    else
        feedByHand(rig, conn);
    return 0;
}
