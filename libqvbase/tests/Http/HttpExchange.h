#pragma once

#include "Http/HttpConnection.h"
#include "Socket/ConnectionManager.h"
#include "Socket/SocketTestSupport.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace httptest {

// One answer as it came off the wire.
struct Reply {
    std::string raw;
    std::string statusLine;
    int status = 0;
    std::map<std::string, std::string> headers;  // names as sent
    std::vector<std::string> headerOrder;
    std::string body;  // de-chunked
    bool complete = false;

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    const std::string& header(const std::string& name) const {
        static const std::string none;
        auto it = headers.find(name);
        return it == headers.end() ? none : it->second;
    }
};

// Parses one response from the front of raw; complete is false while bytes
// are missing. A HEAD answer or a 304 has no body whatever it announces.
inline Reply parseReply(const std::string& raw, bool head = false) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    size_t pos = raw.find("\r\n");
    r.statusLine = raw.substr(0, pos);
    r.status = std::atoi(r.statusLine.c_str() + r.statusLine.find(' ') + 1);
    while (pos < end) {
        size_t next = raw.find("\r\n", pos + 2);
        std::string line = raw.substr(pos + 2, next - pos - 2);
        auto colon = line.find(": ");
        r.headers[line.substr(0, colon)] = line.substr(colon + 2);
        r.headerOrder.push_back(line.substr(0, colon));
        pos = next;
    }
    size_t body = end + 4;
    if (head || r.status == 304 || r.status == 204 || r.status < 200) {
        r.raw = raw.substr(0, body);
        r.complete = true;
    } else if (r.header("Transfer-Encoding") == "chunked") {
        size_t p = body;
        while (true) {
            size_t eol = raw.find("\r\n", p);
            if (eol == std::string::npos) return r;
            size_t n = std::strtoul(raw.c_str() + p, nullptr, 16);
            if (raw.size() < eol + 2 + n + 2) return r;
            r.body += raw.substr(eol + 2, n);
            p = eol + 2 + n + 2;
            if (n == 0) break;
        }
        r.raw = raw.substr(0, p);
        r.complete = true;
    } else {
        size_t n = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
        if (raw.size() < body + n) return r;
        r.body = raw.substr(body, n);
        r.raw = raw.substr(0, body + n);
        r.complete = true;
    }
    return r;
}

// HTTP connections on one end of loopback TCP pairs; the test speaks raw
// HTTP on the other end and runs the loop until each answer is complete.
class HttpExchangeTest : public sockettest::LoopTest {
protected:
    HttpExchangeTest() : manager(std::make_unique<ConnectionManager>(&loop)) { HttpConnection::init(loop); }
    ~HttpExchangeTest() override {
        manager.reset();
        for (int fd : clients) close(fd);
        HttpConnection::_timeoutManager.release();
    }

    // A new server connection with the two callbacks; returns the client end.
    int open(HttpConnection::RequestCb header, HttpConnection::RequestCb complete) {
        auto [c, s] = sockettest::tcpPair();
        auto* conn =
            new HttpConnection(manager.get(), Socket(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE), nullptr);
        conn->setHeaderReadyCb(std::move(header));
        conn->setRequestCompleteCb(std::move(complete));
        manager->addConnection(conn);
        clients.push_back(c);
        return c;
    }

    // A connection whose complete request runs handler through the handler
    // runner (which answers exceptions and finishes the request).
    int openHandler(HttpConnection::Handler handler) {
        return open(nullptr, [handler](HttpRequest& r) {
            HttpConnection::runHandler(r, handler, nullptr, nullptr);
            return Http::RouterStatus::PROCEED;
        });
    }

    // Sends raw and returns the next answer on fd (complete is false when
    // none arrived within the limit or the peer closed first).
    Reply exchange(int fd, const std::string& raw, bool head = false, double limit = 5.0) {
        if (!raw.empty()) {
            EXPECT_EQ(write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
        }
        return next(fd, head, limit);
    }

    Reply next(int fd, bool head = false, double limit = 5.0) {
        std::string& buf = pending[fd];
        Reply r;
        bool closed = false;
        runUntil(
            [&] {
                char tmp[8192];
                pollfd p{fd, POLLIN, 0};
                while (!closed && poll(&p, 1, 0) == 1) {
                    ssize_t n = read(fd, tmp, sizeof tmp);
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    buf.append(tmp, size_t(n));
                }
                r = parseReply(buf, head);
                return r.complete || closed;
            },
            limit);
        if (r.complete) buf.erase(0, r.raw.size());
        return r;
    }

    // True when the server closed fd's connection within the limit.
    bool closedByServer(int fd, double limit = 5.0) {
        bool closed = false;
        runUntil(
            [&] {
                char tmp[512];
                pollfd p{fd, POLLIN, 0};
                while (poll(&p, 1, 0) == 1) {
                    ssize_t n = read(fd, tmp, sizeof tmp);
                    if (n <= 0) return closed = true;
                    pending[fd].append(tmp, size_t(n));
                }
                return false;
            },
            limit);
        return closed;
    }

    std::unique_ptr<ConnectionManager> manager;
    std::vector<int> clients;
    std::map<int, std::string> pending;
};

}  // namespace httptest
