#pragma once

#include "QvcpLogLines.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvcptest {

// Hand-made wire bytes of one packet.
inline std::string wire(const std::string& cmd, const std::string& data, uint32_t task = 0,
                        unsigned version = 1, unsigned format = 1, uint8_t flagBits = 4) {
    std::string h(16, '\0');
    h[0] = char(flagBits | (version & 7) << 3);
    h[2] = char(cmd.size() & 0xFF);
    h[3] = char(cmd.size() >> 8);
    for (int i = 0; i < 4; i++) {
        h[4 + i] = char(data.size() >> (8 * i));
        h[8 + i] = char(task >> (8 * i));
    }
    h[12] = char((format & 0xF) << 1);
    return h + cmd + data;
}

// A packet read back from the far end of a socket pair.
struct Packet {
    std::string header;
    std::string cmd;
    std::string data;
    uint32_t task = 0;
    json parsed() const { return json::parse(data); }
};

// The whole packets in bytes, in order (a torn one at the end is left out).
inline std::vector<Packet> cutPackets(const std::string& bytes) {
    std::vector<Packet> packets;
    size_t at = 0;
    auto u8 = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
    while (bytes.size() - at >= 16) {
        const size_t cl = u8(2) | u8(3) << 8;
        const size_t dl = u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24;
        if (bytes.size() - at < 16 + cl + dl) break;
        Packet p;
        p.header = bytes.substr(at, 16);
        p.task = u8(8) | u8(9) << 8 | u8(10) << 16 | u8(11) << 24;
        p.cmd = bytes.substr(at + 16, cl);
        p.data = bytes.substr(at + 16 + cl, dl);
        packets.push_back(std::move(p));
        at += 16 + cl + dl;
    }
    return packets;
}

// Collects the bytes that arrive on a descriptor and cuts them into packets.
class PeerReader {
public:
    explicit PeerReader(int fd) : _fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
    // Reads what is there; true when a whole packet was taken into p.
    bool take(Packet& p) {
        char buf[65536];
        ssize_t n;
        while ((n = read(_fd, buf, sizeof buf)) > 0) _buf.append(buf, size_t(n));
        if (n == 0) _eof = true;
        if (_buf.size() < 16) return false;
        auto u8 = [&](size_t i) { return uint32_t(uint8_t(_buf[i])); };
        size_t cl = u8(2) | u8(3) << 8;
        size_t dl = u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24;
        if (_buf.size() < 16 + cl + dl) return false;
        p.header = _buf.substr(0, 16);
        p.task = u8(8) | u8(9) << 8 | u8(10) << 16 | u8(11) << 24;
        p.cmd = _buf.substr(16, cl);
        p.data = _buf.substr(16 + cl, dl);
        _buf.erase(0, 16 + cl + dl);
        return true;
    }
    bool eof() {
        Packet p;
        take(p);
        return _eof;
    }

private:
    int _fd;
    std::string _buf;
    bool _eof = false;
};

// A loop with every time-out manager of the socket and QVCP layers bound.
class QvcpLoopTest : public ::testing::Test {
protected:
    QvcpLoopTest() {
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
        QvcpConnection::init(loop);
        QvcpTask::init(loop);
    }
    ~QvcpLoopTest() override {
        QvcpConnection::qvcp_debug = false;
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        QvcpConnection::_timeoutManager.release();
        QvcpTask::_timeoutManager.release();
    }
    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(loop, pred, limit);
    }

    EventLoop loop;
    qvcptest::LogLines log;
};

// A QvcpConnection over one end of a UNIX socket pair; the test holds the
// other end.
class PairTest : public QvcpLoopTest {
protected:
    PairTest() : manager(&loop) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        conn = new QvcpConnection(&manager, Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        manager.addConnection(conn);
        conn->setRequestCompleteCb([this](QvcpRequest& r) {
            received.push_back(&r);
            if (onRequest) onRequest(r);
        });
    }
    ~PairTest() override {
        if (peer >= 0) close(peer);
    }
    // Writes raw bytes to the connection's socket.
    void peerWrite(const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Feeds bytes straight into the parser.
    size_t feed(const std::string& bytes) {
        return conn->ioRead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
    }
    // The next packet the connection sends.
    bool readPacket(PeerReader& r, Packet& p) {
        bool got = false;
        runUntil([&] { return got = got || r.take(p); });
        return got;
    }

    ConnectionManager manager;
    QvcpConnection* conn;
    int peer = -1;
    std::vector<QvcpRequest*> received;
    std::function<void(QvcpRequest&)> onRequest;
};

}  // namespace qvcptest
