/*
 * Measures the speed and CPU cost of moving 100 MiB between two sockets over TCP loopback, plain
 * or with TLS, from memory or from a file. The payload, its file and the TLS contexts are built
 * once and shared by the cases that use them. Each iteration makes its own loop and socket pair,
 * queues the payload on the accepted end and runs the loop until the connecting end has counted
 * every byte.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Socket/TlsContext.h"
#include "Util/EventLoop.h"
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsKey.h"

namespace {

constexpr size_t PAYLOAD = 100u << 20;

const std::string& payload() {
    static const std::string data = [] {
        std::string s(PAYLOAD, '\0');
        // Takes bits 24 to 31 of the product, so neighbouring bytes differ: i = 1 gives 0x9E, i =
        // 2 gives 0x3C.
        for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 2654435761u >> 24);
        return s;
    }();
    return data;
}

// The payload as a file, written once per run.
const std::string& payloadFile() {
    static const std::string path = [] {
        char name[] = "/tmp/qvbench-socket.XXXXXX";
        int fd = mkstemp(name);
        const std::string& p = payload();
        size_t off = 0;
        while (off < p.size()) {
            // A write may take only part of the data, so the loop continues from where it stopped.
            ssize_t n = ::write(fd, p.data() + off, p.size() - off);
            if (n <= 0) std::abort();
            off += size_t(n);
        }
        ::close(fd);
        std::atexit([] { ::unlink(payloadFile().c_str()); });
        return std::string(name);
    }();
    return path;
}

struct Contexts {
    std::unique_ptr<TlsKey> key = TlsKey::generate("ec-prime256v1");
    TlsContext server{TlsContext::SERVER};
    TlsContext client{TlsContext::CLIENT};
    // The server signs its own certificate; the client context is given none.
    Contexts() {
        TlsCertReq req(*key, "");
        req.setCommonName("bench.test");
        TlsCert cert = req.selfSign(1);
        server.cert(cert);
        server.key(*key);
    }
};

// CPU time of the whole process, user and kernel together, not time spent waiting.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Binding to port 0 picks a free port, and getsockname puts it into the address that connect uses.
// The kernel completes the connection from the listen backlog, so connect returns before accept is
// called and one thread is enough. The connecting end comes first in the pair.
std::pair<int, int> loopbackPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int s = accept(l, nullptr, nullptr);
    close(l);
    return {c, s};
}

// Sends 100 MiB from one socket to another over TCP loopback, all on one
// loop thread: the figure covers both ends.
void BM_SocketTransfer(benchmark::State& state, bool tls, bool file) {
    static Contexts ctx;
    const std::string& data = payload();
    // Has the file written before the timed loop starts.
    if (file) payloadFile();
    double cpu = 0;
    for (auto _ : state) {
        EventLoop loop;
        Socket::init(loop);
        auto [c, s] = loopbackPair();
        size_t received = 0;
        {
            // Both sockets live in this inner block, so they are gone before the timeout manager
            // is released and the loop destroyed.
            Socket sender(loop, s, tls ? &ctx.server : nullptr, Socket::TLS_CONTEXT_ROLE);
            Socket receiver(loop, c, tls ? &ctx.client : nullptr, Socket::TLS_CLIENT);
            receiver.setReadCb([&](const uint8_t*, size_t n, bool) {
                received += n;
                return n;
            });
            double start = cpuSeconds();
            // In TLS the client speaks first, but this end only receives and has nothing to send
            // that would start the handshake.
            if (tls) receiver.forceTlsConnect();
            ChunkQueue q;
            if (file)
                q.add(::open(payloadFile().c_str(), O_RDONLY | O_CLOEXEC), PAYLOAD);
            else
                q.add(data.data(), data.size());
            sender.send(q);
            while (received < PAYLOAD && !receiver.isClosed()) loop.run();
            cpu += cpuSeconds() - start;
        }
        Socket::_timeoutManager.release();
        // The loop also ends when the receiver closes early, and such a run must not count as a
        // full transfer.
        if (received != PAYLOAD) state.SkipWithError("transfer incomplete");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PAYLOAD));
    // With one iteration, 0.05 s of CPU time gives 50 ms / 100 MiB = 0.5.
    state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (double(state.iterations()) * double(PAYLOAD >> 20));
}

}  // namespace

// The two flags are tls, then file.
BENCHMARK_CAPTURE(BM_SocketTransfer, plain_memory, false, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SocketTransfer, plain_file, false, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SocketTransfer, tls_memory, true, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SocketTransfer, tls_file, true, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
