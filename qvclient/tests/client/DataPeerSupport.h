#pragma once

#include "Util/EventLoop.h"
#include "Util/Json.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace datapeer {

// The panel simulator's data-connection endpoint (tests/panelsim/dataconn.py)
// as a child process; it reports what it sees as JSON lines on its output.
class Endpoint : public qvtest::ChildProcess {
public:
    // serveArgs follow "dataconn.py serve".
    explicit Endpoint(std::vector<std::string> serveArgs)
        : qvtest::ChildProcess(command(std::move(serveArgs))) {}

    // The first event of that name read so far; null when none.
    json event(const std::string& name) const {
        std::istringstream lines(output());
        std::string line;
        while (std::getline(lines, line)) {
            json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == name) return e;
        }
        return nullptr;
    }
    // Waits for that event, running loop (when given) meanwhile; null when
    // none came within the limit.
    json waitEvent(const std::string& name, double seconds, EventLoop* loop = nullptr) {
        if (loop) {
            // The loop runs on while the output is looked at between its
            // passes: an agent that waits for its own loop (a transfer's next
            // read once its file thread wrote) is not held up by the reads.
            json found;
            size_t seen = SIZE_MAX;
            qvtest::runUntil(
                *loop,
                [&] {
                    readAvailable();
                    if (output().size() != seen) {
                        seen = output().size();
                        found = event(name);
                    }
                    return !found.is_null();
                },
                seconds);
            return found;
        }
        for (int tries = 0; tries < int(seconds * 10); ++tries) {
            json e = event(name);
            if (!e.is_null()) return e;
            // Reads what came meanwhile; the text never appears.
            waitFor("\n\n", 0.1);
        }
        return nullptr;
    }

private:
    static std::vector<std::string> command(std::vector<std::string> serveArgs) {
        serveArgs.insert(serveArgs.begin(),
                         {"/usr/bin/python3", qvtest::sourceDir() + "/tests/panelsim/dataconn.py", "serve"});
        return serveArgs;
    }
};

// One data connection as the panel server sees it: the header is cut off and
// checked for shape, the rest collected as the stream.
class Conn {
public:
    explicit Conn(int fd) : _fd(fd) {}
    ~Conn() {
        if (_fd >= 0) ::close(_fd);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads what is there (at most limit bytes); false once the agent closed.
    bool pump(size_t limit = SIZE_MAX) {
        char buf[65536];
        while (limit > 0) {
            ssize_t n = ::read(_fd, buf, std::min(sizeof buf, limit));
            if (n > 0) {
                _raw.append(buf, size_t(n));
                limit -= size_t(n);
                continue;
            }
            if (n == 0) _eof = true;
            break;
        }
        parseHeader();
        return !_eof;
    }
    bool eof() const { return _eof; }
    bool hasHeader() const { return _headerDone; }
    uint32_t taskId() const { return _taskId; }
    uint32_t random() const { return _random; }
    const json& description() const { return _description; }
    // The bytes after the header.
    std::string stream() const { return _headerDone ? _raw.substr(_headerLength) : std::string(); }
    void write(const std::string& bytes) { writeAll(bytes); }
    int fd() const { return _fd; }
    void closeNow() {
        ::close(_fd);
        _fd = -1;
    }

private:
    void writeAll(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(_fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    void parseHeader() {
        if (_headerDone || _raw.size() < 13) return;
        auto be = [&](size_t at) {
            return uint32_t(uint8_t(_raw[at])) << 24 | uint32_t(uint8_t(_raw[at + 1])) << 16 |
                   uint32_t(uint8_t(_raw[at + 2])) << 8 | uint32_t(uint8_t(_raw[at + 3]));
        };
        const uint32_t length = be(9);
        if (_raw.size() < 13 + length) return;
        _version = uint8_t(_raw[0]);
        _taskId = be(1);
        _random = be(5);
        _description = json::parse(_raw.substr(13, length));
        _headerLength = 13 + length;
        _headerDone = true;
    }

    int _fd;
    std::string _raw;
    bool _eof = false;
    bool _headerDone = false;
    size_t _headerLength = 0;
    uint8_t _version = 0;
    uint32_t _taskId = 0;
    uint32_t _random = 0;
    json _description;
};

// A listening UNIX socket that stands in for the panel's data-connection
// endpoint; address() is what TransferClient::init takes.
class Listener {
public:
    explicit Listener(const std::string& path) : _path(path) {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(_fd, 128) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~Listener() {
        if (_fd >= 0) ::close(_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return _fd >= 0; }
    std::string address() const { return "socket:" + _path; }

    // The next connection's descriptor (non-blocking, the caller's to
    // close), waited for while loop runs; -1 after limit.
    int acceptFd(EventLoop& loop, double limit = 10) {
        int fd = -1;
        // runUntil() asks once more after success: accept only until one came.
        qvtest::runUntil(
            loop,
            [&] {
                if (fd < 0) fd = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                return fd >= 0;
            },
            limit);
        return fd;
    }
    // The next connection, waited for while loop runs; null after limit.
    std::unique_ptr<Conn> accept(EventLoop& loop, double limit = 10) {
        int fd = acceptFd(loop, limit);
        return fd >= 0 ? std::make_unique<Conn>(fd) : nullptr;
    }
    // The next connection with its header read (or its end, when it ends
    // first); null when none came within limit.
    std::unique_ptr<Conn> acceptWithHeader(EventLoop& loop, double limit = 10) {
        auto conn = accept(loop, limit);
        if (conn)
            qvtest::runUntil(
                loop, [&] { return conn->pump(), conn->hasHeader() || conn->eof(); }, limit);
        return conn;
    }
    // A connection that is already waiting, without running the loop.
    std::unique_ptr<Conn> acceptNow() {
        int fd = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return fd >= 0 ? std::make_unique<Conn>(fd) : nullptr;
    }

private:
    std::string _path;
    int _fd = -1;
};

}  // namespace datapeer
