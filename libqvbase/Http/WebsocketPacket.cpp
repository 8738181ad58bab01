/*
 * Turns a payload into one websocket frame and back into JSON. The setters only fill fields;
 * serialize() builds header and payload in a single new buffer and hands that to a queue.
 */
#include "Http/WebsocketPacket.h"

#include <cstring>
#include <memory>

#include "Socket/ChunkQueue.h"
#include "Socket/Qvcp/Qvcp.h"

WebsocketPacket::WebsocketPacket(Opcodes opcode) : _opcode(opcode) {}

void WebsocketPacket::setMask(const uint8_t* mask) {
    // Copies four bytes, so mask must point at no fewer.
    std::memcpy(_mask, mask, sizeof _mask);
    _masked = true;
}

void WebsocketPacket::setData(const std::string& data) {
    _data.assign(data.begin(), data.end());
}

void WebsocketPacket::setData(const std::vector<uint8_t>& data) {
    _data = data;
}

void WebsocketPacket::setDataJson(const json& value) {
    // dump() throws before anything is replaced.
    setData(value.dump());
}

json WebsocketPacket::getDataJson() const {
    // Parses the payload anew on each call; nothing is cached.
    return Qvcp::parseJson(_data);
}

void WebsocketPacket::serialize(ChunkQueue& queue) const {
    const uint64_t n = _data.size();
    auto frame = std::make_unique<std::vector<uint8_t>>();
    // The longest header is 10 bytes: two, plus an eight-byte length.
    frame->reserve(n + 10);
    frame->push_back(static_cast<uint8_t>((_fin ? 0x80 : 0x00) | (_opcode & 0x0F)));
    // Server frames are never masked (RFC 6455 5.1), so no MASK bit and no key.
    if (n <= 125) {
        frame->push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
        // 300 bytes become 126, 1, 44: the length in two bytes, high byte first.
        frame->push_back(126);
        frame->push_back(static_cast<uint8_t>(n >> 8));
        frame->push_back(static_cast<uint8_t>(n));
    } else {
        frame->push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame->push_back(static_cast<uint8_t>(n >> shift));
    }
    frame->insert(frame->end(), _data.begin(), _data.end());
    // The queue owns the buffer from here and deletes it when the chunk is released.
    queue.add(frame.release());
}
