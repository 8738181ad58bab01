/*
 * Routes the socket's read and close events into the virtual handlers, turning reading on only
 * after both callbacks are set, and numbers connections from one atomic counter that starts at 1.
 */
#include "Socket/Connection.h"

#include "Util/TlsCert.h"

#include <atomic>

namespace {

std::atomic<uint64_t> nextId{1};

}  // namespace

Connection::Connection(ConnectionManager* manager, Socket&& socket)
    : _id(nextId.fetch_add(1, std::memory_order_relaxed)), _manager(manager), _socket(std::move(socket)) {
    _socket.setReadCb(
        [this](const uint8_t* data, size_t length, bool full) { return ioRead(data, length, full); });
    _socket.setCloseCb([this] { socketClosedHandler(); });
    _socket.wantRead(true);
}

Connection::~Connection() = default;

TlsCert Connection::getPeerCertificate() const {
    return _socket.getPeerCertificate();
}
