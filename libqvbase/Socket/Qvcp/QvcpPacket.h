#pragma once

#include "Socket/SerializableInterface.h"
#include "Util/Json.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ChunkQueue;
class QvcpConnection;

namespace Qvcp {
struct CmdHandler;
}

// One QVCP packet: the 16-byte header fields, the command name and the data
// bytes. Wire form (little-endian): flags (bit 0 response, 1 stream, 2 final,
// bits 3-5 version), reserved byte, uint16 command length, uint32 data
// length, uint32 task id, format byte (bit 0 compressed, bits 1-4 format),
// three reserved bytes, then command and data.
//
// A packet is used by one thread at a time, except the aborted flag, which
// any thread may set and read.
class QvcpPacket : public SerializableInterface {
public:
    enum Format : uint32_t { BINARY = 0, JSON = 1 };
    static const std::map<Format, const char*> fmt2name;

    static constexpr size_t HEADER_SIZE = 16;

    QvcpPacket(std::string cmd, uint8_t version);
    // Takes the bytes over; the format stays json.
    QvcpPacket(std::string cmd, std::vector<uint8_t>&& data, uint8_t version);
    // Throws the json library's type error for strings that are not UTF-8.
    QvcpPacket(std::string cmd, const json& data, uint8_t version);
    // A reply: version and task id of request, command = request's + suffix.
    QvcpPacket(const QvcpPacket& request, const json& data, const std::string& suffix);
    ~QvcpPacket() override = default;
    QvcpPacket(const QvcpPacket&) = delete;
    QvcpPacket& operator=(const QvcpPacket&) = delete;

    // Identity, not content.
    bool operator==(const QvcpPacket& other) const { return this == &other; }

    void setVersion(uint8_t version) { _version = version; }
    void setFinal(bool final) { _final = final; }
    bool getFinal() const { return _final; }
    void setStream(bool stream) { _stream = stream; }
    bool getStream() const { return _stream; }
    void setResponse(bool response) { _response = response; }
    bool getResponse() const { return _response; }
    void setTaskId(uint32_t id) { _taskId = id; }
    uint32_t getTaskId() const { return _taskId; }
    void setFormat(Format format) { _format = format; }
    Format getFormat() const { return _format; }
    void setCompressed(bool compressed) { _compressed = compressed; }
    bool getCompressed() const { return _compressed; }
    void setCmd(const std::string& cmd) { _cmd = cmd; }
    const std::string& getCmd() const { return _cmd; }
    const std::vector<uint8_t>& getData() const { return _data; }
    // The lengths a received packet's header announced; 0 for packets built
    // here.
    size_t getDeclaredCmdLength() const { return _declaredCmdLength; }
    size_t getDeclaredDataLength() const { return _declaredDataLength; }
    bool isAborted() const { return _aborted.load(); }

    // Each replaces the data; the format is left alone.
    void setData(const std::vector<uint8_t>& data) { _data = data; }
    void setData(const std::string& data) { _data.assign(data.begin(), data.end()); }
    // Compact JSON text. Byte sequences that are not UTF-8 become U+FFFD,
    // with one WARNING naming the command.
    void setData(const json& data);

    // A random non-zero task id.
    void setRandomTaskId();

    // The record of the command's handler, set by the router; not owned.
    void setHandler(const Qvcp::CmdHandler* handler) { _handler = handler; }
    const Qvcp::CmdHandler* getHandler() const { return _handler; }

    // Appends the whole packet as one chunk. A command over 65535 bytes does
    // not fit the format: its length is cut to 16 bits.
    void serialize(ChunkQueue& out) const override;

    // Logs the packet at DEBUG in the socket category, with secret-looking
    // JSON members masked. Throws the json library's parse error for a json
    // packet whose data is not JSON (after the header lines). Any thread.
    void logDump() const;

    // Encodes the 16-byte header of this packet into out.
    void encodeHeader(uint8_t* out) const;

protected:
    uint8_t _version;
    bool _final = true;
    bool _stream = false;
    bool _response = false;
    uint32_t _taskId = 0;
    Format _format = JSON;
    bool _compressed = false;
    // Announced on the wire; 0 for packets built here.
    size_t _declaredCmdLength = 0;
    std::string _cmd;
    size_t _declaredDataLength = 0;
    std::vector<uint8_t> _data;
    const Qvcp::CmdHandler* _handler = nullptr;
    std::atomic<bool> _aborted{false};

    // The reader fills the header fields and the announced lengths.
    friend class QvcpConnection;
};
