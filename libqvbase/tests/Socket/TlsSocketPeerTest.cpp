/*
 * Runs our TLS sockets against the openssl command line tool, plain TCP clients and each other. In
 * the first fixture our side listens, and whatever the accepted sockets read is gathered in one
 * string that shows whether a peer got through. The derived fixture turns this round: an openssl
 * server runs as a child process and our socket connects to it. All our sockets work on the test's
 * own event loop, so a test has to keep that loop running while it waits for a peer.
 */
#include "Socket/ListenSocket.h"
#include "Socket/Socket.h"
#include "Socket/TlsContext.h"

#include "SocketTestSupport.h"
#include "TlsPeerSupport.h"
#include "Util/EventWatcherIO.h"
#include "Util/TlsCert.h"
#include "Util/TlsKey.h"

#include <ev.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using sockettest::Pki;

namespace {

class TlsSocketPeerTest : public sockettest::LoopTest {
protected:
    // The certificates are made by the openssl program, so its absence is dealt with before
    // Pki::get() first tries to run it.
    void SetUp() override {
        QV_REQUIRE_PROGRAM("openssl");
        ASSERT_TRUE(Pki::get().ok) << Pki::get().err;
    }
    const Pki& pki() { return Pki::get(); }

    std::unique_ptr<TlsContext> serverContext() {
        auto ctx = std::make_unique<TlsContext>(TlsContext::SERVER);
        ctx->alpn({"qvcp/1"});
        ctx->cert(pki().path("server.pem"));
        ctx->key(pki().path("server.key"));
        return ctx;
    }

    // Our TLS server on 127.0.0.1; what the accepted sockets read goes to
    // `received`.
    void serve(TlsContext* ctx) {
        // Port 0 lets the kernel pick a free port; the number is read back from the bound
        // descriptor below.
        listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
        listener->listen(
            loop,
            [this](Socket&& s) {
                // The socket is moved to the heap, so the pointer used below stays valid when the
                // vector grows and moves its elements.
                accepted.push_back(std::make_unique<Socket>(std::move(s)));
                Socket* sock = accepted.back().get();
                sock->setReadCb([this](const uint8_t* d, size_t n, bool) {
                    received.append(reinterpret_cast<const char*>(d), n);
                    return n;
                });
                sock->wantRead(true);
            },
            ctx);
        port = std::to_string(sockettest::boundPort(listener->getDescriptors()[0]));
    }

    // Runs `openssl s_client` against our server, with "hello" as input,
    // while the loop serves it.
    qvtest::CommandResult sClient(std::vector<std::string> extra) {
        // Extra arguments come last, so a test can add protocol versions, ciphers or certificates
        // to the basic connection.
        std::vector<std::string> argv = {"openssl",           "s_client",    "-connect",
                                         "127.0.0.1:" + port, "-servername", "server.test"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        qvtest::CommandResult result;
        std::atomic<bool> done{false};
        // run() blocks until the client exits, and the client needs our loop to answer it, so it
        // gets a thread of its own. The result is written before done is set and read after
        // join().
        std::thread t([&] {
            result = qvtest::run(argv, "hello\n");
            done = true;
            // Wakes the loop so that the waiting runUntil() looks at done without waiting for some
            // other event.
            loop.wakeup();
        });
        runUntil([&] { return done.load(); }, qvtest::kReadyWait);
        // Needed even when the wait above timed out: the thread uses local variables of this
        // function by reference.
        t.join();
        // Let the server see what is still in flight (a second: a loaded
        // machine may not run the loop at once).
        runUntil([&] { return received.find("hello") != std::string::npos; }, 1);
        return result;
    }

    // Like serve(), but each accepted socket takes the given TLS role.
    void serveAs(TlsContext* ctx, Socket::TlsSocketMode mode) {
        // Accepts connections by hand, because here the role has to be passed to the constructor
        // of each Socket. The listening descriptor is non-blocking, so accept4() cannot stall the
        // loop if a connection is gone by the time it is called.
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the initialisation, so the kernel chooses the port here as
        // well.
        ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listenFd, 4), 0);
        acceptWatcher = loop.watchIO(listenFd, EV_READ, [this, ctx, mode](int) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            accepted.push_back(std::make_unique<Socket>(loop, fd, ctx, mode));
            accepted.back()->setReadCb([this](const uint8_t* d, size_t n, bool) {
                received.append(reinterpret_cast<const char*>(d), n);
                return n;
            });
        });
        port = std::to_string(sockettest::boundPort(listenFd));
    }
    // The watcher goes before its descriptor is closed, so the loop does not watch a closed or
    // reused number. Tests that did not call serveAs() still have a null watcher and -1 here, and
    // both steps do nothing.
    void TearDown() override {
        accepted.clear();
        delete acceptWatcher;
        if (listenFd >= 0) ::close(listenFd);
    }

    int listenFd = -1;
    EventWatcherIO* acceptWatcher = nullptr;
    std::unique_ptr<ListenSocket> listener;
    std::vector<std::unique_ptr<Socket>> accepted;
    std::string received;
    std::string port;
};

TEST_F(TlsSocketPeerTest, ServerAcceptsTls12And13AndRefusesTls11) {
    auto ctx = serverContext();
    serve(ctx.get());
    auto v12 = sClient({"-tls1_2"});
    EXPECT_NE(v12.out.find("TLSv1.2"), std::string::npos) << v12.out << v12.err;
    EXPECT_EQ(received, "hello\n");
    // sClient() does not clear this string. An old "hello" would end its last wait at once and
    // make a refused connection look like a working one.
    received.clear();
    auto v13 = sClient({"-tls1_3"});
    EXPECT_NE(v13.out.find("TLSv1.3"), std::string::npos) << v13.out;
    EXPECT_EQ(received, "hello\n");
    received.clear();
    // s_client's exit code is not reliable here (a reset may end it with 0):
    // look for the negotiated session instead.
    auto v11 = sClient({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_EQ(v11.out.find("New, TLSv"), std::string::npos) << v11.out;
    EXPECT_NE((v11.out + v11.err).find("protocol version"), std::string::npos) << v11.out << v11.err;
    EXPECT_EQ(received, "");
}

TEST_F(TlsSocketPeerTest, AlpnSelectsOursAndRefusesForeignProtocols) {
    auto ctx = serverContext();
    serve(ctx.get());
    // The client lists h2 first, yet the server must answer with the one protocol it knows.
    auto ok = sClient({"-alpn", "h2,qvcp/1"});
    EXPECT_NE(ok.out.find("ALPN protocol: qvcp/1"), std::string::npos) << ok.out;
    EXPECT_EQ(received, "hello\n");
    received.clear();
    auto foreign = sClient({"-alpn", "h2"});
    EXPECT_EQ(foreign.out.find("New, TLSv"), std::string::npos) << foreign.out;
    EXPECT_NE((foreign.out + foreign.err).find("no application protocol"), std::string::npos) << foreign.err;
    EXPECT_EQ(received, "");
}

TEST_F(TlsSocketPeerTest, ServerContextWithCaDemandsClientCertificates) {
    auto ctx = std::make_unique<TlsContext>(TlsContext::SERVER);
    // The object forms of certificate and key.
    TlsCert cert(pki().path("server.pem").c_str());
    auto key = TlsKey::loadFile(pki().path("server.key").c_str(), nullptr);
    ctx->cert(cert);
    ctx->key(*key);
    std::string ca = pki().der("ca.der");
    ctx->ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());
    serve(ctx.get());
    sClient({"-tls1_2"});
    EXPECT_EQ(received, "");
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so the client's output may look like success. What the server received is the reliable sign.
    sClient({"-tls1_3"});
    EXPECT_EQ(received, "");
    sClient({"-cert", pki().path("client.pem"), "-key", pki().path("client.key")});
    EXPECT_EQ(received, "hello\n");
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back()->getPeerCertificate().getSubjectName().find("client.test") != std::string::npos,
              true);
}

TEST_F(TlsSocketPeerTest, PlainHttpOnATlsPortReachesTheFallbackRequest) {
    auto ctx = serverContext();
    serve(ctx.get());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    // 38 is the length of the substitute request expected below. It is what the reader gets first,
    // in place of the client's own request line for /index.html.
    ASSERT_TRUE(runUntil([&] { return received.size() >= 38; }));
    EXPECT_EQ(received.substr(0, 38), "GET /error:no-SSL-request HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(accepted.back()->hasTls());
    // From now on the socket is plain: an answer arrives in clear text.
    ChunkQueue q;
    q.add("HTTP/1.0 400 Bad Request\r\n\r\n");
    accepted.back()->send(q);
    std::string answer;
    // The answer is sent by the loop on this same thread, so a blocking recv() would wait for
    // ever. MSG_DONTWAIT lets each check return and the loop go on.
    ASSERT_TRUE(runUntil([&] {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answer.append(buf, size_t(n));
        return answer.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\n");
    ::close(fd);
}

// The agent's client context takes the server role in the link's legacy
// mode: there it asked for a certificate without demanding one, and dropped
// the host-name check.
TEST_F(TlsSocketPeerTest, ClientContextInServerRoleAcceptedPeersWithoutCertificate) {
    TlsContext ctx(TlsContext::CLIENT);
    ctx.cert(pki().path("server.pem"));
    ctx.key(pki().path("server.key"));
    std::string ca = pki().der("ca.der");
    ctx.ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());
    ctx.hostName("server.test");
    // The explicit role overrides the client mode of the context, so the CA and host name set
    // above must now be applied to connecting clients.
    serveAs(&ctx, Socket::TLS_SERVER);
    // Both certificates come from the CA that the context trusts. The client one names client.test
    // and must fail on the name alone, while the panel one names server.test and passes.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool works;
    } cases[] = {
        {"no certificate", {}, false},
        {"no certificate, TLS 1.2", {"-tls1_2"}, false},
        {"certificate for another name",
         {"-cert", pki().path("client.pem"), "-key", pki().path("client.key")},
         false},
        {"certificate for the configured name",
         {"-cert", pki().path("panel.pem"), "-key", pki().path("panel.key")},
         true},
    };
    for (const Case& c : cases) {
        received.clear();
        auto r = sClient(c.args);
        EXPECT_EQ(received == "hello\n", c.works) << c.what << "\n" << r.out << r.err;
    }
}

// A file range longer than its file (truncated after queuing) left the
// write interest on with nothing to send: the loop thread spun for ever.
TEST_F(TlsSocketPeerTest, FileRangeLongerThanItsFileSpunTheLoop) {
    auto serverCtx = serverContext();
    TlsContext clientCtx(TlsContext::CLIENT);
    // The file holds 3000 bytes but 5000 are queued below, so 2000 bytes can never be sent. The
    // sender must notice this and close.
    std::string content(3000, 'f');
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        auto [c, s] = sockettest::tcpPair();
        // Without a context the sockets are plain. With one, each takes the role of its context,
        // so a is the TLS client and b the server.
        Socket a(loop, c, tls ? &clientCtx : nullptr, Socket::TLS_CONTEXT_ROLE);
        Socket b(loop, s, tls ? serverCtx.get() : nullptr, Socket::TLS_CONTEXT_ROLE);
        std::string got;
        b.setReadCb([&](const uint8_t* d, size_t n, bool) {
            got.append(reinterpret_cast<const char*>(d), n);
            return n;
        });
        int closes = 0;
        a.setCloseCb([&] { ++closes; });
        qvtest::TempDir dir;
        dir.write("short", content);
        int fd = ::open(dir.file("short").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ChunkQueue q;
        q.add(fd, 5000);
        a.send(q);
        ASSERT_TRUE(runUntil([&] { return closes > 0; }, qvtest::kReadyWait))
            << "still sending after " << got.size();
        EXPECT_TRUE(log.has("sendfile() failed: file ended before its queued length")) << log.all();
        // What the file had went out first (TLS: as far as the peer read it
        // before the connection went away).
        runUntil([&] { return got.size() == content.size() || b.isClosed(); }, qvtest::kReadyWait);
        // True when got is a prefix of the content, so a short transfer passes but altered or
        // additional bytes do not.
        EXPECT_EQ(content.compare(0, got.size(), got), 0);
        if (!tls) {
            EXPECT_EQ(got.size(), content.size());
        }
    }
}

// Our client against `openssl s_server -rev`, which sends each line back
// reversed.
class TlsClientPeerTest : public TlsSocketPeerTest {
protected:
    void SetUp() override {
        TlsSocketPeerTest::SetUp();
        // A failed assertion or a skip in the base SetUp() merely returns from that function, so
        // it has to be checked here before the server is started.
        if (HasFatalFailure() || IsSkipped()) return;
        std::string p = std::to_string(qvtest::freeLoopbackPort());
        server = std::make_unique<sockettest::Child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + p, "-cert",
                                     pki().path("server.pem"), "-key", pki().path("server.key"), "-rev"});
        // Connecting before the server listens would be refused, so wait until it reports that it
        // accepts.
        ASSERT_TRUE(server->waitFor("ACCEPT")) << server->output();
        port = p;
    }
    // Connects with ctx, sends a line and returns what came back before the
    // socket closed or the answer arrived. With `force` the socket keeps the
    // context's role and is switched by forceTlsConnect().
    std::string exchange(TlsContext& ctx, bool* closed, bool force = false) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This connect is blocking and done before the loop takes over; the TLS handshake then
        // runs inside runUntil().
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        Socket s(loop, fd, &ctx, force ? Socket::TLS_CONTEXT_ROLE : Socket::TLS_CLIENT);
        std::string got;
        *closed = false;
        s.setReadCb([&](const uint8_t* d, size_t n, bool) {
            got.append(reinterpret_cast<const char*>(d), n);
            return n;
        });
        s.setCloseCb([&] { *closed = true; });
        if (force) s.forceTlsConnect();  // may fail (and close) at once
        ChunkQueue q;
        // Queued right away, without waiting for the handshake. The server reverses the line, so
        // "abcdef" comes back as "fedcba", which cannot be mistaken for an echo of what was sent.
        q.add("abcdef\n");
        s.send(q);
        // A refused handshake ends the wait through the close callback, so failing cases need not
        // use up the whole time limit.
        runUntil([&] { return *closed || got.find("fedcba") != std::string::npos; }, qvtest::kReadyWait);
        return got;
    }
    std::unique_ptr<sockettest::Child> server;
};

TEST_F(TlsClientPeerTest, ClientVerifiesTheServerAgainstItsCaAndName) {
    std::string ca = pki().der("ca.der");
    std::string foreign = pki().der("foreign.der");
    // An empty host name leaves out the name check but not the check against the CA: the second
    // case works and the fourth fails. The third has the right CA and fails on the name alone.
    struct Case {
        const std::string* caDer;
        std::string host;
        bool works;
    } cases[] = {{&ca, "server.test", true},
                 {&ca, "", true},
                 {&ca, "other.test", false},
                 {&foreign, "", false},
                 {&foreign, "server.test", false}};
    for (const Case& c : cases) {
        TlsContext ctx(TlsContext::CLIENT);
        ctx.ca(reinterpret_cast<const uint8_t*>(c.caDer->data()), c.caDer->size());
        ctx.hostName(c.host);
        bool closed = false;
        std::string got = exchange(ctx, &closed);
        bool works = got.find("fedcba") != std::string::npos;
        EXPECT_EQ(works, c.works) << (c.caDer == &ca ? "test CA" : "foreign CA") << " host '" << c.host
                                  << "'";
        if (!c.works) {
            // Missing data alone could also mean a timeout; the refusal has to show as a closed
            // socket.
            EXPECT_TRUE(closed);
        }
    }
}

TEST_F(TlsClientPeerTest, KeyLogFileIsPrivateAndGetsTheSecrets) {
    qvtest::TempDir dir;
    std::string path = dir.file("keys.log");
    // With an empty umask the file gets exactly the mode it is created with, so 0600 must come
    // from setKeyLog() and not from the environment of the test run.
    mode_t old = umask(0);
    TlsContext ctx(TlsContext::CLIENT);
    ctx.setKeyLog(path);
    umask(old);
    bool closed;
    EXPECT_NE(exchange(ctx, &closed).find("fedcba"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = qvtest::readFile(path);
    // These labels belong to TLS 1.3 sessions, one for the handshake and one for the application
    // data.
    EXPECT_NE(text.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << text;
    EXPECT_NE(text.find("SERVER_TRAFFIC_SECRET_0 "), std::string::npos) << text;
    // The same context is used for a second connection, which must still work while the file stays
    // as it was.
    ctx.setKeyLog("");
    EXPECT_NE(exchange(ctx, &closed).find("fedcba"), std::string::npos);
    EXPECT_EQ(qvtest::readFile(path), text);  // nothing more once off
}

TEST_F(TlsClientPeerTest, ServerContextSocketTakesTheClientRoleOnDemand) {
    TlsContext ctx(TlsContext::SERVER);  // mode 2 turns its socket into a client
    bool closed;
    // The context has no CA, so the server's certificate is not verified and the exchange
    // succeeds.
    EXPECT_NE(exchange(ctx, &closed).find("fedcba"), std::string::npos);
}

// The legacy timer of an accepted QVCP connection switches its socket to
// the client role: with the listener's server-only context that always
// failed with "called a function you should not call".
TEST_F(TlsClientPeerTest, ForceTlsConnectOnAServerContextSocketFailedWithShouldNotCall) {
    std::string ca = pki().der("ca.der");
    struct Case {
        std::string host;
        bool works;
    } cases[] = {{"", true}, {"server.test", true}, {"other.test", false}};
    for (const Case& c : cases) {
        TlsContext ctx(TlsContext::SERVER);
        // The empty case runs without any verification. The other two trust the right CA, so
        // between them just the host name decides the outcome.
        if (!c.host.empty()) {
            ctx.ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());
            ctx.hostName(c.host);  // the client role checks it
        }
        bool closed = false;
        // With force set the socket first takes the server role from its context and is then
        // switched to client before anything is sent.
        std::string got = exchange(ctx, &closed, true);
        EXPECT_EQ(got.find("fedcba") != std::string::npos, c.works) << "host '" << c.host << "'";
        if (!c.works) {
            EXPECT_TRUE(closed);
        }
    }
}

}  // namespace
