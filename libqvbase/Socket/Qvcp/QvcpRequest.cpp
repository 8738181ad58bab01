/*
 * Gives handlers a received packet's JSON data and the connection it came on. getDataJson() parses
 * the bytes into a cached value; the parameter lookups and getLanguage() read only that cache, so
 * the data has to be parsed before them.
 */
#include "Socket/Qvcp/QvcpRequest.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

#include <stdexcept>

namespace {

// Empty containers count as not parsed yet, so data of {} is parsed again on each getDataJson()
// call.
bool emptyJson(const json& j) {
    return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

}  // namespace

QvcpRequest::QvcpRequest(QvcpConnection* connection) : Request(connection), QvcpPacket(std::string(), 1) {}

QvcpConnection* QvcpRequest::getQvcpConnection() const {
    // The unchecked cast relies on _connection being the QvcpConnection that the constructor
    // passed to Request.
    return static_cast<QvcpConnection*>(_connection);
}

#define QVCP_PEER_GETTER(type, name)                                                \
    type QvcpRequest::name() const {                                                \
        if (!_connection) throw std::runtime_error("No connection (invalid use?)"); \
        return getQvcpConnection()->name();                                         \
    }
QVCP_PEER_GETTER(const std::string&, getPeerAddr)
QVCP_PEER_GETTER(const std::string&, getPeerPort)
QVCP_PEER_GETTER(int, getPeerPid)
QVCP_PEER_GETTER(uint32_t, getPeerUid)
QVCP_PEER_GETTER(uint32_t, getPeerGid)
QVCP_PEER_GETTER(const std::string&, getServerAddr)
QVCP_PEER_GETTER(const std::string&, getServerPort)
#undef QVCP_PEER_GETTER

unsigned QvcpRequest::answer(const QvcpPacket& packet) {
    if (!_connection) throw std::runtime_error("Only incoming packets can be used to answer!");
    return getQvcpConnection()->send(packet);
}

json& QvcpRequest::getDataJson() {
    // Parsing finishes before the assignment, so a parse error leaves _parsed as it was.
    if (emptyJson(_parsed) && _declaredDataLength != 0) _parsed = Qvcp::parseJson(_data);
    return _parsed;
}

const json& QvcpRequest::getDataJson() const {
    if (emptyJson(_parsed)) _parsed = Qvcp::parseJson(_data);
    return _parsed;
}

const json* QvcpRequest::stringMember(const std::string& name) const {
    // Members of other types count as absent: with {"n": 5}, hasParam("n") is false.
    if (_format != JSON || !_parsed.is_object()) return nullptr;
    auto it = _parsed.find(name);
    if (it == _parsed.end() || !it->is_string()) return nullptr;
    return &*it;
}

const std::string& QvcpRequest::operator[](const std::string& name) const {
    const json* member = stringMember(name);
    // The reference points into _parsed or at the shared fallback string, so it must not outlive
    // the request or a change to that member.
    return member ? member->get_ref<const std::string&>() : StringUtil::emptyString;
}

const std::string& QvcpRequest::getParam(const std::string& name, const char* pattern) const {
    const std::string& value = (*this)[name];
    // A missing member is matched too, through the fallback string, so the pattern decides whether
    // absence is accepted.
    if (!RegEx(pattern, 0).match(value, 0))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Invalid value for '" + name + "'");
    return value;
}

bool QvcpRequest::hasParam(const std::string& name) const {
    return stringMember(name) != nullptr;
}

std::string QvcpRequest::getLanguage() const {
    if (_parsed.is_object()) {
        auto it = _parsed.find("lang");
        if (it != _parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return "en";
}

void QvcpRequest::abort() {
    // Sets only the atomic flag; nothing is interrupted, and the request still has to be finished.
    _aborted = true;
}
