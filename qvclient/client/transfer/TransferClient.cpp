#include "client/transfer/TransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "client/link/ServerLink.h"
#include "client/local/ServiceSocket.h"

#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

std::mutex TransferClient::_mutex;
EventLoop* TransferClient::_loop = nullptr;
TlsContext* TransferClient::_tlsContext = nullptr;
std::string TransferClient::_address;
uid_t TransferClient::_serverUid = uid_t(-1);
WatcherPtr<EventWatcherAsync> TransferClient::_cleanupWatcher;
std::list<TransferClient*> TransferClient::_active;
std::list<TransferClient*> TransferClient::_finished;
std::map<std::string, size_t> TransferClient::_perOwner;
size_t TransferClient::_boundTotal = 0;
size_t TransferClient::_boundPerOwner = 0;
size_t TransferClient::_building = 0;

namespace {
// Files of deleted transfers still being let go, in all and per owner.
// Their own mutex, taken after _mutex where both are held: a destructor
// counts here, and a destructor may run under _mutex (a create that failed).
std::mutex lingerMutex;
size_t lingering = 0;
std::map<std::string, size_t> lingeringPerOwner;
std::condition_variable lingerDone;
}  // namespace

namespace {

const std::string unixPrefix = "socket:";

bool isUnixAddress(const std::string& address) {
    return address.compare(0, unixPrefix.size(), unixPrefix) == 0;
}

// What connect() would refuse, checked before anything is built.
bool usableAddress(const std::string& address) {
    if (address.empty()) return false;
    if (isUnixAddress(address) && address.size() - unixPrefix.size() + 1 > sizeof(sockaddr_un::sun_path))
        return false;
    return true;
}

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

}  // namespace

// The reconnecting connector of one transfer. Built only once the transfer is
// complete, so its callbacks never meet a half-built subclass, and deleted
// with the transfer on the loop thread.
class TransferClient::Link : public SocketClient {
public:
    Link(TransferClient& owner)
        : SocketClient("TransferClient", *owner._ownLoop, owner._ownTls,
                       [&owner](SocketClient&) { owner.connectFailed(); }),
          _owner(owner) {}

    void connected(Socket&& socket) override {
        // Any local user may bind an abstract name first: only the server's
        // own user gets the data.
        if (isUnixAddress(_owner._ownAddress)) {
            uint32_t uid = socket.getPeerUid();
            if (uid != _owner._ownServerUid)
                throw std::runtime_error("data connection peer has uid " + std::to_string(uid) +
                                         ", not the server's uid " + std::to_string(_owner._ownServerUid));
        }
        _owner.connected(std::move(socket));
    }

private:
    TransferClient& _owner;
};

void TransferClient::init(EventLoop* loop, TlsContext* tls, const std::string& address, uid_t serverUid) {
    QV_ASSERT_LOOP_THREAD(loop);
    std::lock_guard<std::mutex> lock(_mutex);
    _loop = loop;
    _tlsContext = tls;
    _address = address;
    _serverUid = serverUid == uid_t(-1) ? geteuid() : serverUid;
    // The old watcher goes; transfers that finished before this still get
    // deleted through the new one.
    _cleanupWatcher.reset();
    _cleanupWatcher = WatcherPtr<EventWatcherAsync>(loop->watchAsync([] { deleteFinished(); }));
    if (!_finished.empty()) _cleanupWatcher->trigger();
}

TransferClient::TransferClient(Directions direction, std::string cmd, uint32_t taskId, uint32_t random)
    : TransferClient(direction, std::move(cmd), taskId, random, [] {
          std::lock_guard<std::mutex> lock(_mutex);
          return std::make_tuple(_loop, _tlsContext, _address, _serverUid);
      }()) {}

TransferClient::TransferClient(Directions direction, std::string cmd, uint32_t taskId, uint32_t random,
                               std::tuple<EventLoop*, TlsContext*, std::string, uid_t>&& target)
    : _direction(direction),
      _cmd(std::move(cmd)),
      _taskId(taskId),
      _random(random),
      _ownLoop(std::get<0>(target)),
      _ownTls(std::get<1>(target)),
      _ownAddress(std::move(std::get<2>(target))),
      _ownServerUid(std::get<3>(target)) {
    QV_LOG(Log::DEBUG, Log::Category::Default,
           "Connecting to QvcpServer for data connection: " + _ownAddress);
    if (!_ownLoop || !usableAddress(_ownAddress)) {
        if (!_ownAddress.empty())
            QV_LOG(Log::ERR, Log::Category::Default,
                   "Failed to connect client TransferClient: unusable address");
        else
            QV_LOG(Log::ERR, Log::Category::Default,
                   "Unable to connect client TransferClient to an empty address!");
        throw std::runtime_error("Failed to connect to Server");
    }
}

TransferClient::~TransferClient() {
    // The socket first: it must not call back into a half-destroyed link.
    _socket.reset();
    _link.reset();
}

void TransferClient::startConnecting() {
    bool started = false;
    try {
        _link = std::make_unique<Link>(*this);
        started = _link->connect(_ownAddress);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "Failed to connect client TransferClient: %s", e.what());
    }
    if (!started) {
        // Registered already, and the link may only go on the loop thread.
        std::lock_guard<std::mutex> lock(_mutex);
        moveToFinished();
        throw std::runtime_error("Failed to connect to Server");
    }
}

void TransferClient::connected(Socket&& socket) {
    QV_ASSERT_LOOP_THREAD(_ownLoop);
    _socket = std::make_unique<Socket>(std::move(socket));
    _socket->setCloseCb([this] { finish(); });
    _socket->setReadCb([this](const uint8_t* data, size_t length, bool bufferFull) {
        return received(data, length, bufferFull);
    });
    if (_direction == Download || _direction == Both)
        _socket->setBuffEmptyCb([this] { sendBufferEmpty(true); });
    // The moved socket reads nothing until asked.
    _socket->wantRead(true);
}

void TransferClient::sendHeader(const json& description) {
    if (!_socket) throw std::runtime_error("Invalid use. no socket present");
    // Strict: text that is not UTF-8 throws here, before anything is sent.
    std::string text = description.dump(-1, ' ', false, json::error_handler_t::strict);
    auto* header = new std::vector<uint8_t>();
    header->reserve(13 + text.size());
    header->push_back(0x01);
    appendBigEndian(*header, _taskId);
    appendBigEndian(*header, _random);
    appendBigEndian(*header, uint32_t(text.size()));
    header->insert(header->end(), text.begin(), text.end());
    ChunkQueue queue;
    queue.add(header);
    // A closed socket reports itself through the close callback.
    _socket->send(queue);
    state = Streaming;
}

void TransferClient::wantRead(bool on) {
    if (_socket) _socket->wantRead(on);
}

void TransferClient::moveToFinished() {
    auto it = std::find(_active.begin(), _active.end(), this);
    if (it == _active.end()) return;
    _finished.splice(_finished.end(), _active, it);
    if (_cleanupWatcher) _cleanupWatcher->trigger();
}

void TransferClient::setBounds(size_t total, size_t perOwner) {
    std::lock_guard<std::mutex> lock(_mutex);
    _boundTotal = total;
    _boundPerOwner = perOwner;
}

void TransferClient::admitLocked(const std::string& owner) {
    size_t total = _boundTotal, perOwner = _boundPerOwner;
    if (total == 0) {
        // A transfer holds two or three descriptors (its socket, its file,
        // a directory): a quarter of the limit leaves most of them to the
        // rest of the agent.
        rlimit limit{};
        size_t max = 65536;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            max = size_t(limit.rlim_cur);
        total = std::max<size_t>(16, max / 4);
    }
    if (perOwner == 0) perOwner = std::max<size_t>(4, total / 8);
    size_t open = _finished.size() + _active.size() + _building;
    auto it = _perOwner.find(owner);
    size_t hers = it == _perOwner.end() ? 0 : it->second;
    {
        std::lock_guard<std::mutex> lock(lingerMutex);
        open += lingering;
        auto still = lingeringPerOwner.find(owner);
        if (still != lingeringPerOwner.end()) hers += still->second;
    }
    if (open >= total) throw TooMany("Too many transfers open");
    if (hers >= perOwner) throw TooMany("Too many transfers open for this account");
    // The last quarter is for owners with nothing open.
    if (hers > 0 && open >= total - total / 4) throw TooMany("Too many transfers open");
}

TransferClient::Reservation::Reservation(const std::string& owner) : _owner(owner) {
    std::lock_guard<std::mutex> lock(_mutex);
    admitLocked(owner);
    ++_perOwner[owner];
    ++_building;
    _taken = true;
}

TransferClient::Reservation::~Reservation() {
    if (!_taken) return;
    std::lock_guard<std::mutex> lock(_mutex);
    --_building;
    auto it = _perOwner.find(_owner);
    if (it != _perOwner.end() && --it->second == 0) _perOwner.erase(it);
}

void TransferClient::registerBuilt(TransferClient* transfer, Reservation* place) {
    try {
        std::lock_guard<std::mutex> lock(_mutex);
        if (place) transfer->_owner = place->_owner;
        _active.push_back(transfer);
        if (place) {
            // The place is the transfer's now: its count goes with it.
            --_building;
            place->_taken = false;
        }
    } catch (...) {
        // Outside _mutex: a destructor hands files to their thread.
        delete transfer;
        throw;
    }
}

void TransferClient::lingerBegin(const std::string& owner) {
    std::lock_guard<std::mutex> lock(lingerMutex);
    ++lingering;
    if (!owner.empty()) ++lingeringPerOwner[owner];
}

void TransferClient::lingerEnd(const std::string& owner) {
    std::lock_guard<std::mutex> lock(lingerMutex);
    if (lingering > 0) --lingering;
    auto it = lingeringPerOwner.find(owner);
    if (it != lingeringPerOwner.end() && --it->second == 0) lingeringPerOwner.erase(it);
    lingerDone.notify_all();
}

size_t TransferClient::openCount() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::lock_guard<std::mutex> still(lingerMutex);
    return _active.size() + _finished.size() + lingering;
}

size_t TransferClient::releasing() {
    std::lock_guard<std::mutex> lock(lingerMutex);
    return lingering;
}

void TransferClient::finish() {
    std::lock_guard<std::mutex> lock(_mutex);
    moveToFinished();
}

void TransferClient::closeForDeletion() {
    if (state != Done || !_socket || !_socket->hasTls() || _socket->isClosed() || !_socket->buffEmpty())
        return;
    // No callback into a transfer that is about to go.
    _socket->setCloseCb(nullptr);
    _socket->setReadCb(nullptr);
    _socket->shutdown();
}

void TransferClient::deleteFinished() {
    // Taken out under the lock, deleted outside it: a connector's failure
    // callback holds the connector's lock and then finishes, while deleting a
    // connector takes that lock. Only this thread deletes, so a transfer found
    // under the lock stays valid here.
    std::list<TransferClient*> finished;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        QV_ASSERT_LOOP_THREAD(_loop);
        finished.swap(_finished);
        for (TransferClient* transfer : finished) {
            if (transfer->_owner.empty()) continue;
            auto it = _perOwner.find(transfer->_owner);
            if (it != _perOwner.end() && --it->second == 0) _perOwner.erase(it);
        }
    }
    for (TransferClient* transfer : finished) {
        try {
            transfer->closeForDeletion();
        } catch (const std::exception& e) {
            QV_LOG(Log::WARNING, Log::Category::Default, "Closing data connection failed: %s", e.what());
        }
        delete transfer;
    }
}

void TransferClient::destroyAll() {
    std::list<TransferClient*> all;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        QV_ASSERT_LOOP_THREAD(_loop);
        all.swap(_finished);
        all.splice(all.end(), _active);
        _perOwner.clear();
        _cleanupWatcher.reset();
        _loop = nullptr;
        _tlsContext = nullptr;
        _address.clear();
        _serverUid = uid_t(-1);
    }
    for (TransferClient* transfer : all) delete transfer;
    // Files the deleted transfers let go of on their file threads: a while
    // for them to be closed and removed, never longer, since a customer's
    // file may never answer.
    std::unique_lock<std::mutex> lock(lingerMutex);
    lingerDone.wait_for(lock, std::chrono::seconds(2), [] { return lingering == 0; });
}

TransferClient* TransferClient::findActive(const std::function<bool(const TransferClient&)>& pred) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (TransferClient* transfer : _active)
        if (pred(*transfer)) return transfer;
    return nullptr;
}

std::string TransferClient::currentAddress() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _address;
}

void TransferClient::sendStatus(const std::string& replyName, uint32_t taskId, bool success, uint32_t random,
                                const std::string& detail, int httpStatus, const json& base) {
    QvcpPacket packet(replyName, 1);
    packet.setTaskId(taskId);
    json data = base;
    data["success"] = success;
    if (random != 0) data["random"] = random;
    if (!detail.empty()) data["detail"] = detail;
    data["httpStatus"] = httpStatus;
    packet.setData(data);
    if (ProtocolClient* link = ServerLink::client()) link->send(packet, true);
}

void TransferClient::sendStatus(const QvcpRequest& request, bool success, const std::string& detail,
                                int httpStatus) {
    uint32_t random = 0;
    const json& payload = request.getDataJson();
    if (payload.is_object()) {
        auto it = payload.find("random");
        if (it != payload.end()) random = uint32_t(jsonIntegerBits<int32_t>(*it, "random"));
    }
    sendStatus(request.getCmd() + ".status", request.getTaskId(), success, random, detail, httpStatus,
               nullptr);
}

void replyStatus(const QvcpRequest& request, const json& data) {
    QvcpPacket reply(request, data, ".status");
    if (ProtocolClient* link = ServerLink::client()) link->send(reply, true);
}

void replyStatusIfRoot(const QvcpRequest& request, const json& data) {
    if (request.getPeerUid() != 0)
        throw std::runtime_error("Request '" + request.getCmd() + "' not allowed for unprivileged users.");
    replyStatus(request, data);
}

void replyStatusToService(const std::string& service, const QvcpRequest& request, const json& data) {
    QvcpPacket reply(request, data, ".status");
    ServiceSocket::sendToService(service, reply);
}
