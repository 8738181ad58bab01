#pragma once

// Helpers for tests that look at what goes to descriptors 1 and 2.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/ReadyWait.h"

namespace qvtest {

// Points descriptor `target` at `fd` until destroyed. Pending stdio output
// is flushed first so that it lands where it belongs.
class FdRedirect {
public:
    FdRedirect(int target, int fd) : _target(target) {
        fflush(stdout);
        fflush(stderr);
        _saved = dup(target);
        if (_saved < 0 || dup2(fd, target) < 0) throw std::runtime_error("FdRedirect failed");
    }
    ~FdRedirect() {
        fflush(stdout);
        fflush(stderr);
        dup2(_saved, _target);
        close(_saved);
    }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

private:
    int _target;
    int _saved;
};

// A pseudo terminal whose slave side passes bytes unchanged.
class RawPty {
public:
    RawPty() {
        if (openpty(&_master, &_slave, nullptr, nullptr, nullptr) < 0)
            throw std::runtime_error("openpty failed");
        struct termios t;
        tcgetattr(_slave, &t);
        cfmakeraw(&t);
        tcsetattr(_slave, TCSANOW, &t);
    }
    ~RawPty() {
        close(_master);
        close(_slave);
    }
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    int slave() const { return _slave; }

    // Reads from the master side until `lines` line feeds have arrived, or
    // nothing more comes within a minute.
    std::string readLines(size_t lines) {
        std::string out;
        size_t seen = 0;
        while (seen < lines) {
            struct pollfd pfd = {_master, POLLIN, 0};
            if (poll(&pfd, 1, qvtest::kReadyWaitMs) <= 0) break;
            char buf[4096];
            ssize_t n = read(_master, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\n') ++seen;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int _master = -1;
    int _slave = -1;
};

}  // namespace qvtest
