#include "Socket/ProtocolClient.h"

#include "Socket/Connection.h"
#include "Socket/SerializableInterface.h"
#include "Socket/Socket.h"
#include "Util/Log.h"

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

void ProtocolClient::flushHeld() {
    // A socket that is already closed takes nothing and leaves the queue as
    // it was: the packets wait for the next connection.
    if (_connection && !_held.empty()) _connection->sendRaw(_held);
    if (!_held.empty()) return;
    _refusing = false;
    _refusingUsers = false;
    _usersHeld = 0;
    _heldByUser.clear();
}

bool ProtocolClient::hold(const SerializableInterface& object, const uint32_t* user) {
    const bool shared = user && (_usersLimit > 0 || _userLimit > 0);
    if (_heldLimit == 0 && !shared) {
        object.serialize(_held);
        return true;
    }
    ChunkQueue one;
    object.serialize(one);
    const size_t held = _held.size();
    if (_heldLimit > 0 && held + one.size() > _heldLimit) {
        if (!_refusing)
            QV_LOG(Log::WARNING, Log::Category::Socket,
                   "[%s] %zu bytes are held for the link (limit %zu): packets are refused until it is back",
                   getName().c_str(), held, _heldLimit);
        _refusing = true;
        return false;
    }
    if (shared) {
        auto it = _heldByUser.find(*user);
        const size_t own = it == _heldByUser.end() ? 0 : it->second;
        if ((_userLimit > 0 && own + one.size() > _userLimit) ||
            (_usersLimit > 0 && _usersHeld + one.size() > _usersLimit)) {
            if (!_refusingUsers)
                QV_LOG(Log::WARNING, Log::Category::Socket,
                       "[%s] local user %u has %zu bytes held for the link, all users %zu (share %zu, all "
                       "users %zu): users' packets past their share are refused until it is back",
                       getName().c_str(), unsigned(*user), own, _usersHeld, _userLimit, _usersLimit);
            _refusingUsers = true;
            return false;
        }
        _heldByUser[*user] = own + one.size();
        _usersHeld += one.size();
    }
    _held.add(one);
    return true;
}

bool ProtocolClient::roomOnLink(const SerializableInterface& object) {
    if (_heldLimit == 0) return true;
    // A peer that is connected but does not read holds the output as surely
    // as a link that is down.
    // An idle link takes any one packet, as large as it may be.
    const size_t pending = _connection->pendingBytes();
    if (pending == 0) {
        _refusing = false;
        return true;
    }
    if (pending < _heldLimit) {
        ChunkQueue one;
        object.serialize(one);
        if (pending + one.size() <= _heldLimit) {
            _refusing = false;
            return true;
        }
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
    std::lock_guard<std::mutex> lock(_mutex);
    if (_connection && gateOpen()) {
        if (hold && !roomOnLink(object)) return REFUSED;
        unsigned result = _connection->send(object);
        // A connection whose peer has gone stays until its running requests
        // finish; what they send then is held for the next link, not lost.
        if (result == 1 && hold && !this->hold(object, user)) return REFUSED;
        return result;
    }
    if (hold && !this->hold(object, user)) return REFUSED;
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
