#include "Util/HttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"

namespace {

// Answers one request on a loopback port with a response head and part of
// its body, then holds the connection until the client closes it: the
// transfer stays running.
class StallingServer {
public:
    StallingServer() {
        _listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_listenFd < 0 || bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(_listenFd, 1) != 0 ||
            getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~StallingServer() {
        shutdown(_listenFd, SHUT_RDWR);
        int conn = _connFd.load();
        if (conn >= 0) shutdown(conn, SHUT_RDWR);
        _thread.join();
        close(_listenFd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    void serve() {
        int conn = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        _connFd = conn;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Test: 1\r\n\r\npartial";
        if (send(conn, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) {
            while (recv(conn, buf, sizeof(buf), 0) > 0) {
            }
        }
        _connFd = -1;
        close(conn);
    }

    int _listenFd = -1;
    std::atomic<int> _connFd{-1};
    int _port = 0;
    std::thread _thread;
};

// Another thread destroys a client while the loop thread delivers the status
// line into the client's result. Nothing of the client (its result, its
// result callback) may go before the transfer is detached.
TEST(HttpClientTest, DestroyedOnAnotherThreadWhileHeadersArriveFreesNothingUnderThem) {
    StallingServer server;
    EventLoop loop;
    cURLpp::init(&loop, CURL_GLOBAL_ALL);
    auto* client = new HttpClient;
    std::mutex m;
    std::condition_variable cv;
    bool delivering = false, membersGone = false, goneDuringDelivery = false;
    std::atomic<int> callbacks{0};
    std::atomic<bool> deleted{false};
    client->setUrl(server.url());
    // Runs on the loop thread right before libcurl hands each header line on.
    client->setDebugCallback([&](curl_infotype type, char*, size_t) {
        std::unique_lock<std::mutex> lock(m);
        if (type != CURLINFO_HEADER_IN || delivering) return;
        delivering = true;
        cv.notify_all();
        goneDuringDelivery = cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return membersGone; });
    });
    std::shared_ptr<void> guard(nullptr, [&](void*) {
        std::lock_guard<std::mutex> lock(m);
        membersGone = true;
        cv.notify_all();
    });
    client->execute([guard, &callbacks](const HttpResult&) { ++callbacks; },
                    [&callbacks](CURLcode, const char*) { ++callbacks; });
    guard.reset();
    std::thread destroyer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), [&] { return delivering; });
        }
        delete client;
        deleted = true;
        loop.wakeup();
    });
    bool ended = qvtest::runUntil(
        loop, [&] { return deleted.load(); }, 10);
    destroyer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(delivering);
    EXPECT_FALSE(goneDuringDelivery);
    EXPECT_TRUE(membersGone);
    // Abandoned: neither callback ran, then or later.
    qvtest::runOnce(loop);
    EXPECT_EQ(callbacks.load(), 0);
    cURLpp::cleanup();
}

}  // namespace
