#pragma once

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Socket/ConnectionManager.h"
#include "Socket/SocketTestSupport.h"
#include "Util/LogFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace httptest {

// The fake clock of the reader's deadlines.
inline int64_t g_now = 100000;
inline int64_t fakeClock() {
    return g_now;
}

// One client socket of an in-process HTTP server, read without blocking
// while the test runs the loop.
struct Client {
    int fd = -1;
    std::string in;
    bool eof = false;

    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) const {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void drain() {
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) eof = true;
            if (n < 0 && errno == ECONNRESET) eof = true;
            return;
        }
    }
};

// Splits a byte stream of HTTP/1.x answers (Content-Length or chunked
// framing, HEAD answers have no body when head is set).
inline std::vector<std::string> splitResponses(const std::string& stream, bool head = false) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t end = stream.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        std::string headers = stream.substr(pos, end + 4 - pos);
        size_t next = end + 4;
        std::smatch m;
        if (!head && std::regex_search(headers, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
            next += std::stoul(m[1]);
        } else if (!head && headers.find("Transfer-Encoding: chunked") != std::string::npos) {
            size_t z = stream.find("\r\n0\r\n\r\n", end);
            if (stream.compare(next, 5, "0\r\n\r\n") == 0) z = next - 2;
            if (z == std::string::npos) break;
            next = z + 7;
        }
        if (next > stream.size()) break;
        out.push_back(stream.substr(pos, next - pos));
        pos = next;
    }
    return out;
}

inline std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// The Date header's value replaced by a fixed text, for byte-exact checks.
inline std::string fixDate(const std::string& s) {
    return std::regex_replace(s, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n");
}

// An in-process server: connections over TCP pairs on the test's loop, the
// request-complete stage running `handler` through runHandler.
class ServerTest : public sockettest::LoopTest {
protected:
    ServerTest() : manager(std::make_unique<ConnectionManager>(&loop)) {
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
    }
    ~ServerTest() override {
        manager.reset();
        HttpConnection::_timeoutManager.release();
        HttpConnection::setMaxConnectionsPerIp(40);
        HttpConnection::setCanonicalHost("");
        HttpConnection::setCanonicalRedirect("");
        HttpConnection::setProxyIpHeader("");
        HttpConnection::setProxyIpFrom("");
        HttpConnection::setProxyUrl("");
    }

    // A new connection; its server side is returned in *conn when asked.
    std::unique_ptr<Client> connect(HttpConnection** conn = nullptr) {
        auto [c, s] = sockettest::tcpPair();
        auto client = std::make_unique<Client>();
        client->fd = c;
        Socket sock(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
        auto* hc = new HttpConnection(manager.get(), std::move(sock), accessLog.get());
        manager->addConnection(hc);
        hc->setHeaderReadyCb([this](HttpRequest& r) { return headerReady ? headerReady(r) : Http::PROCEED; });
        hc->setRequestCompleteCb([this](HttpRequest& r) {
            if (complete) return complete(r);
            HttpConnection::runHandler(r, handler, jsonHandler, {});
            return Http::PROCEED;
        });
        if (conn) *conn = hc;
        return client;
    }

    // Runs the loop until c has n complete answers, or its peer closed.
    std::vector<std::string> answers(Client& c, size_t n, bool head = false, double limit = 5.0) {
        runUntil(
            [&] {
                c.drain();
                return c.eof || splitResponses(c.in, head).size() >= n;
            },
            limit);
        return splitResponses(c.in, head);
    }
    // Runs the loop until the peer closed c.
    bool closes(Client& c, double limit = 5.0) {
        return runUntil(
            [&] {
                c.drain();
                return c.eof;
            },
            limit);
    }
    // A few loop iterations, so that whatever is ready is done.
    void settle(int n = 5) {
        for (int i = 0; i < n; ++i) runOnce();
    }

    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<LogFd> accessLog;
    HttpConnection::RequestCb headerReady;
    HttpConnection::RequestCb complete;
    HttpConnection::Handler handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add("path=" + r.getUri() + "\n");
        r.answer(res);
    };
    HttpConnection::JsonHandler jsonHandler;
};

}  // namespace httptest
