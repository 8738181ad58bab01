#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Util/Json.h"

namespace {

// The panel link's send path for packets that must not be lost (the
// daemons' reports, the agent's answers): range(0) the packet's data bytes;
// range(1) 0 sends on an open link, 1 holds each packet behind a closed
// gate and flushes them 64 at a time. The loop writes every 64 packets to a
// peer that drains a socketpair on a thread of its own, so the figure
// covers taking the packet, queueing it and writing it.
void BM_ProtocolClientSend(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const bool held = state.range(1) != 0;
    signal(SIGPIPE, SIG_IGN);
    EventLoop loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    ProtocolClient link(
        "QVCP", loop,
        [](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* connection = new QvcpConnection(manager, std::move(socket));
            manager->addConnection(connection);
            return connection;
        },
        nullptr);
    link.setDisconnectCb([](ProtocolClient&) { return false; });
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::thread drain([fd = fds[1]] {
        char buffer[1 << 16];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    link.setAuthRequired(held);
    link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
    if (!held) link.setAuthenticated(true);
    const QvcpPacket packet("backup.backup.status", json{{"pad", std::string(size, 'x')}}, 1);
    size_t sent = 0;
    for (auto _ : state) {
        if (link.send(packet, true) == ProtocolClient::REFUSED) std::abort();
        if (++sent % 64 != 0) continue;
        if (held) link.setAuthenticated(true);
        while (link.pendingBytes() > 0) loop.run();
        if (held) link.setAuthenticated(false);
    }
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(sent * size));
    shutdown(fds[1], SHUT_RDWR);
    drain.join();
    close(fds[1]);
}

}  // namespace

BENCHMARK(BM_ProtocolClientSend)->Args({200, 0})->Args({64 << 10, 0})->Args({200, 1})->Args({64 << 10, 1});
