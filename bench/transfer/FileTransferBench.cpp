// File transfers over data connections: throughput beside socat over the
// abstract socket and TLS, peak memory with a slow panel server, the latency
// of a followed log file, and many transfers at once.
#include <benchmark/benchmark.h>

#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Socket/TlsContext.h"
#include "Util/EventLoop.h"
#include "Util/MountOwners.h"
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsKey.h"
#include "client/transfer/FileTransferClient.h"
#include "client/transfer/TransferClient.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 256 MiB, or 268435456 bytes. It is both the size of the large test file and the least a complete
// download must deliver.
constexpr size_t BIG = 256u << 20;

std::vector<std::string>& benchFiles() {
    static std::vector<std::string> files;
    return files;
}

// A file of size bytes, removed when the program ends.
std::string benchFile(size_t size, const std::string& tag) {
    std::string path = "/tmp/qvbench-transfer-" + tag + "-" + std::to_string(getpid());
    // The list is empty only on the first call, so the handler is registered once. That same test
    // constructs the static vector before atexit runs, and exit work goes in reverse order, so the
    // handler still finds the vector alive.
    if (benchFiles().empty())
        std::atexit([] {
            for (auto& f : benchFiles()) ::unlink(f.c_str());
        });
    // A tag used twice gives the same path twice: the file is rewritten, and the second unlink at
    // exit simply finds nothing.
    benchFiles().push_back(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20);
    // The product is 64 bits wide and the cast keeps bits 24 to 31 of it. For i = 1 that is 0x9E,
    // for i = 2 it is 0x3C.
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 24);
    // Writes whole 1 MiB blocks and then the rest: BIG takes 256 rounds, 4096 bytes take one short
    // round, and size 0 leaves an empty file. A short or failed write aborts, since a smaller file
    // would falsify the figures.
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        if (::write(fd, block.data(), n) != ssize_t(n)) std::abort();
        done += n;
    }
    ::close(fd);
    return path;
}

struct BenchTls {
    std::unique_ptr<TlsKey> key = TlsKey::generate("ec-prime256v1");
    TlsContext server{TlsContext::SERVER};
    TlsContext client{TlsContext::CLIENT};
    BenchTls() {
        TlsCertReq req(*key, "");
        req.setCommonName("bench.test");
        TlsCert cert = req.selfSign(1);
        server.cert(cert);
        server.key(*key);
        // The agent verifies the server: trust exactly this certificate.
        std::string pem = cert.pem();
        // The BIO reads straight from pem's buffer without copying it, so pem has to outlive the
        // BIO.
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself and returns its length; the caller
        // then has to release it with OPENSSL_free.
        int len = i2d_X509(x, &der);
        client.ca(der, size_t(len));
        OPENSSL_free(der);
        X509_free(x);
        BIO_free(bio);
        // Must match the common name set on the request above, or the host name check would have
        // nothing to agree with.
        client.hostName("bench.test");
    }
};

// The panel server's end: accepts `expected` connections and reads them
// all, at most `rate` bytes a second in all (0: as fast as it can), through
// TLS when ctx is set. Wakes loop as bytes arrive.
class BenchSink {
public:
    // When the constructor returns the socket is already listening, so a transfer may connect to
    // address() at once, even if the thread has not reached its first accept.
    BenchSink(EventLoop& loop, bool tcp, TlsContext* tls, size_t expected, size_t rate = 0)
        : _loop(loop), _tls(tls), _expected(expected), _rate(rate) {
        if (tcp) {
            _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            // The port is left at 0, so the kernel picks a free one; getsockname then reads it
            // back for the address.
            bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
            getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len);
            _address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        } else {
            _name = "qvbench-transfer-" + std::to_string(getpid()) + "-" + std::to_string(_counter++);
            _listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // An abstract name starts with a NUL byte in sun_path[0]. The length given to bind
            // ends exactly after the name, because trailing zero bytes would count as part of it.
            std::memcpy(a.sun_path + 1, _name.data(), _name.size());
            bind(_listen, reinterpret_cast<sockaddr*>(&a),
                 socklen_t(offsetof(sockaddr_un, sun_path) + 1 + _name.size()));
            // The NUL is appended as a char, since a string literal would end there. The address
            // therefore has to be handled by its length, not as a C string.
            _address = std::string("socket:") + '\0' + _name;
        }
        // The backlog leaves room for the 100 connections that BM_ConcurrentDownloads opens in one
        // go.
        listen(_listen, 256);
        // Started last, when the listener and all members, including the atomics declared after
        // _thread, are ready for serve() to use.
        _thread = std::thread([this] { serve(); });
    }
    // The thread polls _listen, so it is joined before the descriptor is closed. An idle thread
    // sees _stop within one poll time-out of 20 ms.
    ~BenchSink() {
        _stop = true;
        _thread.join();
        ::close(_listen);
    }
    const std::string& address() const { return _address; }
    // What socat connects to.
    std::string socatTarget() const {
        // Only the abstract variant sets _name. The TCP target assumes TLS, which holds as long as
        // callers pass tcp together with a context; verify=0 lets socat accept the self-signed
        // certificate.
        return _name.empty() ? "OPENSSL-CONNECT:" + _address + ",verify=0" : "ABSTRACT-CONNECT:" + _name;
    }
    size_t bytes() const { return _bytes; }
    size_t closed() const { return _closed; }
    // Bytes of the first connection, header included, when it arrived.
    Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(_last.load())); }

private:
    // ssl is null on a plain connection. An fd of -1 marks an entry that is closed and waits to be
    // erased at the end of the round.
    struct Conn {
        int fd;
        SSL* ssl;
    };

    void serve() {
        std::vector<Conn> conns;
        size_t accepted = 0;
        const auto start = Clock::now();
        std::vector<char> buffer(1 << 16);
        while (!_stop) {
            std::vector<pollfd> fds;
            // The listener is polled only until the expected number has been accepted; after that
            // no further connection is taken.
            if (accepted < _expected) fds.push_back({_listen, POLLIN, 0});
            for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
            if (_rate) {
                // The moment at which the bytes read so far are due at this rate. At 64000000
                // bytes a second, 16384 bytes are due 256 microseconds after the start. Being
                // ahead of it means a 1 ms sleep without reading, so the kernel buffers fill and
                // the sender feels the slow reader. The total covers all connections together.
                auto due = start + std::chrono::microseconds(uint64_t(_bytes.load()) * 1000000 / _rate);
                if (due > Clock::now()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
            }
            // The time-out bounds how long a change of _stop goes unnoticed when nothing arrives.
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            size_t i = 0;
            if (accepted < _expected) {
                if (fds[0].revents & POLLIN) {
                    int fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        ++accepted;
                        SSL* ssl = nullptr;
                        if (_tls) {
                            ssl = _tls->newConnection(fd);
                            int flags = fcntl(fd, F_GETFL);
                            // SSL_accept is called just once and has to finish the handshake in
                            // that call. On a non-blocking descriptor it could return early to ask
                            // for more data, which would count as failure and abort.
                            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                            SSL_set_accept_state(ssl);
                            if (SSL_accept(ssl) != 1) std::abort();
                        }
                        conns.push_back({fd, ssl});
                    }
                }
                i = 1;
            }
            for (size_t k = 0; k < conns.size(); ++k, ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // Smaller pieces keep a limited rate even. Neither size is below 16384 bytes, the
                // largest payload of a TLS record, so one SSL_read has room for a whole record.
                size_t want = _rate ? std::min<size_t>(buffer.size(), 16384) : buffer.size();
                ssize_t n = conns[k].ssl ? SSL_read(conns[k].ssl, buffer.data(), int(want))
                                         : ::read(conns[k].fd, buffer.data(), want);
                if (n > 0) {
                    _bytes += size_t(n);
                    _last = Clock::now().time_since_epoch().count();
                    _loop.wakeup();
                } else {
                    if (conns[k].ssl) SSL_free(conns[k].ssl);
                    ::close(conns[k].fd);
                    conns[k].fd = -1;
                    // End of stream and read errors both count as closed. The same thread has
                    // added all bytes of this connection before, so once closed() reaches the
                    // expected number, bytes() is final.
                    ++_closed;
                    _loop.wakeup();
                }
            }
            // Erasing waits until the loop is over, so that indices do not shift while it runs.
            std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
        }
        // Connections still open when the sink is stopped are released here without being added to
        // _closed.
        for (auto& c : conns) {
            if (c.ssl) SSL_free(c.ssl);
            ::close(c.fd);
        }
    }

    // Woken from the sink's thread, so the loop must outlive the sink. The benchmarks declare the
    // BenchLoop first, which destroys it last.
    EventLoop& _loop;
    TlsContext* _tls;
    size_t _expected;
    size_t _rate;
    int _listen = -1;
    std::string _name;
    std::string _address;
    std::thread _thread;
    // This and the counters below are shared between the sink's thread and the benchmark's, hence
    // atomic.
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _bytes{0};
    std::atomic<size_t> _closed{0};
    // Steady clock ticks since its epoch, kept as a plain number so that it can be atomic; 0 until
    // something has arrived.
    std::atomic<Clock::rep> _last{0};
    // Shared by all sinks of the process, so that each abstract name is new even when two sinks
    // exist at once.
    static inline std::atomic<int> _counter{0};
};

// One loop with every time-out manager bound and transfers initialised.
struct BenchLoop {
    EventLoop loop;
    BenchLoop() {
        // A write to a connection the peer has closed then fails with EPIPE instead of ending the
        // process. The setting is process-wide and stays in force afterwards.
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
    }
    ~BenchLoop() {
        // Transfers go first, then the static time-out managers let go, all while the loop member
        // still exists. The next BenchLoop can then bind them to its own loop.
        TransferClient::destroyAll();
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
    }
    // The condition is tested before each run, so one that already holds returns at once. There is
    // no time limit: whatever makes it true must also wake the loop, as BenchSink does.
    template <class P>
    void runUntil(P pred) {
        while (!pred()) loop.run();
    }
};

// Seconds from fork to exit, so socat's own start-up is included; -1 when it could not be run,
// failed or was killed by a signal.
double runSocat(const std::string& file, const std::string& target) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("socat", "socat", "-u", ("FILE:" + file).c_str(), target.c_str(), (char*)nullptr);
        // Reached only if the exec failed. _exit skips the atexit handler, which in this child
        // would delete the benchmark files the parent still needs.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident size since the last reset. A line such as "VmHWM: 5124 kB" gives 5124, as
// stoul skips the blanks and stops at the unit; 0 if there is no such line.
size_t peakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

void resetPeakRss() {
    // Writing 5 sets the peak back to the current resident size. The temporary stream is flushed
    // and closed at the end of the statement, so the reset is done on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// 256 MiB from a file to the server over the abstract socket or TLS, beside
// socat moving the same file to the same sink.
void BM_FileDownload(benchmark::State& state, bool tls) {
    static BenchTls contexts;
    static const std::string file = benchFile(BIG, "big");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        BenchLoop b;
        {
            // The inner scope ends this sink and its thread before socat is timed against a fresh
            // one.
            BenchSink sink(b.loop, tls, tls ? &contexts.server : nullptr, 1);
            TransferClient::init(&b.loop, tls ? &contexts.client : nullptr, sink.address());
            auto start = Clock::now();
            TransferClient::create<FileTransferClient>("bench.download", 1u, 2u,
                                                       UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
                                                       TransferClient::Download);
            b.runUntil([&] { return sink.closed() == 1; });
            ours += std::chrono::duration<double>(Clock::now() - start).count();
            // The sink counts all bytes it reads, framing included, so more than BIG is normal and
            // only less is an error.
            if (sink.bytes() < BIG) state.SkipWithError("download incomplete");
        }
        BenchSink other(b.loop, tls, tls ? &contexts.server : nullptr, 1);
        double t = runSocat(file, other.socatTarget());
        if (t < 0) {
            state.SkipWithError("socat failed or missing");
            break;
        }
        while (other.closed() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        theirs += t;
    }
    // Megabytes of 10^6 bytes: one iteration moves about 268.4 of them.
    double mb = double(BIG) / 1e6 * double(state.iterations());
    state.counters["MBps"] = mb / ours;
    state.counters["socat_MBps"] = mb / theirs;
    // Above 1 the transfer client is faster: 3 s for socat against 2 s gives 1.5.
    state.counters["ratio_to_socat"] = theirs / ours;
}

// The same download to a server that reads 64 MB/s: the agent's memory must
// stay at its 1 MiB backlog, not the file's size.
void BM_FileDownloadSlowReaderPeakRss(benchmark::State& state) {
    static const std::string file = benchFile(BIG, "big");
    size_t growth = 0;
    for (auto _ : state) {
        BenchLoop b;
        // At this rate the 268435456 bytes take about 4.2 s.
        BenchSink sink(b.loop, false, nullptr, 1, 64000000);
        TransferClient::init(&b.loop, nullptr, sink.address());
        // Reset after the file and the sink are set up, so that their memory is part of the
        // starting value and not of the growth.
        resetPeakRss();
        size_t before = peakRssKiB();
        TransferClient::create<FileTransferClient>("bench.download", 1u, 2u,
                                                   UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
                                                   TransferClient::Download);
        b.runUntil([&] { return sink.closed() == 1; });
        growth = std::max(growth, peakRssKiB() - before);
    }
    state.counters["peak_rss_growth_KiB"] = double(growth);
    state.counters["peak_rss_KiB"] = double(peakRssKiB());
}

// From the append of one line to its arrival at the server, with the
// default 2 s poll interval (inotify, where libev has it, reacts sooner).
void BM_LogFollowLatency(benchmark::State& state) {
    // One loop and one transfer serve all iterations, so that each measures a follow already under
    // way.
    BenchLoop b;
    BenchSink sink(b.loop, false, nullptr, 1);
    TransferClient::init(&b.loop, nullptr, sink.address());
    const std::string path = benchFile(0, "log");
    TransferClient::create<FileTransferClient>("bench.follow", 1u, 2u,
                                               UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path,
                                               std::make_unique<UserSwitchLock>("nobody", ""));
    // Lets the transfer connect and send its opening bytes first, so that set-up is not counted in
    // the first latency.
    b.runUntil([&] { return sink.bytes() > 13; });
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string line(100, 'x');
    double total = 0;
    for (auto _ : state) {
        // Taken before the append: with 40 bytes received so far, the line has arrived at 140.
        size_t want = sink.bytes() + line.size();
        auto start = Clock::now();
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) std::abort();
        b.runUntil([&] { return sink.bytes() >= want; });
        total += std::chrono::duration<double>(sink.lastArrival() - start).count();
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.counters["latency_ms"] = total * 1000 / double(state.iterations());
}

// 100 downloads of 4 MiB each at the same time on one loop.
void BM_ConcurrentDownloads(benchmark::State& state) {
    constexpr size_t count = 100, size = 4u << 20;
    static const std::string file = benchFile(size, "4m");
    double seconds = 0;
    for (auto _ : state) {
        BenchLoop b;
        BenchSink sink(b.loop, false, nullptr, count);
        TransferClient::init(&b.loop, nullptr, sink.address());
        auto start = Clock::now();
        // Each transfer gets its own number and its own open of the file, so that no two share a
        // read offset.
        for (size_t i = 0; i < count; ++i)
            TransferClient::create<FileTransferClient>("bench.download", uint32_t(i), 2u,
                                                       UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
                                                       TransferClient::Download);
        b.runUntil([&] { return sink.closed() == count; });
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (sink.bytes() < count * size) state.SkipWithError("downloads incomplete");
    }
    state.counters["MBps"] = double(count * size) / 1e6 * double(state.iterations()) / seconds;
}

// The look a file manager transfer now takes before it starts: the mount a
// descriptor lies on and whether another account mounted it (its statx mount
// id and the mount table), per transfer.
void BM_UserMountCheck(benchmark::State& state) {
    static const std::string file = benchFile(4096, "4k");
    // O_PATH yields a descriptor that only names the file, which is enough to ask for its mount.
    // It is opened once, outside the measured loop.
    UniqueFd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
    for (auto _ : state) benchmark::DoNotOptimize(MountOwners::userMountOf(fd.get()));
    // Reported beside the time because the check involves the mount table, whose length differs
    // between machines.
    state.counters["mounts"] = double(MountOwners::read().mounts().size());
}

}  // namespace

BENCHMARK(BM_UserMountCheck)->Unit(benchmark::kMicrosecond);
// Wall time is what counts here, since the work is spread over the sink's thread and waiting,
// which this thread's CPU time would miss.
BENCHMARK(BM_FileDownloadSlowReaderPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The last argument is passed on as tls: false runs over the abstract socket, true over TLS on
// loopback TCP.
BENCHMARK_CAPTURE(BM_FileDownload, abstract_socket, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FileDownload, tls, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogFollowLatency)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcurrentDownloads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
