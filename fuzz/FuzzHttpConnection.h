#pragma once

// An HTTP connection that a harness feeds by hand through ioRead, on one end
// of a socket pair, with the input it feeds: the fuzzer's bytes after the
// first, which seeds the sizes of the pieces the input is cut into (so that
// the fuzzer chooses where reads are cut).

#include "Http/HttpConnection.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The loop and connection manager all inputs of a harness share; a harness
// holds one as a static and may derive from it for more set-up.
struct FuzzHttpRig {
    FuzzHttpRig() {
        Socket::init(loop);
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
    }
    EventLoop loop;
    ConnectionManager manager{&loop};
};

// One input's connection, owned by the rig's manager. The destructor closes
// it as the peer's hang-up would and has the manager delete it, so nothing is
// left for the next input. False (and no connection) for an empty input or
// when no socket pair could be made.
class FuzzHttpConnection {
public:
    FuzzHttpConnection(FuzzHttpRig& rig, const uint8_t* data, size_t size) : _rig(rig) {
        if (size < 1) return;
        _state = data[0] * 2654435761u + 1;
        _data = data + 1;
        _size = size - 1;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fds) != 0) return;
        // A small kernel buffer: answers a client does not read back up in
        // the connection's own queue after a few KiB.
        int small = 4096;
        setsockopt(_fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        _conn = new HttpConnection(&rig.manager, Socket(rig.loop, _fds[0], nullptr, Socket::TLS_CONTEXT_ROLE),
                                   nullptr);
        rig.manager.addConnection(_conn);
    }
    ~FuzzHttpConnection() {
        if (!_conn) return;
        _conn->socketClosedHandler();
        _rig.manager.callbackHandler();
        // A request still being read would wait for its read time-out: end it.
        _rig.manager.markConnectionCleanup(*_conn);
        close(_fds[1]);
        _rig.manager.cleanupHandler();
    }
    FuzzHttpConnection(const FuzzHttpConnection&) = delete;
    FuzzHttpConnection& operator=(const FuzzHttpConnection&) = delete;

    explicit operator bool() const { return _conn != nullptr; }
    HttpConnection* operator->() const { return _conn; }

    // The client's end of the socket pair (the connection owns the other).
    int clientFd() const { return _fds[1]; }
    // The input to feed, without the seed byte.
    const uint8_t* data() const { return _data; }
    size_t size() const { return _size; }
    // The next piece size, below bound.
    size_t nextPiece(size_t bound) {
        _state = _state * 1103515245u + 12345u;
        return (_state >> 16) % bound;
    }

private:
    FuzzHttpRig& _rig;
    int _fds[2] = {-1, -1};
    HttpConnection* _conn = nullptr;
    const uint8_t* _data = nullptr;
    size_t _size = 0;
    uint32_t _state = 0;
};
