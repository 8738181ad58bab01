/*
 * Sends one DNS message to a server and collects the answer with the same id. exchange() picks UDP
 * or TCP by size and turns to TCP when the UDP answer comes back truncated. The sockets are
 * non-blocking, so waiting is done by poll() in waitFor() against a fixed deadline, which over TCP
 * the connection set-up, sendAll() and recvAll() share. Failures leave through fail() with an
 * errno.
 */
#include "DnsTransport.h"

#include "Util/UniqueFd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

// Without EDNS a UDP message may carry at most 512 bytes.
constexpr size_t kUdpLimit = 512;
// The most a two-byte TCP length can express; a receive buffer of this size also holds any IPv4
// UDP datagram whole.
constexpr size_t kMaxMessage = 65535;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int err) {
    throw std::system_error(err, std::system_category());
}

// A new socket; throws on failure.
UniqueFd openSocket(int type) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) fail(errno);
    return fd;
}

// Never negative, since poll() would take that as no time limit; less than a millisecond left
// counts as 0.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // Errors and hang-ups count as ready too, and the caller's next socket call reports them.
    // After a signal the loop polls again with just the time that is left.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) fail(errno);
    }
}

bool sameId(const std::vector<uint8_t>& message, const uint8_t* answer, size_t size) {
    return size >= 2 && answer[0] == message[0] && answer[1] == message[1];
}

bool truncated(const std::vector<uint8_t>& answer) {
    return answer.size() >= 3 && (answer[2] & 0x02);
}

void sendAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed connection into EPIPE; without it SIGPIPE could end the
        // process. After a partial send the loop goes on with the rest.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline)) fail(ETIMEDOUT);
        } else {
            fail(n < 0 ? errno : EPIPE);
        }
    }
}

void recvAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline)) fail(ETIMEDOUT);
        ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0) {
            // The peer closed before all the expected bytes came, so a cut-off answer is not
            // returned.
            fail(ECONNRESET);
        } else if (errno != EINTR && errno != EAGAIN) {
            fail(errno);
        }
    }
}

}  // namespace

std::vector<uint8_t> DnsTransport::exchange(const Settings& settings, const std::vector<uint8_t>& message) {
    if (message.size() > kUdpLimit) return exchangeTcp(settings, message);
    auto answer = exchangeUdp(settings, message);
    if (truncated(answer)) return exchangeTcp(settings, message);
    return answer;
}

std::vector<uint8_t> DnsTransport::exchangeUdp(const Settings& settings,
                                               const std::vector<uint8_t>& message) {
    // sameId() reads the message's first two bytes unchecked, so a shorter message is refused
    // here.
    if (message.size() < 2 || message.size() > kMaxMessage) fail(EMSGSIZE);
    UniqueFd fd = openSocket(SOCK_DGRAM);
    // Connected, so the kernel drops datagrams from other sources and reports
    // an unreachable port as ECONNREFUSED.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&settings.server), sizeof settings.server) < 0)
        fail(errno);
    std::vector<uint8_t> buffer(kMaxMessage);
    int attempts = settings.attempts > 0 ? settings.attempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Each try gets the full time and sends the same bytes on the same socket, so a late
        // answer to the first try is still accepted during the second.
        auto deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
        ssize_t sent;
        do {
            sent = ::send(fd.get(), message.data(), message.size(), 0);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) fail(errno);
        while (waitFor(fd.get(), POLLIN, deadline)) {
            ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail(errno);
            }
            // Stray or late answers to an earlier message are skipped.
            if (!sameId(message, buffer.data(), static_cast<size_t>(n))) continue;
            // Shrunk only once an answer matches, as after a skipped datagram the next recv()
            // needs the full buffer.
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
    }
    fail(ETIMEDOUT);
}

std::vector<uint8_t> DnsTransport::exchangeTcp(const Settings& settings,
                                               const std::vector<uint8_t>& message) {
    if (message.size() < 2 || message.size() > kMaxMessage) fail(EMSGSIZE);
    // One deadline covers connecting, sending and receiving together; after a truncated UDP answer
    // it starts afresh.
    auto deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
    UniqueFd fd = openSocket(SOCK_STREAM);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&settings.server), sizeof settings.server) <
        0) {
        if (errno != EINPROGRESS) fail(errno);
        // The socket turns writable when connecting ends, whether or not it worked; SO_ERROR tells
        // which.
        if (!waitFor(fd.get(), POLLOUT, deadline)) fail(ETIMEDOUT);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) fail(errno);
        if (err != 0) fail(err);
    }
    std::vector<uint8_t> framed;
    framed.reserve(message.size() + 2);
    // The length goes high byte first: a message of 700 bytes is preceded by 0x02 0xbc.
    framed.push_back(static_cast<uint8_t>(message.size() >> 8));
    framed.push_back(static_cast<uint8_t>(message.size() & 0xff));
    framed.insert(framed.end(), message.begin(), message.end());
    sendAll(fd.get(), framed.data(), framed.size(), deadline);

    uint8_t lengthBytes[2];
    recvAll(fd.get(), lengthBytes, 2, deadline);
    std::vector<uint8_t> answer((size_t(lengthBytes[0]) << 8) | lengthBytes[1]);
    recvAll(fd.get(), answer.data(), answer.size(), deadline);
    // One request per connection: an answer with another id is not ours.
    if (!sameId(message, answer.data(), answer.size())) fail(EBADMSG);
    return answer;
}
