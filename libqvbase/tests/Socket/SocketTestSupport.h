#pragma once

#include "Socket/ChunkQueue.h"
#include "Socket/SerializableInterface.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/LogChannel.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace sockettest {

// Every log line, for tests that look for a part of what was reported;
// safe to fill from several threads.
class CaptureLog : public LogChannel {
public:
    CaptureLog() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned, const std::string& msg) override {
        std::lock_guard<std::mutex> lock(_mtx);
        _lines.push_back({level, msg});
        _threads.push_back(std::this_thread::get_id());
    }
    bool has(const std::string& text) const {
        std::lock_guard<std::mutex> lock(_mtx);
        for (auto& l : _lines)
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }
    // A line containing text logged at exactly level.
    bool has(const std::string& text, Log::level_t level) const {
        std::lock_guard<std::mutex> lock(_mtx);
        for (auto& l : _lines)
            if (l.first == level && l.second.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> matching(const std::string& text) const {
        std::lock_guard<std::mutex> lock(_mtx);
        std::vector<std::string> out;
        for (auto& l : _lines)
            if (l.second.find(text) != std::string::npos) out.push_back(l.second);
        return out;
    }
    // The threads that logged the lines containing text.
    std::vector<std::thread::id> threadsOf(const std::string& text) const {
        std::lock_guard<std::mutex> lock(_mtx);
        std::vector<std::thread::id> out;
        for (size_t i = 0; i < _lines.size(); ++i)
            if (_lines[i].second.find(text) != std::string::npos) out.push_back(_threads[i]);
        return out;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(_mtx);
        std::string out;
        for (auto& l : _lines) out += l.second + "\n";
        return out;
    }

private:
    mutable std::mutex _mtx;
    std::vector<std::pair<Log::level_t, std::string>> _lines;
    std::vector<std::thread::id> _threads;
};

// A loop with the socket layer's time-out managers bound to it.
class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
    }
    ~LoopTest() override {
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        Socket::setWriteTimeout(60);
        SocketClient::setConnectTimeout(10);
        TimeoutManager::setClock(nullptr);
    }

    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(loop, pred, limit);
    }
    void runOnce() { qvtest::runOnce(loop); }

    EventLoop loop;
    CaptureLog log;
};

// A connected TCP pair over 127.0.0.1: (client, server side).
inline std::pair<int, int> tcpPair() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 1), 0);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return {c, s};
}

inline int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A peer program beside a test; its standard error joins its output.
using Child = qvtest::ChildProcess;

}  // namespace sockettest

namespace sockettest {

// Runs body in a forked child (on the child's copy of the loop, re-armed for
// the fork) and returns its exit status; 77 means "skip". The test process
// has no other threads at this point.
inline int runInChild(EventLoop& loop, const std::function<int()>& body,
                      double limitSeconds = 2 * qvtest::kReadyWait) {
    pid_t pid = fork();
    if (pid == 0) {
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        loop.hasForked();
        Socket::init(loop);
        SocketClient::init(loop);
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception& e) {
            fprintf(stderr, "child: %s\n", e.what());
        }
        fflush(nullptr);
        _exit(rc);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text sent as it is.
struct Text : SerializableInterface {
    std::string text;
    explicit Text(std::string t) : text(std::move(t)) {}
    void serialize(ChunkQueue& q) const override { q.add(text); }
};

}  // namespace sockettest
