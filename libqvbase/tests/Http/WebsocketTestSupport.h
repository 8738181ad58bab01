#pragma once

#include "Http/HttpRequest.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketRouter.h"
#include "HttpTestSupport.h"
#include "Util/EventWatcherTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wstest {

// A client frame as RFC 6455 5.2 lays it out. declared replaces the length
// field (the payload sent stays as given); mask false sends it unmasked.
inline std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin = true, bool mask = true,
                               uint8_t rsv = 0, uint64_t declared = UINT64_MAX) {
    const uint64_t n = declared != UINT64_MAX ? declared : payload.size();
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | (opcode & 0x0F));
    const uint8_t m = mask ? 0x80 : 0;
    if (n <= 125) {
        f += static_cast<char>(m | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(m | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (mask) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(static_cast<uint8_t>(payload[i]) ^ (mask ? key[i % 4] : 0));
    return f;
}

inline std::string textFrame(const std::string& text) {
    return clientFrame(0x1, text);
}

// One server frame from the front of bytes; false while it is incomplete.
struct ServerFrame {
    uint8_t first = 0;
    std::string payload;
    size_t size = 0;
};
inline bool parseServerFrame(const std::string& bytes, ServerFrame& out) {
    if (bytes.size() < 2) return false;
    uint64_t n = static_cast<uint8_t>(bytes[1]) & 0x7F;
    size_t pos = 2;
    if (n == 126) {
        if (bytes.size() < 4) return false;
        n = (uint64_t(uint8_t(bytes[2])) << 8) | uint8_t(bytes[3]);
        pos = 4;
    } else if (n == 127) {
        if (bytes.size() < 10) return false;
        n = 0;
        for (size_t i = 2; i < 10; ++i) n = (n << 8) | uint8_t(bytes[i]);
        pos = 10;
    }
    if (bytes.size() < pos + n) return false;
    out.first = static_cast<uint8_t>(bytes[0]);
    out.payload = bytes.substr(pos, n);
    out.size = pos + n;
    return true;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Websockets upgraded in process over loopback pairs: messages go to
// `router` unless `onMessage` is set; queued commands go to `queue` (when
// set) or run at once.
class WebsocketTest : public httptest::ServerTest {
protected:
    WebsocketTest()
        : router([this](WebsocketRequest& r) {
              if (queue)
                  queue(r);
              else
                  WebsocketConnection::runHandler(&r);
          }) {
        WebsocketConnection::init(loop);
        // Wakes the loop now and then: some waits are for the client's end
        // or for a worker thread, which the loop does not watch.
        tick.reset(loop.watchTimer(
            0.005, [](int) {}, true));
        handler = [this](HttpRequest& r) {
            ws = WebsocketConnection::httpUpgradeHandler(r, "", [this](WebsocketRequest& m) {
                if (onMessage)
                    onMessage(m);
                else
                    router.route(m);
            });
            ws->setOnCloseCb([this] { ++closeCalls; });
        };
    }
    ~WebsocketTest() override {
        manager.reset();
        tick.reset();
        WebsocketConnection::_timeoutManager.release();
        WebsocketConnection::setMaxMessageSize(WebsocketConnection::DEFAULT_MAX_MESSAGE_SIZE);
    }

    // A client past the 101; its input holds only websocket bytes.
    std::unique_ptr<httptest::Client> open() {
        auto c = connect();
        c->send(
            "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        runUntil([&] {
            c->drain();
            return c->eof || c->in.find("\r\n\r\n") != std::string::npos;
        });
        size_t end = c->in.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos);
        EXPECT_EQ(c->in.compare(0, 12, "HTTP/1.1 101"), 0) << c->in;
        c->in.erase(0, end + 4);
        return c;
    }

    // The next server frame (first byte 0 when none came within the limit).
    ServerFrame nextFrame(httptest::Client& c, double limit = 5.0) {
        ServerFrame f;
        runUntil(
            [&] {
                c.drain();
                return parseServerFrame(c.in, f) || c.eof;
            },
            limit);
        if (f.size) c.in.erase(0, f.size);
        return f;
    }

    std::unique_ptr<EventWatcherTimer> tick;
    WebsocketRouter router;
    std::function<void(WebsocketRequest&)> queue;
    std::function<void(WebsocketRequest&)> onMessage;
    WebsocketConnection* ws = nullptr;
    std::atomic<int> closeCalls{0};
};

}  // namespace wstest
