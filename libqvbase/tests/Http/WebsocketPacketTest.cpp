/*
 * Checks the bytes a WebsocketPacket puts on the wire and how it holds its payload, without a
 * socket or an event loop. websocketWire serializes a packet into a ChunkQueue and drains that
 * into a sink that records everything, so tests compare whole frames with literal bytes. The
 * remaining tests work on the packet itself: JSON going in and out, what a failed conversion
 * leaves behind, and equality.
 */
#include "Http/WebsocketPacket.h"

#include "Socket/ChunkQueue.h"
#include "Socket/WriterInterface.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Takes everything a ChunkQueue offers.
class WebsocketPacketSink : public WriterInterface {
public:
    // Grows over all calls, since the queue is free to hand over one frame in several pieces.
    std::vector<uint8_t> got;
    ssize_t write(const void* d, size_t n) override {
        auto* p = static_cast<const uint8_t*>(d);
        got.insert(got.end(), p, p + n);
        return ssize_t(n);
    }
    // Goes through write() buffer by buffer, which keeps the order of the pieces.
    ssize_t writev(const iovec* v, int count) override {
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += size_t(write(v[i].iov_base, v[i].iov_len));
        return ssize_t(total);
    }
    // Always fails, so bytes offered this way would be missing from got.
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
};

// Returns the frame as it would be sent. The loop also ends when send makes no progress; the
// result is then too short and the comparison fails, where the test would otherwise hang.
std::vector<uint8_t> websocketWire(const WebsocketPacket& p) {
    ChunkQueue q;
    p.serialize(q);
    WebsocketPacketSink sink;
    while (q.size() > 0)
        if (q.send(sink) <= 0) break;
    return sink.got;
}

TEST(WebsocketPacketTest, LengthFormsByPayloadSize) {
    // The sizes lie on both sides of each border: 125 is the last to fit the length byte, 126 to
    // 65535 use 7E and two bytes, and 65536 needs 7F and eight bytes, highest first.
    struct Case {
        size_t size;
        std::vector<uint8_t> header;
    } cases[] = {
        {0, {0x81, 0x00}},
        {1, {0x81, 0x01}},
        {125, {0x81, 0x7D}},
        {126, {0x81, 0x7E, 0x00, 0x7E}},
        {65535, {0x81, 0x7E, 0xFF, 0xFF}},
        {65536, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        WebsocketPacket p(WebsocketPacket::TEXT);
        std::vector<uint8_t> payload(c.size);
        // Gives 3, 10, 17 and so on, repeating only after 256 bytes, so that a shifted or lost
        // byte shows up.
        for (size_t i = 0; i < c.size; ++i) payload[i] = uint8_t(i * 7 + 3);
        p.setData(payload);
        auto wire = websocketWire(p);
        // An ASSERT, because the iterator ranges below are valid only when the size is right.
        ASSERT_EQ(wire.size(), c.header.size() + c.size);
        EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + long(c.header.size())), c.header);
        EXPECT_EQ(std::vector<uint8_t>(wire.begin() + long(c.header.size()), wire.end()), payload);
    }
}

TEST(WebsocketPacketTest, ControlFramesAndFinBit) {
    EXPECT_EQ(websocketWire(WebsocketPacket(WebsocketPacket::PING)), (std::vector<uint8_t>{0x89, 0x00}));
    EXPECT_EQ(websocketWire(WebsocketPacket(WebsocketPacket::PONG)), (std::vector<uint8_t>{0x8A, 0x00}));
    EXPECT_EQ(websocketWire(WebsocketPacket(WebsocketPacket::CLOSE)), (std::vector<uint8_t>{0x88, 0x00}));
    WebsocketPacket frag(WebsocketPacket::BINARY);
    // Without the fin bit the first byte is the bare opcode, 02 where a final binary frame has 82.
    frag.isFin(false);
    frag.setData(std::string("ab"));
    EXPECT_EQ(websocketWire(frag), (std::vector<uint8_t>{0x02, 0x02, 'a', 'b'}));
}

// A received (masked) packet echoed back must not carry the client's key.
TEST(WebsocketPacketTest, MaskedPacketGoesOutUnmasked) {
    WebsocketPacket p(WebsocketPacket::TEXT);
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    p.setMask(key);
    p.setData(std::string("Hello"));
    EXPECT_TRUE(p.isMasked());
    EXPECT_EQ(std::vector<uint8_t>(p.getMask(), p.getMask() + 4), std::vector<uint8_t>(key, key + 4));
    // The length byte is 05 and not 85, no key follows it, and the text is readable as it was set.
    EXPECT_EQ(websocketWire(p), (std::vector<uint8_t>{0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
    // setData does not touch this length: it stays 0 although the payload has five bytes.
    EXPECT_EQ(p.getLen(), 0u);
}

TEST(WebsocketPacketTest, JsonPayload) {
    WebsocketPacket p(WebsocketPacket::BINARY);
    // The expected text has the keys sorted, a, m, z, and the non-ASCII letter as raw UTF-8, not
    // as an escape.
    p.setDataJson(json{{"z", 1}, {"a", {1, "x"}}, {"m", "\xC3\xA4"}});
    EXPECT_EQ(std::string(p.getData().begin(), p.getData().end()),
              "{\"a\":[1,\"x\"],\"m\":\"\xC3\xA4\",\"z\":1}");
    EXPECT_EQ(p.getOpcode(), WebsocketPacket::BINARY);
    EXPECT_EQ(p.getDataJson()["a"][1], "x");

    // A failed conversion leaves the payload as it was.
    EXPECT_THROW(p.setDataJson(json("\xFF")), json::type_error);
    // FF alone is not valid UTF-8, so the dump throws, and z can still be read from the earlier
    // payload.
    EXPECT_EQ(p.getDataJson()["z"], 1);

    // Nesting is bounded before anything recursive sees it.
    for (const std::string& bad : {std::string(), std::string("{"), std::string("{} x"), std::string("[1,]"),
                                   std::string(100000, '[') + std::string(100000, ']')}) {
        SCOPED_TRACE(bad.substr(0, 10));
        // The last input is well-formed JSON, so its depth of 100000 is the only reason to refuse
        // it.
        p.setData(bad);
        EXPECT_THROW(p.getDataJson(), json::exception);
    }
}

TEST(WebsocketPacketTest, EqualityIsIdentity) {
    WebsocketPacket a(WebsocketPacket::TEXT);
    a.setData(std::string("same"));
    // The copy has the same opcode and payload, yet only a packet compared with itself is equal.
    WebsocketPacket b = a;
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
}

}  // namespace
