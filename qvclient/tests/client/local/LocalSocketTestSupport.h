#pragma once

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

// The job queue's part: threads run the queued requests as they come; once
// stopped, what comes later is left to the connections' manager, as the
// queue leaves it. Owned and destroyed by the test's thread.
class Jobs {
public:
    explicit Jobs(int threads) {
        for (int i = 0; i < threads; ++i) _threads.emplace_back([this] { serve(); });
    }
    void push(QvcpRequest& request) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped) return;
        _queue.push_back(&request);
        _wake.notify_one();
    }
    // Runs what was pushed before, then ends the threads.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopped = true;
            _wake.notify_all();
        }
        for (auto& t : _threads)
            if (t.joinable()) t.join();
    }
    ~Jobs() { stop(); }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stopped || !_queue.empty(); });
            if (_queue.empty()) return;
            QvcpRequest* request = _queue.front();
            _queue.pop_front();
            lock.unlock();
            QvcpRouter::execJobqueue(*request);
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<QvcpRequest*> _queue;
    bool _stopped = false;
    std::vector<std::thread> _threads;
};

// Connects to the socket at path as the calling thread's effective user; -1
// when that fails.
inline int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The next packet of fd within limit seconds; false also once the peer has
// closed with no whole packet left. (PeerReader::eof() would take a packet
// that arrived meanwhile and drop it: after the peer's end, all it sent is
// there for one more take.)
inline bool readPacket(qvcptest::PeerReader& reader, int fd, qvcptest::Packet& packet, double limit) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!reader.take(packet)) {
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) return reader.take(packet);
    }
    return true;
}

}  // namespace clienttest
