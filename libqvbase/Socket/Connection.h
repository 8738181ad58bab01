#pragma once

#include "Socket/Socket.h"

#include <cstdint>

class ChunkQueue;
class ConnectionManager;
class SerializableInterface;
class TlsCert;

// Base of every protocol connection over one Socket, owned by its
// ConnectionManager. The socket's read and close events arrive as ioRead()
// and socketClosedHandler() on the loop thread. A connection never deletes
// itself: it calls ConnectionManager::markConnectionCleanup() and the manager
// deletes it later on the loop thread.
class Connection {
public:
    // Takes the socket over and turns reading on. Loop thread.
    Connection(ConnectionManager* manager, Socket&& socket);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Returns the bytes consumed; 0 with bufferFull set aborts the connection.
    virtual size_t ioRead(const uint8_t* data, size_t length, bool bufferFull) = 0;
    virtual void socketClosedHandler() = 0;
    virtual void abort() = 0;
    // Results are Socket::SendResult values: queued, closed, or queued with
    // back-pressure.
    virtual uint32_t send(const SerializableInterface& object) = 0;
    virtual uint32_t sendRaw(ChunkQueue& chunks) = 0;

    bool operator==(const Connection& other) const { return this == &other; }

    bool hasTls() const { return _socket.hasTls(); }
    unsigned long getLastTlsErrno() const { return _socket.getLastTlsErrno(); }
    TlsCert getPeerCertificate() const;

    ConnectionManager* getManager() const { return _manager; }
    // Unique for the process's life: other threads name the connection by
    // it (ConnectionPost), never by its address, which a later one may get.
    uint64_t id() const { return _id; }
    // Bytes queued on the socket and not yet written. Any thread.
    size_t pendingBytes() const { return _socket.pendingBytes(); }
    // Bytes written so far (Socket::writtenBytes). Any thread.
    uint64_t writtenBytes() const { return _socket.writtenBytes(); }

protected:
    const uint64_t _id;
    ConnectionManager* _manager;
    Socket _socket;
};
