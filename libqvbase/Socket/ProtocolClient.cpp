#include "Socket/ProtocolClient.h"

#include "Socket/Connection.h"
#include "Socket/SerializableInterface.h"
#include "Socket/Socket.h"
#include "Util/Log.h"

#include <algorithm>

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory,
                               FailureCb failure)
    : SocketClient(std::move(name), loop, std::move(failure)),
      ConnectionManager(&loop),
      _factory(std::move(factory)) {}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory, long maxDelay,
                               long reconnectLimit, FailureCb failure)
    : SocketClient(std::move(name), loop, maxDelay, reconnectLimit, std::move(failure)),
      ConnectionManager(&loop),
      _factory(std::move(factory)) {}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, TlsContext* ctx, ConnectionFactory factory,
                               FailureCb failure)
    : SocketClient(std::move(name), loop, ctx, std::move(failure)),
      ConnectionManager(&loop),
      _factory(std::move(factory)) {}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, TlsContext* ctx, ConnectionFactory factory,
                               long maxDelay, long reconnectLimit, FailureCb failure)
    : SocketClient(std::move(name), loop, ctx, maxDelay, reconnectLimit, std::move(failure)),
      ConnectionManager(&loop),
      _factory(std::move(factory)) {}

ProtocolClient::~ProtocolClient() = default;

void ProtocolClient::setConnectCb(ConnectCb cb) {
    _connectCb = std::move(cb);
}

void ProtocolClient::setDisconnectCb(DisconnectCb cb) {
    _disconnectCb = std::move(cb);
}

void ProtocolClient::setAuthRequired(bool required) {
    std::lock_guard<std::mutex> lock(_mutex);
    _authRequired = required;
}

void ProtocolClient::setAuthenticated(bool authenticated) {
    std::lock_guard<std::mutex> lock(_mutex);
    _authenticated = authenticated;
    if (authenticated) flushHeld();
}

bool ProtocolClient::getAuthenticated() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _authenticated;
}

bool ProtocolClient::lastGateWasOpen() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastGateOpen;
}

long ProtocolClient::getLastTlsErrno() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastTlsErrno;
}

void ProtocolClient::setHeldLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    _heldLimit = bytes;
}

void ProtocolClient::setHeldShares(size_t allUsers, size_t perUser) {
    std::lock_guard<std::mutex> lock(_mutex);
    _usersLimit = allUsers;
    _userLimit = perUser;
}

void ProtocolClient::pruneWritten() {
    while (!_onLink.empty() && _onLink.front().written->load(std::memory_order_acquire)) {
        uncount(_onLink.front());
        _onLink.pop_front();
    }
}

void ProtocolClient::uncount(const Kept& kept) {
    if (!kept.counted) return;
    auto it = _byUser.find(kept.user);
    if (it != _byUser.end()) {
        it->second -= std::min(it->second, kept.size());
        if (it->second == 0) _byUser.erase(it);
    }
    _usersBytes -= std::min(_usersBytes, kept.size());
    if (_usersBytes == 0) _refusingUsers = false;
}

unsigned ProtocolClient::putOnLink(std::deque<Kept>& packets) {
    ChunkQueue queue;
    for (Kept& kept : packets) {
        kept.written = std::make_shared<std::atomic<bool>>(false);
        // Borrowed from the kept copy: the notice keeps it alive and leaves
        // the queue only after it.
        queue.add(kept.bytes->data(), kept.size());
        // The sender's own notices, the first time only.
        if (kept.notices) queue.add(*kept.notices);
        kept.notices.reset();
        queue.addNotice([bytes = kept.bytes, written = kept.written] {
            written->store(true, std::memory_order_release);
        });
    }
    // A socket that is already closed takes nothing: the packets stay where
    // they were for the next connection.
    const unsigned result = _connection->sendRaw(queue);
    if (result == 1) return result;
    for (Kept& kept : packets) _onLink.push_back(std::move(kept));
    packets.clear();
    return result;
}

void ProtocolClient::flushHeld() {
    if (_connection && !_held.empty()) {
        size_t bytes = 0;
        for (const Kept& kept : _held) bytes += kept.size();
        if (putOnLink(_held) != 1) _heldBytes -= std::min(_heldBytes, bytes);
    }
    if (!_held.empty()) return;
    _heldBytes = 0;
    _refusing = false;
}

bool ProtocolClient::hold(Kept& kept) {
    if (_heldLimit > 0 && _heldBytes + kept.size() > _heldLimit) {
        if (!_refusing)
            QV_LOG(Log::WARNING, Log::Category::Socket,
                   "[%s] %zu bytes are held for the link (limit %zu): packets are refused until it is back",
                   getName().c_str(), _heldBytes, _heldLimit);
        _refusing = true;
        return false;
    }
    _heldBytes += kept.size();
    _held.push_back(std::move(kept));
    return true;
}

bool ProtocolClient::takeForUser(Kept& kept, bool onIdleLink) {
    if (_usersLimit == 0 && _userLimit == 0) return true;
    auto it = _byUser.find(kept.user);
    const size_t own = it == _byUser.end() ? 0 : it->second;
    const bool idle = onIdleLink && own == 0;
    if (!idle && ((_userLimit > 0 && own + kept.size() > _userLimit) ||
                  (_usersLimit > 0 && _usersBytes + kept.size() > _usersLimit))) {
        if (!_refusingUsers)
            QV_LOG(Log::WARNING, Log::Category::Socket,
                   "[%s] local user %u has %zu bytes held for the link, all users %zu (share %zu, all "
                   "users %zu): users' packets past their share are refused until they are written",
                   getName().c_str(), unsigned(kept.user), own, _usersBytes, _userLimit, _usersLimit);
        _refusingUsers = true;
        return false;
    }
    _byUser[kept.user] = own + kept.size();
    _usersBytes += kept.size();
    kept.counted = true;
    return true;
}

bool ProtocolClient::roomOnLink(size_t bytes) {
    if (_heldLimit == 0) return true;
    // A peer that is connected but does not read holds the output as surely
    // as a link that is down.
    // An idle link takes any one packet, as large as it may be.
    const size_t pending = _connection->pendingBytes();
    if (pending == 0 || pending + bytes <= _heldLimit) {
        _refusing = false;
        return true;
    }
    if (!_refusing)
        QV_LOG(Log::WARNING, Log::Category::Socket,
               "[%s] %zu bytes wait to be written on the link (limit %zu): packets are refused until the "
               "peer reads",
               getName().c_str(), pending, _heldLimit);
    _refusing = true;
    return false;
}

unsigned ProtocolClient::send(const SerializableInterface& object, bool hold) {
    return send(object, hold, nullptr);
}

unsigned ProtocolClient::sendFor(uint32_t uid, const SerializableInterface& object) {
    return send(object, true, &uid);
}

unsigned ProtocolClient::send(const SerializableInterface& object, bool hold, const uint32_t* user) {
    if (!hold) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _connection && gateOpen() ? _connection->send(object) : 2;
    }
    // Serialized before the lock: other senders need not wait for it. Only
    // the copy goes on: the serialization's buffers are freed while hot and
    // serve the next packet, where keeping them beside the copy until
    // written made every batch fault in fresh pages.
    Kept kept;
    {
        auto serialized = std::make_unique<ChunkQueue>();
        object.serialize(*serialized);
        auto bytes = std::make_shared<std::string>();
        serialized->copyTo(*bytes);
        kept.bytes = std::move(bytes);
        serialized->dropBytes();
        if (!serialized->empty()) kept.notices = std::move(serialized);
    }
    if (user) kept.user = *user;
    std::lock_guard<std::mutex> lock(_mutex);
    pruneWritten();
    const bool onLink = _connection && gateOpen();
    if (onLink && !roomOnLink(kept.size())) return REFUSED;
    if (user && !takeForUser(kept, onLink && _connection->pendingBytes() == 0)) return REFUSED;
    if (onLink) {
        std::deque<Kept> one;
        one.push_back(std::move(kept));
        const unsigned result = putOnLink(one);
        if (result != 1) return result;
        // A connection whose peer has gone stays until its running requests
        // finish; what they send then is held for the next link, not lost.
        kept = std::move(one.front());
    }
    if (!this->hold(kept)) {
        uncount(kept);
        return REFUSED;
    }
    return 2;
}

unsigned ProtocolClient::sendAuth(const SerializableInterface& object) {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connection ? _connection->send(object) : 1;
}

unsigned ProtocolClient::sendIfAuthenticated(const SerializableInterface& object) {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connection && gateOpen() ? _connection->send(object) : 1;
}

bool ProtocolClient::hasConnection() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connection != nullptr;
}

size_t ProtocolClient::pendingBytes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connection ? _connection->pendingBytes() : 0;
}

ProtocolClient::StreamPosition ProtocolClient::streamPosition() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_connection) return {};
    // Written first: bytes written in between move from pending to written
    // and the end reads at most that much early, never late.
    const uint64_t written = _connection->writtenBytes();
    return {_connection, written, written + _connection->pendingBytes(), _serial};
}

void ProtocolClient::connected(Socket&& socket) {
    Connection* connection = _factory(this, std::move(socket));
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _connection = connection;
        ++_serial;
        _lastTlsErrno = 0;
    }
    if (_connectCb) _connectCb(*this);
    std::lock_guard<std::mutex> lock(_mutex);
    if (gateOpen()) flushHeld();
}

void ProtocolClient::cleanupHandler() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The socket writes no more: what it left unwritten goes out on the
        // next connection, ahead of what was held meanwhile. A packet cut
        // off halfway is sent again whole; the peer drops the torn one with
        // its connection.
        pruneWritten();
        for (auto it = _onLink.rbegin(); it != _onLink.rend(); ++it) {
            if (it->written->load(std::memory_order_acquire)) {
                uncount(*it);
                continue;
            }
            it->written.reset();
            _heldBytes += it->size();
            _held.push_front(std::move(*it));
        }
        _onLink.clear();
        if (_connection) _lastTlsErrno = long(_connection->getLastTlsErrno());
        _lastGateOpen = _connection && gateOpen();
        _authenticated = false;
        _connection = nullptr;
    }
    ConnectionManager::cleanupHandler();
    if (!_disconnectCb || _disconnectCb(*this)) {
        setReconnectDelay(1);
        connectStart();
    }
}
