#pragma once

#include "Util/Json.h"

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ProtocolClient;
class QvcpPacket;
class QvcpRequest;
class ReplyBudget;

// Default port of the panel server's QVCP link.
inline constexpr int QVCP_DEFAULT_PORT = 788;

// "socket:..." and values with a port stay as they are; a bare host gets
// ":<defaultPort>". A value ending in ':' (empty port) loses that colon,
// is bracketed when it still holds a ':' (an IPv6 address) and gets the
// default port. An unbracketed IPv6 address with no trailing colon is split
// at its last colon like any value and so kept unchanged.
std::string parseServerAddress(const std::string& value, int defaultPort);

// Every "#pid#" replaced by the decimal pid (the agent's main process), so
// that test set-ups can give each agent its own socket.
std::string replacePidMarker(std::string address, pid_t mainPid);

// The "AUTH" data: host id and this build's version.
json authData(const std::string& hostId);

// Where the data connections of transfers go, worked out from the configured
// `server` value and the server's data-port offset.
struct DataTarget {
    std::string address;
    bool tls = true;
};
// A TCP server: the server's host (bracketed when it holds a ':') and its port
// (788 when none is given) plus the offset. Throws std::invalid_argument or
// std::out_of_range ("stoi") for numbers that are no 32-bit integers and
// std::runtime_error "Invalid port <n> for QVCP data socket" for a port
// outside 1..65535. A UNIX-socket server: the abstract socket
// "qvclient-internal-transfer-<mainPid>", without TLS.
DataTarget dataConnectionTarget(const std::string& server, const std::string& offset, pid_t mainPid);

// Lower-cases name in place and adds it to (true) or removes it from (false)
// the set of connected local services. Any thread.
void setServiceConnected(std::string& name, bool connected);

// The process-wide state of the link to the panel server.
//
// Threads: client() may be read from any thread once the worker has made the
// link (it is set before the job queue's threads start and cleared by
// ClientChild's destructor after they have been joined); send through it with
// ProtocolClient::send, which any thread may call. The server configuration
// belongs to the worker's loop thread. The connected-services set has its own
// lock and may be used from any thread.
class ServerLink {
public:
    ServerLink() = delete;

    static ProtocolClient* client() { return _client; }
    static void setClient(ProtocolClient* client) { _client = client; }
    // Sends on the link, queued while it is down or not yet authenticated;
    // false when the worker has no link or the held packets are at their
    // bound (nothing was queued then). Any thread.
    static bool send(const QvcpPacket& packet);
    // The same for a packet a local user made the agent send (a command it
    // forwards): while held, or unwritten on a connected link, it counts
    // against that user's share of the held bytes and all users' part,
    // which leave the rest of the bound to the system's own packets; false
    // past either. Root's (uid 0) are the
    // system's. Any thread.
    static bool sendFor(uint32_t uid, const QvcpPacket& packet);
    // Of the held bound: what all local users together and each one may hold.
    static size_t usersHeldShare(size_t heldLimit) { return heldLimit / 2; }
    static size_t userHeldShare(size_t heldLimit) { return heldLimit / 8; }
    // Bytes sent on the connected link and not yet written (held packets do
    // not count); 0 without a link. Cheap: a sender of periodic packets asks
    // it to skip a turn while its previous packet is still unsent. Any
    // thread.
    static size_t pendingBytes();

    // The bound of each customer's unsent replies (set by the worker while
    // its job queue runs, cleared before the budget goes; null: none), and
    // the report of one reply to a panel request. Any thread.
    static void setReplyBudget(ReplyBudget* budget) { _replyBudget = budget; }
    static void replied(const QvcpRequest& request, size_t bytes) noexcept;
    // Before a reply of `bytes` to a panel request is queued: waits while
    // the link has no room for it (ReplyBudget::awaitRoom). Any thread.
    static void awaitRoom(const QvcpRequest& request, size_t bytes) noexcept;

    // Replaced as a whole by every "AUTH_OK" carrying "serverConfig".
    static std::map<std::string, std::string>& serverConfig() { return _serverConfig; }

    // The connected services in name order.
    static std::vector<std::string> connectedServices();
    static void setConnected(const std::string& lowerName, bool connected);

private:
    static ProtocolClient* _client;
    static std::atomic<ReplyBudget*> _replyBudget;
    static std::map<std::string, std::string> _serverConfig;
    static std::mutex _servicesMutex;
    static std::map<std::string, bool> _services;
};
