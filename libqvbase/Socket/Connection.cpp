#include "Socket/Connection.h"

#include "Util/TlsCert.h"

Connection::Connection(ConnectionManager* manager, Socket&& socket)
    : _manager(manager), _socket(std::move(socket)) {
    _socket.setReadCb(
        [this](const uint8_t* data, size_t length, bool full) { return ioRead(data, length, full); });
    _socket.setCloseCb([this] { socketClosedHandler(); });
    _socket.wantRead(true);
}

Connection::~Connection() = default;

TlsCert Connection::getPeerCertificate() const {
    return _socket.getPeerCertificate();
}
