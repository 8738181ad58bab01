// The websocket server over loopback: echo round trips on 1 and 100
// connections with direct handlers (run on the loop thread) against queued
// ones (run on worker threads), and the memory of 1,000 idle websockets.
// The server runs its own loop thread; the client side is plain blocking
// sockets on the benchmark thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpRouter.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketRouter.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

namespace {

// Worker threads that run queued websocket handlers.
class WsBenchWorkers {
public:
    // The threads start in the constructor body, when the mutex, condition, queue and stop flag
    // they use are already initialised.
    explicit WsBenchWorkers(int n) {
        for (int i = 0; i < n; ++i) _threads.emplace_back([this] { work(); });
    }
    // _stop is set under the mutex so that a worker cannot test the condition, miss the
    // notification and then sleep for good. Jobs still queued are run before the threads end.
    ~WsBenchWorkers() {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        for (auto& t : _threads) t.join();
    }
    // Queues the bare pointer, so the request must stay alive until a worker has run its handler.
    void push(WebsocketRequest* request) {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _jobs.push_back(request);
        }
        _cv.notify_one();
    }

private:
    void work() {
        for (;;) {
            WebsocketRequest* job;
            {
                std::unique_lock<std::mutex> lock(_mtx);
                _cv.wait(lock, [&] { return _stop || !_jobs.empty(); });
                // An empty queue after the wait means that _stop is set. With jobs left, the
                // worker carries on and comes back here until they are gone.
                if (_jobs.empty()) return;
                job = _jobs.front();
                _jobs.pop_front();
            }
            // Runs without the lock, so both workers can be in a handler at once and push does not
            // wait for them.
            WebsocketConnection::runHandler(job);
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<WebsocketRequest*> _jobs;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

// An HTTP server with a websocket route on its own loop thread; "/echo"
// answers on the loop thread, "/queued/echo" on one of two workers.
class WsBenchServer {
public:
    // Returns once serve() has published a port, so port() and the destructor's use of _loop are
    // valid from then on.
    WsBenchServer() {
        _thread = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(_mtx);
        _cv.wait(lock, [&] { return _port != 0; });
    }
    // The flag is set before the wakeup; the other way round, the loop could wake, find _stop
    // still false and go back to waiting.
    ~WsBenchServer() {
        _stop = true;
        _loop.load()->wakeup();
        _thread.join();
    }
    int port() const { return _port; }

private:
    // Body of the loop thread. The loop, routers and listener are locals here, so they must
    // outlive the connections that use them, and _loop points to a live object just until this
    // function returns.
    void serve() {
        EventLoop loop;
        Socket::init(loop);
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
        WebsocketConnection::init(loop);
        auto workers = std::make_unique<WsBenchWorkers>(2);
        WebsocketRouter ws([&workers](WebsocketRequest& r) { workers->push(&r); });
        auto echo = [](WebsocketRequest& r) { r.answer(r); };
        ws.addCmd("/echo", false, echo);
        ws.addCmd("/queued/echo", true, echo);
        HttpRouter http(nullptr);
        http.get("/ws", false, [&ws](HttpRequest& r) {
            WebsocketConnection::httpUpgradeHandler(r, "", [&ws](WebsocketRequest& m) { ws.route(m); });
        });
        auto manager = std::make_unique<ConnectionManager>(&loop);
        // Port 0 lets the kernel choose a free port; getsockname below finds out which one it
        // took.
        ListenSocket listener("127.0.0.1", "0");
        listener.listen(
            loop,
            [&](Socket&& socket) {
                auto* conn = new HttpConnection(manager.get(), std::move(socket), nullptr);
                manager->addConnection(conn);
                conn->setHeaderReadyCb([&http](HttpRequest& r) { return http.preflightRoute(r); });
                conn->setRequestCompleteCb([&http](HttpRequest& r) { return http.completeRoute(r); });
            },
            nullptr);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener.getDescriptors().at(0), reinterpret_cast<sockaddr*>(&a), &len);
        {
            // Loop and port are stored under one lock, so the constructor, which waits for the
            // port alone, also finds the loop set.
            std::lock_guard<std::mutex> lock(_mtx);
            _loop = &loop;
            _port = ntohs(a.sin_port);
        }
        _cv.notify_all();
        while (!_stop) loop.run();
        // Order matters: no new connections first, then the workers are joined with their queue
        // drained, and the manager goes last, when no handler is running on a worker.
        listener.close();
        workers.reset();
        manager.reset();
        // The timeout managers are static and outlive this server. They are let go while the loop
        // still exists, because the next benchmark run starts a server with a loop of its own.
        WebsocketConnection::_timeoutManager.release();
        HttpConnection::_timeoutManager.release();
        Socket::_timeoutManager.release();
        HttpConnection::setMaxConnectionsPerIp(40);
    }

    std::thread _thread;
    std::mutex _mtx;
    std::condition_variable _cv;
    std::atomic<EventLoop*> _loop{nullptr};
    // Atomic because port() reads it without the mutex; 0 means that the server is not listening
    // yet.
    std::atomic<int> _port{0};
    std::atomic<bool> _stop{false};
};

// Reads exactly n bytes, since TCP may deliver a frame in pieces. An error or an early end of the
// stream aborts the benchmark.
void readFully(int fd, char* into, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, into, n);
        if (got <= 0) std::abort();
        into += got;
        n -= static_cast<size_t>(got);
    }
}

// A websocket client past the handshake.
int openWebsocket(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Sends small frames at once instead of holding them for an acknowledgement, which would
    // distort the round-trip times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const std::string req =
        "GET /ws HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) std::abort();
    std::string head;
    char c;
    // Reads one byte at a time so as not to swallow anything after the blank line. The size test
    // comes first because size() - 4 would wrap around on a shorter string.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        readFully(fd, &c, 1);
        head += c;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) std::abort();
    return fd;
}

// One masked text frame of the command (payload under 126 bytes).
std::string echoFrame(const std::string& cmd) {
    // For "/echo" the payload is 41 bytes, so the frame has 2 + 4 + 41 = 47 and its echo 43.
    const std::string payload = "{\"cmd\":\"" + cmd + "\",\"data\":\"0123456789abcdef\"}";
    const uint8_t key[4] = {1, 2, 3, 4};
    std::string f;
    // 0x81 marks a final text frame. The next byte is the mask bit plus the length, 0xA9 for 41
    // bytes; a length of 126 or more would need the extended form.
    f += char(0x81);
    f += char(0x80 | payload.size());
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ key[i % 4]);
    return f;
}

void echoRoundTrips(benchmark::State& state, const std::string& cmd) {
    WsBenchServer server;
    std::vector<int> fds;
    for (int64_t i = 0; i < state.range(0); ++i) fds.push_back(openWebsocket(server.port()));
    const std::string frame = echoFrame(cmd);
    // The echo is the payload sent back unmasked: two header bytes less four key bytes.
    const size_t answer = frame.size() - 4;
    std::vector<char> buf(answer);
    for (auto _ : state) {
        // Writes on all connections before reading any answer, so with 100 connections the server
        // has up to 100 requests in hand.
        for (int fd : fds)
            if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) std::abort();
        for (int fd : fds) readFully(fd, buf.data(), answer);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The inverted rate is the time per pass: 2,000 passes in one second show as 0.5 ms. With 100
    // connections that is the time for the batch of 100, not for one message.
    state.counters["round_trip"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (int fd : fds) close(fd);
}

void BM_WebsocketEchoDirect(benchmark::State& state) {
    echoRoundTrips(state, "/echo");
}
void BM_WebsocketEchoQueued(benchmark::State& state) {
    echoRoundTrips(state, "/queued/echo");
}
// Real time, because the work is done on the server's threads while the benchmark thread mostly
// blocks in read, where it uses no CPU time.
BENCHMARK(BM_WebsocketEchoDirect)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_WebsocketEchoQueued)->Arg(1)->Arg(100)->UseRealTime();

// strtol skips the blanks after the label and stops at the unit. Gives 0 if the line is not found.
long rssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Server and client share the process: the figure holds both ends' socket
// buffers of user space (the kernel's are not in VmRSS).
void BM_WebsocketIdleMemory(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        WsBenchServer server;
        // Taken with the server already running, so its own threads and loop are not charged to
        // the websockets.
        const long before = rssKib();
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) fds.push_back(openWebsocket(server.port()));
        // Every websocket answers once, so all of them are fully set up.
        const std::string frame = echoFrame("/echo");
        std::vector<char> buf(frame.size() - 4);
        for (int fd : fds) {
            if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) std::abort();
            readFully(fd, buf.data(), buf.size());
        }
        const long after = rssKib();
        // Growth of 10,000 KiB over 1,000 websockets gives 10,240 bytes each.
        state.counters["bytes_per_websocket"] = double(after - before) * 1024.0 / n;
        for (int fd : fds) close(fd);
    }
}
// A single iteration, since a second one would start from a heap already grown by the first and
// show less growth.
BENCHMARK(BM_WebsocketIdleMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
