#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Socket/SerializableInterface.h"
#include "Util/Json.h"

class ChunkQueue;

// One websocket frame. Received frames are filled by the connection's frame
// reader (payload already unmasked); frames built here always go out as one
// unmasked server frame, whatever the mask fields hold.
//
// Threads: a packet is used by one thread at a time. serialize() only reads
// it, so a packet may be sent from any thread that owns it.
class WebsocketPacket : public SerializableInterface {
public:
    enum Opcodes : uint8_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

    explicit WebsocketPacket(Opcodes opcode);
    ~WebsocketPacket() override = default;

    bool isFin() const { return _fin; }
    void isFin(bool fin) { _fin = fin; }
    Opcodes getOpcode() const { return _opcode; }
    void setOpcode(Opcodes opcode) { _opcode = opcode; }
    bool isMasked() const { return _masked; }
    // The length a received header declared; 0 on a packet built to send.
    uint64_t getLen() const { return _len; }
    const uint8_t* getMask() const { return _mask; }
    void setMask(const uint8_t* mask);
    const std::vector<uint8_t>& getData() const { return _data; }
    // Replace the payload only: opcode, fin and the declared length stay.
    void setData(const std::string& data);
    void setData(const std::vector<uint8_t>& data);
    // Compact JSON text. Throws the JSON library's type error for a string
    // that is not UTF-8; the payload is unchanged then.
    void setDataJson(const json& value);
    // Throws a JSON library error for anything but exactly one JSON value (an
    // empty payload included) and for one beyond the bounds of the QVCP
    // reader (Qvcp::parseJson).
    json getDataJson() const;

    void serialize(ChunkQueue& queue) const override;

    // Identity, not content: the connection finds its requests by address.
    bool operator==(const WebsocketPacket& other) const { return this == &other; }

protected:
    bool _fin = true;
    // RSV1..RSV3 of a received header in the low three bits; never written.
    uint8_t _rsv = 0;
    Opcodes _opcode;
    bool _masked = false;
    uint64_t _len = 0;
    uint8_t _mask[4] = {0, 0, 0, 0};
    std::vector<uint8_t> _data;
};
