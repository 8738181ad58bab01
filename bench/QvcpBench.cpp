// QVCP round trips and pipelined packets over a UNIX socket and TLS loopback,
// beside the same bytes echoed by bare sockets, and the JSON work of the
// pipelined packets alone. Client and server share one loop and thread, so
// the figures compare protocol work, not scheduling.
#include "Socket/ChunkQueue.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Socket/TlsContext.h"
#include "Socket/WriterInterface.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsKeyEc.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace {

constexpr int PIPELINE = 100;

// One loop with a listener and a connected client; `server` turns an accepted
// socket into the side that answers, `client` the bytes that come back into a
// count.
struct Rig {
    // The static timeout managers are set up on this loop before any socket or connection exists.
    // The constructor stops at an unconnected listener; the derived rigs start listening and
    // connect.
    explicit Rig(bool tls) {
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
        QvcpConnection::init(loop);
        // The directory holds the UNIX socket. It is made in TLS mode too, where it stays empty,
        // so the destructor can treat both modes alike.
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        dir = mkdtemp(tmpl);
        if (tls) {
            // The certificate is made afresh and signed with its own key, so the benchmark needs
            // no files. Only the server context is given a certificate and key.
            key = std::make_unique<TlsKeyEc>(TlsKeyEc::CURVE_P256);
            TlsCertReq req(*key, "");
            req.setCommonName("localhost");
            serverCtx = std::make_unique<TlsContext>(TlsContext::SERVER);
            serverCtx->cert(req.selfSign(1));
            serverCtx->key(*key);
            clientCtx = std::make_unique<TlsContext>(TlsContext::CLIENT);
            // Port 0 lets the kernel pick a free port, which address() reads back.
            listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
        } else {
            listener = std::make_unique<ListenSocket>(dir + "/s", 0, "", "");
        }
    }
    // The connections go first, then the listener. The timeout managers are static and outlast the
    // rig, so they are released here, while the loop they were set up on still exists; the next
    // rig sets them up on its own loop.
    ~Rig() {
        client.reset();
        serverManager.reset();
        listener.reset();
        // With TLS there is no such file and the failure is ignored. With a UNIX socket the file
        // has to go first, as rmdir removes only an empty directory.
        unlink((dir + "/s").c_str());
        rmdir(dir.c_str());
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        QvcpConnection::_timeoutManager.release();
    }
    std::string address() {
        if (!serverCtx) return "socket:" + listener->getAddresses().at(0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener->getDescriptors().at(0), reinterpret_cast<sockaddr*>(&a), &len);
        return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    // The condition is tested before each turn of the loop, so one that already holds returns at
    // once instead of waiting for an event that may not come.
    void runUntil(const std::function<bool()>& pred) {
        while (!pred()) loop.run();
    }

    // Declared first so that it is destroyed last, after the members that use it. The initialiser
    // of serverManager also needs it to exist already.
    EventLoop loop;
    std::string dir;
    std::unique_ptr<TlsKeyEc> key;
    std::unique_ptr<TlsContext> serverCtx, clientCtx;
    std::unique_ptr<ListenSocket> listener;
    std::unique_ptr<ConnectionManager> serverManager{std::make_unique<ConnectionManager>(&loop)};
    std::unique_ptr<ProtocolClient> client;
};

// QVCP on both ends: "ping" answered by a direct handler.
struct QvcpRig : Rig {
    // The base has built the loop and listener by now. Both routers get their handlers before
    // listening and connecting start, so no packet can arrive without one.
    explicit QvcpRig(bool tls) : Rig(tls), router(nullptr, nullptr), clientRouter(nullptr, nullptr) {
        // The reply carries the request's data back under the name "ping" + ".status", which is
        // the command the client router counts.
        router.addCmd("ping", false, [](QvcpRequest& r, json& d) { r.answer(QvcpPacket(r, d, ".status")); });
        clientRouter.addCmd("ping.status", false, [this](QvcpRequest&, json&) { replies++; });
        listener->listen(
            loop,
            [this](Socket&& s) {
                auto* c = new QvcpConnection(serverManager.get(), std::move(s));
                serverManager->addConnection(c);
                c->setRequestCompleteCb([this](QvcpRequest& r) { router.route(r); });
            },
            serverCtx.get());
        // The function builds the client's side of the connection and routes its packets to
        // clientRouter, as the accepting side does with router.
        client = std::make_unique<ProtocolClient>(
            "bench", loop, clientCtx.get(),
            [this](ConnectionManager* m, Socket&& s) -> Connection* {
                auto* c = new QvcpConnection(m, std::move(s));
                m->addConnection(c);
                c->setRequestCompleteCb([this](QvcpRequest& r) { clientRouter.route(r); });
                return c;
            },
            nullptr);
        // The connection is completed by the loop, which first runs inside roundTrips. Waiting for
        // a reply here keeps connecting and the TLS handshake out of the timed loops.
        client->connect(address());
        // Connected once the first round trip is through.
        roundTrips(1);
    }
    // Each ping is sent only after the previous reply is in, so there is never more than one on
    // the way. The packet is built once per call, not once per ping.
    void roundTrips(int n) {
        QvcpPacket ping("ping", json{{"seq", 1}, {"host", "bench"}}, 1);
        for (int i = 0; i < n; i++) {
            // The target is relative because replies is never reset: the constructor's ping leaves
            // it at 1, so the first timed ping waits for 2.
            long want = replies + 1;
            client->send(ping, true);
            runUntil([&] { return replies >= want; });
        }
    }
    // All n packets are handed over before the loop runs, which lets them be written and answered
    // in batches. With replies at 1 and n = 100 it waits for 101.
    void pipelined(int n) {
        QvcpPacket ping("ping", json{{"seq", 1}, {"host", "bench"}}, 1);
        long want = replies + n;
        for (int i = 0; i < n; i++) client->send(ping, true);
        runUntil([&] { return replies >= want; });
    }

    QvcpRouter router, clientRouter;
    long replies = 0;
};

// The same bytes on bare sockets: the server echoes whatever arrives.
struct EchoRig : Rig {
    // Serialises one real ping to get its exact bytes, so that both rigs carry the same load per
    // request.
    explicit EchoRig(bool tls) : Rig(tls) {
        ChunkQueue q;
        QvcpPacket("ping", json{{"seq", 1}, {"host", "bench"}}, 1).serialize(q);
        // Stands in for a socket: the queue writes into it and the bytes collect in a string. It
        // accepts everything offered, so the loop that empties the queue ends.
        struct Grab : WriterInterface {
            std::string s;
            ssize_t write(const void* d, size_t n) override {
                s.append((const char*)d, n);
                return ssize_t(n);
            }
            ssize_t writev(const iovec* v, int c) override {
                ssize_t t = 0;
                for (int i = 0; i < c; i++) t += write(v[i].iov_base, v[i].iov_len);
                return t;
            }
            // The packet lies in memory, so no file data has to be taken.
            ssize_t sendfile(int, off_t, size_t) override { return -1; }
        } grab;
        while (q.size()) q.send(grab);
        bytes = grab.s;
        listener->listen(
            loop,
            [this](Socket&& s) {
                server = std::make_unique<Socket>(std::move(s));
                server->setReadCb([this](const uint8_t* d, size_t n, bool) {
                    // A call without data consumes nothing. The cast gives both returns the same
                    // type, which the lambda's deduced return type requires.
                    if (!d) return size_t(0);
                    ChunkQueue out;
                    // The bytes are copied into a string of their own, so the queue does not refer
                    // to the read buffer.
                    out.add(std::string((const char*)d, n));
                    server->send(out);
                    return n;
                });
                server->wantRead(true);
            },
            serverCtx.get());
        echoClient = std::make_unique<EchoClient>(this);
        echoClient->connect(address());
        // This first send finds no client socket yet. It is parked in pending and goes out from
        // connected() once the loop has made the connection.
        roundTrips(1);
    }
    struct EchoClient : SocketClient {
        explicit EchoClient(EchoRig* r)
            : SocketClient("echo", r->loop, r->clientCtx.get(), nullptr), rig(r) {}
        // The socket has to be stored in the rig before flushPending(), which sends through it.
        // Reading is switched on first, so the echo of the parked bytes is received.
        void connected(Socket&& s) override {
            rig->clientSocket = std::make_unique<Socket>(std::move(s));
            rig->clientSocket->setReadCb([this](const uint8_t* d, size_t n, bool) {
                if (!d) return size_t(0);
                // Only the number of bytes matters; the content is not compared.
                rig->received += n;
                return n;
            });
            rig->clientSocket->wantRead(true);
            rig->flushPending();
        }
        EchoRig* rig;
    };
    // Joins n copies into one buffer and sends it in one go, whereas the QVCP rig sends n separate
    // packets. Before the connection exists the bytes wait in pending, in order.
    void send(int n) {
        std::string all;
        for (int i = 0; i < n; i++) all += bytes;
        if (!clientSocket) {
            pending += all;
            return;
        }
        ChunkQueue q;
        q.add(all);
        clientSocket->send(q);
    }
    void flushPending() {
        if (pending.empty()) return;
        ChunkQueue q;
        q.add(pending);
        pending.clear();
        clientSocket->send(q);
    }
    void roundTrips(int n) {
        for (int i = 0; i < n; i++) {
            // Bare sockets have no frames, so a reply counts as complete when as many bytes have
            // come back as were sent, in however many reads.
            size_t want = received + bytes.size();
            send(1);
            runUntil([&] { return received >= want; });
        }
    }
    void pipelined(int n) {
        size_t want = received + bytes.size() * n;
        send(n);
        runUntil([&] { return received >= want; });
    }
    // Runs before ~Rig, so the sockets are gone when the timeout managers are released and the
    // loop is destroyed.
    ~EchoRig() {
        echoClient.reset();
        clientSocket.reset();
        server.reset();
    }

    std::string bytes, pending;
    size_t received = 0;
    std::unique_ptr<EchoClient> echoClient;
    // clientSocket stays null until the connection is made, and send() relies on that to decide
    // whether to park the bytes.
    std::unique_ptr<Socket> clientSocket, server;
};

template <class R>
void roundTrip(benchmark::State& state, bool tls) {
    // Built outside the timed loop, so keys, certificate, connecting and the first round trip are
    // not counted.
    R rig(tls);
    for (auto _ : state) rig.roundTrips(1);
    state.SetItemsProcessed(state.iterations());
}

template <class R>
void pipelined(benchmark::State& state, bool tls) {
    R rig(tls);
    for (auto _ : state) rig.pipelined(PIPELINE);
    // Counts packets, not batches, so the rate can be compared with the round trips and with the
    // JSON work.
    state.SetItemsProcessed(state.iterations() * PIPELINE);
}

void BM_QvcpRoundTripUnix(benchmark::State& s) {
    roundTrip<QvcpRig>(s, false);
}
void BM_EchoRoundTripUnix(benchmark::State& s) {
    roundTrip<EchoRig>(s, false);
}
void BM_QvcpRoundTripTls(benchmark::State& s) {
    roundTrip<QvcpRig>(s, true);
}
void BM_EchoRoundTripTls(benchmark::State& s) {
    roundTrip<EchoRig>(s, true);
}
void BM_QvcpPipelinedUnix(benchmark::State& s) {
    pipelined<QvcpRig>(s, false);
}
void BM_EchoPipelinedUnix(benchmark::State& s) {
    pipelined<EchoRig>(s, false);
}

// The limit the JSON work sets on pipelined packets: in memory, each "ping"
// is dumped and framed, its frame read and its data parsed, and the reply
// the same way back, with the library the connections use. No socket, no
// loop, no router.
struct JsonFrames {
    std::string wire;
    // Read offset into wire. Frames are only appended and never removed, so a buffer grows until
    // it is dropped.
    size_t done = 0;

    // Numbers are stored lowest byte first: command length in bytes 2 and 3, data length in 4 to
    // 7, task in 8 to 11. For "ping" with {"seq": 1, "host": "bench"} the command length is 4 and
    // the dumped text 24, so h[2] = 4, h[4] = 24 and the other length bytes are 0. A command must
    // be shorter than 64 KiB to fit its two bytes.
    void frame(const std::string& cmd, const json& data, uint32_t task) {
        const std::string text = data.dump();
        // The bytes not named here start as zero, and byte 1 stays so.
        uint8_t h[QvcpPacket::HEADER_SIZE] = {8 | 4};
        h[2] = uint8_t(cmd.size());
        h[3] = uint8_t(cmd.size() >> 8);
        for (int i = 0; i < 4; i++) {
            h[4 + i] = uint8_t(text.size() >> (8 * i));
            h[8 + i] = uint8_t(task >> (8 * i));
        }
        h[12] = 2;
        wire.append(reinterpret_cast<const char*>(h), sizeof h);
        wire += cmd;
        wire += text;
    }
    // The next frame's command, task and parsed data.
    std::string next(json& data, uint32_t& task) {
        // A whole frame must start at done, as the lengths are used as read. The callers keep to
        // this by calling next() exactly as often as frame().
        const auto* h = reinterpret_cast<const uint8_t*>(wire.data() + done);
        const size_t cmdLength = h[2] | size_t(h[3]) << 8;
        size_t dataLength = 0;
        task = 0;
        for (int i = 0; i < 4; i++) {
            // Widened before the shift, because a byte promoted to int could be shifted into the
            // sign bit at 24.
            dataLength |= size_t(h[4 + i]) << (8 * i);
            task |= uint32_t(h[8 + i]) << (8 * i);
        }
        const char* cmd = wire.data() + done + QvcpPacket::HEADER_SIZE;
        // Parses straight from the buffer, without copying the text first.
        data = json::parse(cmd + cmdLength, cmd + cmdLength + dataLength);
        // Steps over header, command and data to the start of the following frame.
        done += QvcpPacket::HEADER_SIZE + cmdLength + dataLength;
        return std::string(cmd, cmdLength);
    }
};

void BM_JsonFramesPipelined(benchmark::State& state) {
    const json ping{{"seq", 1}, {"host", "bench"}};
    long replies = 0;
    for (auto _ : state) {
        // Fresh buffers for each iteration, so both start empty with their read offset at 0.
        JsonFrames requests, answers;
        for (int i = 0; i < PIPELINE; i++) requests.frame("ping", ping, 1);
        // The server's share: read and parse each request, then dump the same data again under the
        // reply's name.
        for (int i = 0; i < PIPELINE; i++) {
            json data;
            uint32_t task;
            const std::string cmd = requests.next(data, task);
            answers.frame(cmd + ".status", data, task);
        }
        for (int i = 0; i < PIPELINE; i++) {
            json data;
            uint32_t task;
            // The comparison adds 1 for each reply with the expected name, so an iteration adds
            // 100.
            replies += answers.next(data, task) == "ping.status";
        }
    }
    benchmark::DoNotOptimize(replies);
    state.SetItemsProcessed(state.iterations() * PIPELINE);
}

}  // namespace

BENCHMARK(BM_QvcpRoundTripUnix);
BENCHMARK(BM_EchoRoundTripUnix);
BENCHMARK(BM_QvcpRoundTripTls);
BENCHMARK(BM_EchoRoundTripTls);
BENCHMARK(BM_QvcpPipelinedUnix);
BENCHMARK(BM_EchoPipelinedUnix);
BENCHMARK(BM_JsonFramesPipelined);
