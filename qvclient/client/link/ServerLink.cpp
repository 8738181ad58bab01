/*
 * Packets, reply accounting and service states pass through static members here, so callers need
 * no object of their own. The sending and reply functions each copy the shared pointer once, test
 * the copy and forward to it; without a target they return false, zero or do nothing. The address
 * functions are pure string work on the configured server value, while the service functions share
 * one map under one mutex.
 */
#include "client/link/ServerLink.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/StringUtil.h"
#include "client/link/ClientVersion.h"
#include "client/link/ReplyBudget.h"

#include <stdexcept>

ProtocolClient* ServerLink::_client = nullptr;
std::atomic<ReplyBudget*> ServerLink::_replyBudget{nullptr};

void ServerLink::replied(const QvcpRequest& request, size_t bytes) noexcept {
    // The single load makes the test and the call use the same pointer, even if another thread
    // clears it in between.
    if (ReplyBudget* budget = _replyBudget.load()) budget->replied(request, bytes);
}

void ServerLink::awaitRoom(const QvcpRequest& request, size_t bytes) noexcept {
    if (ReplyBudget* budget = _replyBudget.load()) budget->awaitRoom(request, bytes);
}

bool ServerLink::send(const QvcpPacket& packet) {
    ProtocolClient* link = _client;
    if (!link) return false;
    // Any result but REFUSED counts as success, so true can also mean that the packet is merely
    // queued.
    return link->send(packet, true) != ProtocolClient::REFUSED;
}
bool ServerLink::sendFor(uint32_t uid, const QvcpPacket& packet) {
    if (uid == 0) return send(packet);
    ProtocolClient* link = _client;
    if (!link) return false;
    return link->sendFor(uid, packet) != ProtocolClient::REFUSED;
}

size_t ServerLink::pendingBytes() {
    ProtocolClient* link = _client;
    return link ? link->pendingBytes() : 0;
}

std::map<std::string, std::string> ServerLink::_serverConfig;
std::mutex ServerLink::_servicesMutex;
std::map<std::string, bool> ServerLink::_services;

std::string parseServerAddress(const std::string& value, int defaultPort) {
    if (value.rfind("socket:", 0) == 0) return value;
    auto hostPort = StringUtil::addrParseIpPort(value);
    if (!hostPort.second.empty()) return value;
    std::string host = value;
    if (!host.empty() && host.back() == ':') {
        host.pop_back();
        // The brackets keep the address's colons apart from the port's: "::1:" becomes "::1", then
        // "[::1]:788" with default port 788.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    }
    return host + ":" + std::to_string(defaultPort);
}

std::string replacePidMarker(std::string address, pid_t mainPid) {
    StringUtil::replaceAll("#pid#", std::to_string(mainPid), address);
    return address;
}

json authData(const std::string& hostId) {
    return json{{"host_id", hostId},
                {"version", ClientVersion::version},
                {"versionextra", ClientVersion::build},
                {"revision_int", ClientVersion::revisionInt}};
}

DataTarget dataConnectionTarget(const std::string& server, const std::string& offset, pid_t mainPid) {
    if (server.rfind("socket:", 0) == 0) {
        DataTarget target;
        // The NUL after the prefix is appended as a char, because a string literal would end
        // there.
        target.address =
            std::string("socket:") + '\0' + "qvclient-internal-transfer-" + std::to_string(mainPid);
        target.tls = false;
        return target;
    }
    auto hostPort = StringUtil::addrParseIpPort(server);
    std::string host = hostPort.first;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const int port = hostPort.second.empty() ? QVCP_DEFAULT_PORT : std::stoi(hostPort.second);
    // With no port given and offset "1" this yields 789; offset "-788" yields 0, which the range
    // check rejects.
    const long dataPort = long(port) + std::stoi(offset);
    if (dataPort < 1 || dataPort > 65535)
        throw std::runtime_error("Invalid port " + std::to_string(dataPort) + " for QVCP data socket");
    return DataTarget{host + ":" + std::to_string(dataPort), true};
}

void setServiceConnected(std::string& name, bool connected) {
    StringUtil::toLower(name);
    ServerLink::setConnected(name, connected);
}

std::vector<std::string> ServerLink::connectedServices() {
    std::lock_guard<std::mutex> lock(_servicesMutex);
    std::vector<std::string> names;
    // The names are copied under the lock, so the caller's list stays valid while services come
    // and go.
    for (const auto& entry : _services) names.push_back(entry.first);
    return names;
}

void ServerLink::setConnected(const std::string& lowerName, bool connected) {
    std::lock_guard<std::mutex> lock(_servicesMutex);
    if (connected)
        _services[lowerName] = true;
    else
        _services.erase(lowerName);
}
