// Arbitrary bytes into the HTTP request reader, cut at split points the
// fuzzer chooses, with what was not consumed offered again (as the socket
// does) and the finishing of each request run in between.
#include "FuzzHttpConnection.h"
#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Socket/Socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzHttpRig rig;
    FuzzHttpConnection conn(rig, data, size);
    if (!conn) return 0;
    data = conn.data();
    size = conn.size();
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
            [](HttpRequest& q, json& j) {
                q.answer(HttpResponse(q));
                (void)j;
            },
            {});
        return Http::PROCEED;
    });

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
    return 0;
}
