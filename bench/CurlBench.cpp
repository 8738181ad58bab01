// Asynchronous curl transfers: throughput against a local server, and the cost
// of transfers that wait for an answer that does not come.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/HttpClient.h"

namespace {

// A plain HTTP/1.1 keep-alive server on 127.0.0.1 that answers "ok" to every
// request, or never answers when `silent`.
class LocalServer {
public:
    // Binds to port 0, so the kernel picks a free port, which getsockname() then reads back for
    // url(). The socket already listens when the constructor returns, so a client can connect at
    // once, even before the thread reaches its first poll.
    explicit LocalServer(bool silent) : _silent(silent) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(_listen, 512);
        socklen_t len = sizeof(addr);
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        // The pipe must exist before the thread starts, because serve() polls its read end.
        if (::pipe(_stop) != 0) throw std::runtime_error("pipe failed");
        _thread = std::thread([this] { serve(); });
    }
    // The byte wakes the poll, which has no timeout; without it join() would wait forever, hence
    // the terminate. The descriptors are closed after the join, since serve() uses them until it
    // returns.
    ~LocalServer() {
        if (::write(_stop[1], "x", 1) != 1) std::terminate();
        _thread.join();
        ::close(_listen);
        ::close(_stop[0]);
        ::close(_stop[1]);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    // One thread serves all connections. fds and pending run in parallel: entry i of pending holds
    // the unread input of fds[i]. Entries 0 and 1 are the stop pipe and the listening socket,
    // whose pending strings stay empty and only keep the indexes equal.
    void serve() {
        std::vector<pollfd> fds = {{_stop[0], POLLIN, 0}, {_listen, POLLIN, 0}};
        std::vector<std::string> pending(2);
        static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (;;) {
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents) break;
            if (fds[1].revents) {
                int c = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // Added with revents 0, so the loop below passes over it until the next poll
                    // reports on it.
                    fds.push_back({c, POLLIN, 0});
                    pending.emplace_back();
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + i);
                    pending.erase(pending.begin() + i);
                    // The next connection has moved into this index, so step back to visit it. i
                    // is at least 2 here and cannot wrap.
                    --i;
                    continue;
                }
                pending[i].append(buf, n);
                size_t end;
                // A request may arrive in pieces or several in one read, so input is gathered and
                // one answer sent per blank line. This fits requests without a body. A silent
                // server keeps the input and writes nothing.
                while (!_silent && (end = pending[i].find("\r\n\r\n")) != std::string::npos) {
                    pending[i].erase(0, end + 4);
                    if (::write(fds[i].fd, answer.data(), answer.size()) < 0) break;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    bool _silent;
    int _listen;
    int _port;
    int _stop[2];
    std::thread _thread;
};

// Runs the loop until the timer fires. The flag is tested after each run(), since other events may
// make it return earlier.
void runFor(EventLoop& loop, double seconds) {
    bool done = false;
    auto* timer = loop.watchTimerOneShot(seconds, [&done](int) { done = true; });
    while (!done) loop.run();
    delete timer;
}

void BM_CurlAsyncTransfersPerSecond(benchmark::State& state) {
    LocalServer server(false);
    EventLoop loop;
    cURLpp::init(&loop, CURL_GLOBAL_ALL);
    {
        // The enclosing block destroys the clients before cURLpp::cleanup(); the loop, declared
        // outside it, outlives both.
        const int parallel = 50;
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (int i = 0; i < parallel; ++i) {
            clients.push_back(std::make_unique<HttpClient>());
            clients.back()->setUrl(server.url());
        }
        int64_t transfers = 0;
        for (auto _ : state) {
            // Both callbacks lower the count, so a failed transfer cannot leave the wait hanging.
            // The wait also keeps this variable alive until the last callback has used it.
            int left = parallel;
            for (auto& c : clients)
                c->execute([&left](const HttpResult&) { --left; },
                           [&left](CURLcode, const char*) { --left; });
            while (left > 0) loop.run();
            transfers += parallel;
        }
        state.SetItemsProcessed(transfers);
    }
    cURLpp::cleanup();
}
BENCHMARK(BM_CurlAsyncTransfersPerSecond)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// CPU time the process spends per second of wall time while 100 transfers wait
// for answers.
void BM_CurlIdleTransfersCpu(benchmark::State& state) {
    LocalServer server(true);
    EventLoop loop;
    cURLpp::init(&loop, CURL_GLOBAL_ALL);
    {
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (int i = 0; i < 100; ++i) {
            clients.push_back(std::make_unique<HttpClient>());
            clients.back()->setUrl(server.url());
            clients.back()->execute([](const HttpResult&) {}, [](CURLcode, const char*) {});
        }
        runFor(loop, 0.2);  // connect and send
        // Measuring starts once the transfers have been set up, so connecting does not count as
        // idle cost.
        double cpuSeconds = 0, wallSeconds = 0;
        for (auto _ : state) {
            struct rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            runFor(loop, 0.5);
            getrusage(RUSAGE_SELF, &after);
            // User plus system time in seconds, for all threads of the process, the server's
            // included.
            auto sec = [](const struct rusage& r) {
                return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
                       (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
            };
            cpuSeconds += sec(after) - sec(before);
            wallSeconds += 0.5;
        }
        // With two rounds of 1 ms CPU each, this is 1000 * 0.002 / 1.0 = 2 ms per second.
        state.counters["cpu_ms_per_s"] = 1000.0 * cpuSeconds / wallSeconds;
    }
    cURLpp::cleanup();
}
BENCHMARK(BM_CurlIdleTransfersCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
