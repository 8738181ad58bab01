/*
 * Builds packets and turns them into wire bytes. The constructors and setData() fill the command
 * and data; serialize() has encodeHeader() write the header from the current members and appends
 * both parts behind it. The lengths sent are therefore the actual sizes, while the declared
 * lengths play no part in sending.
 */
#include "Socket/Qvcp/QvcpPacket.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <mutex>

namespace {

// Keeps the lines of concurrent dumps apart.
std::mutex dumpMutex;

const char* boolText(bool b) {
    return b ? "true" : "false";
}

}  // namespace

// logDump() looks names up with at(), which throws std::out_of_range for a format that has no
// entry here.
const std::map<QvcpPacket::Format, const char*> QvcpPacket::fmt2name = {{BINARY, "binary"}, {JSON, "json"}};

QvcpPacket::QvcpPacket(std::string cmd, uint8_t version) : _version(version), _cmd(std::move(cmd)) {}

QvcpPacket::QvcpPacket(std::string cmd, std::vector<uint8_t>&& data, uint8_t version)
    : _version(version), _cmd(std::move(cmd)), _data(std::move(data)) {}

QvcpPacket::QvcpPacket(std::string cmd, const json& data, uint8_t version)
    : _version(version), _cmd(std::move(cmd)) {
    setData(data);
}

// The flags and the format are not taken from request: they keep their defaults, and the default
// format, JSON, fits the data stored here.
QvcpPacket::QvcpPacket(const QvcpPacket& request, const json& data, const std::string& suffix)
    : _version(request._version), _taskId(request._taskId), _cmd(request._cmd + suffix) {
    setData(data);
}

void QvcpPacket::setData(const json& data) {
    std::string text;
    try {
        text = data.dump();
    } catch (const nlohmann::json::type_error& e) {
        // 316 is the json library's id for invalid UTF-8; other type errors go on to the caller.
        if (e.id != 316) throw;
        // Output of scripts and commands may hold any bytes: replacing them
        // keeps the reply and its status.
        text = data.dump(-1, ' ', false, json::error_handler_t::replace);
        QV_LOG(Log::WARNING, Log::Category::Socket,
               "Data of '%s' held bytes that are not UTF-8; they were replaced",
               StringUtil::hexEscapeNonPrintable(_cmd).c_str());
    }
    _data.assign(text.begin(), text.end());
}

void QvcpPacket::setRandomTaskId() {
    _taskId = Qvcp::randomTaskId();
}

// The caller provides HEADER_SIZE writable bytes. A packet with only the final flag set starts
// with 8 | 4 = 12.
void QvcpPacket::encodeHeader(uint8_t* h) const {
    const size_t cmdLength = _cmd.size();
    const size_t dataLength = _data.size();
    // Every packet goes out as version 1, whatever the member says.
    h[0] = uint8_t(8 | (_final ? 4 : 0) | (_stream ? 2 : 0) | (_response ? 1 : 0));
    h[1] = 0;
    // Low byte first: a command of 300 bytes gives 44 here and 1 in the next byte.
    h[2] = uint8_t(cmdLength);
    h[3] = uint8_t(cmdLength >> 8);
    // A data length of 70000 (0x11170) becomes 0x70, 0x11, 0x01, 0x00 in bytes 4 to 7.
    for (int i = 0; i < 4; i++) {
        h[4 + i] = uint8_t(dataLength >> (8 * i));
        h[8 + i] = uint8_t(_taskId >> (8 * i));
    }
    // The format sits one bit above the compressed flag: JSON gives 2 uncompressed and 3
    // compressed.
    h[12] = uint8_t(((uint32_t(_format) * 2) & 0x1E) | (_compressed ? 1 : 0));
    h[13] = h[14] = h[15] = 0;
}

void QvcpPacket::serialize(ChunkQueue& out) const {
    auto* buffer = new std::vector<uint8_t>();
    buffer->reserve(HEADER_SIZE + _cmd.size() + _data.size());
    // Only the header is sized up front, because encodeHeader() writes by index; the inserts then
    // append within the reserved space.
    buffer->resize(HEADER_SIZE);
    encodeHeader(buffer->data());
    buffer->insert(buffer->end(), _cmd.begin(), _cmd.end());
    buffer->insert(buffer->end(), _data.begin(), _data.end());
    out.add(buffer);
}

void QvcpPacket::logDump() const {
    std::lock_guard<std::mutex> lock(dumpMutex);
    QV_LOG(Log::DEBUG, Log::Category::Socket, "-=-=-=-=-= Headers =-=-=-=-=-");
    QV_LOG(Log::DEBUG, Log::Category::Socket, "final: %s", boolText(_final));
    QV_LOG(Log::DEBUG, Log::Category::Socket, "stream: %s", boolText(_stream));
    QV_LOG(Log::DEBUG, Log::Category::Socket, "response: %s", boolText(_response));
    QV_LOG(Log::DEBUG, Log::Category::Socket, "taskID: %u", _taskId);
    QV_LOG(Log::DEBUG, Log::Category::Socket, "format: %s", fmt2name.at(_format));
    QV_LOG(Log::DEBUG, Log::Category::Socket, "compressed: %s", boolText(_compressed));
    QV_LOG(Log::DEBUG, Log::Category::Socket, "-=-=-=-=-= Payload =-=-=-=-=-");
    QV_LOG(Log::DEBUG, Log::Category::Socket, "Cmd: " + StringUtil::hexEscapeNonPrintable(_cmd));
    if (_declaredDataLength == 0) {
        QV_LOG(Log::DEBUG, Log::Category::Socket, "Data: ~none~");
    } else if (_format == JSON) {
        // Masking works on the parsed tree, so the data is parsed first. If that throws, the lock
        // guard still releases dumpMutex.
        QV_LOG(Log::DEBUG, Log::Category::Socket, Qvcp::redactSecrets(Qvcp::parseJson(_data)).dump(2));
    } else {
        QV_LOG(Log::DEBUG, Log::Category::Socket, std::string(_data.begin(), _data.end()));
    }
    QV_LOG(Log::DEBUG, Log::Category::Socket, "-=-=-=-=-= Packet End =-=-=-=-=-");
}
