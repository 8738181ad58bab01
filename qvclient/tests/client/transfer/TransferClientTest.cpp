/*
 * Checks the life of a transfer from creation to deletion against UNIX sockets the test itself
 * listens on, and the status messages that go over the server link. A transfer is created active,
 * connects once the loop runs, and on finish() moves to a finished list from which the loop
 * deletes it. The probe records callbacks and counts destructions, so tests wait on counters
 * instead of touching a pointer that may be gone. Registry, address and bounds are static in
 * TransferClient, so the fixtures undo them after each test. The status tests play the panel:
 * accept the link, answer AUTH, then read packets.
 */
#include "client/transfer/TransferClient.h"

#include "client/BasicHandler.h"
#include "client/ClientChild.h"
#include "client/link/ServerLink.h"

#include "ClientTestSupport.h"
#include "DataPeerSupport.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Socket/TimeoutManager.h"
#include "Util/Daemon.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts finished destructors only. A probe whose constructor throws is not counted, because C++
// does not run the destructor of an object that was not fully constructed.
std::atomic<int> transferProbesDeleted{0};

// The smallest transfer: it records what the base class hands it.
class TransferProbe : public TransferClient {
public:
    // With refuse set, the throw comes when the base part is already built, which is the case
    // where a half-made transfer could be left registered.
    TransferProbe(Directions direction, uint32_t taskId, uint32_t random, bool refuse = false)
        : TransferClient(direction, "QV.probe", taskId, random) {
        if (refuse) throw std::runtime_error("probe refused");
    }
    ~TransferProbe() override { ++transferProbesDeleted; }

    // The base class stores the socket before the hook runs, so a test's onConnected may call
    // sendHeader at once.
    void connected(Socket&& socket) override {
        TransferClient::connected(std::move(socket));
        ++connects;
        if (onConnected) onConnected(*this);
    }
    void connectFailed() override {
        ++failures;
        finish();
    }
    size_t received(const uint8_t* data, size_t length, bool) override {
        in.append(reinterpret_cast<const char*>(data), length);
        return length;
    }
    // The base class also reports when the queue stops being empty, or at least passes a flag for
    // it; only calls with true count as a drain.
    void sendBufferEmpty(bool on) override {
        if (on) ++drained;
    }

    // Takes the base class's own mutex, since other threads may call create() and finish() while
    // the test looks. A transfer that finished but is not yet deleted is counted by
    // finishedCount() instead.
    static size_t activeCount() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _active.size();
    }
    static size_t finishedCount() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _finished.size();
    }
    Socket* dataSocket() const { return socket(); }

    // Set it after create() and before the loop next runs: the connection is reported from the
    // loop, so the hook is in place in time.
    std::function<void(TransferProbe&)> onConnected;
    std::atomic<int> connects{0}, failures{0}, drained{0};
    std::string in;
};

// A listening UNIX socket standing for the server's data port; it closes the
// connections it accepted.
class TransferDataServer : public datapeer::Listener {
public:
    explicit TransferDataServer(const std::string& path) : datapeer::Listener(path) { EXPECT_TRUE(ok()); }
    // The accepted descriptors belong to this object. Tests get them from accept() to read, write
    // or shut down, and must not close them, or a reused number would be closed here.
    ~TransferDataServer() {
        for (int fd : _accepted) ::close(fd);
    }
    // The next connection, once the loop has made it (-1 when none came).
    int accept(EventLoop& loop) {
        int fd = acceptFd(loop, 5);
        if (fd >= 0) _accepted.push_back(fd);
        return fd;
    }

private:
    std::vector<int> _accepted;
};

// Reads from a non-blocking descriptor while the loop runs until n bytes came
// (or the peer closed).
std::string transferRead(EventLoop& loop, int fd, size_t n) {
    // n is the least to wait for, not a limit: a read takes whatever is there, so the result can
    // be longer. It is shorter when the peer closed or the wait ran out, which is why callers
    // compare the result.
    std::string got;
    qvtest::runUntil(loop, [&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(r));
        // r is 0 only at the end of the stream. An empty non-blocking socket gives -1, which keeps
        // the loop running for more.
        return got.size() >= n || r == 0;
    });
    return got;
}

std::string transferHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, since a plain char of 0x80 or more could be negative and
    // index before the table. 0xc3 gives digits 12 and 3, so "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class TransferClientTest : public qvcptest::QvcpLoopTest {
protected:
    // The server is already listening when init() gets its address. It binds inside dir, so dir
    // has to stay declared before it.
    TransferClientTest() : server(dir.file("data.sock")) {
        transferProbesDeleted = 0;
        TransferClient::init(&loop, nullptr, server.address());
    }
    // Transfers go before the members they use. The bounds are static too, so a test that set them
    // would otherwise restrict the ones after it.
    ~TransferClientTest() override {
        TransferClient::destroyAll();
        TransferClient::setBounds(0, 0);
    }

    TransferProbe* start(TransferClient::Directions direction = TransferClient::Download, uint32_t task = 1,
                         uint32_t random = 2) {
        return TransferClient::create<TransferProbe>(direction, task, random);
    }

    qvtest::TempDir dir;
    TransferDataServer server;
};

}  // namespace

// The header is one marker byte and three 32-bit big-endian numbers, 13 bytes, then the JSON text.
// For null the length is 4 and the whole header 17 bytes.
TEST_F(TransferClientTest, HeaderIsMarkerTaskRandomLengthAndCompactSortedJson) {
    // The length counts bytes, not characters: the accented letter takes two, which makes 16, or
    // 0x10 on the wire. The case below gives b before a to show that the keys come out sorted.
    const std::string sorted = "{\"a\":\"\xc3\xa9\",\"b\":1}";
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "01000000010000000200000004" + transferHex("null")},
        {json{{"b", 1}, {"a", "\xc3\xa9"}}, "01000000010000000200000010" + transferHex(sorted)},
    };
    for (const auto& [description, wire] : cases) {
        TransferProbe* t = start();
        json copy = description;
        t->onConnected = [copy](TransferProbe& p) { p.sendHeader(copy); };
        int fd = server.accept(loop);
        ASSERT_GE(fd, 0);
        // Two hex digits stand for one byte, so half the text's size is the number of bytes to
        // expect.
        std::string got = transferRead(loop, fd, wire.size() / 2);
        EXPECT_EQ(transferHex(got), wire);
        EXPECT_EQ(t->state.load(), TransferClient::Streaming);
    }
}

TEST_F(TransferClientTest, HeaderRefusesTextThatIsNotUtf8AndSendsNothing) {
    TransferProbe* t = start();
    // The loop has not run yet, so the transfer has no socket and the header is refused instead of
    // queued.
    EXPECT_EQ(qvtest::errorText([&] { t->sendHeader(nullptr); }), "Invalid use. no socket present");
    std::string error;
    // The error is caught inside the hook, so it does not travel up into the loop and can be
    // compared afterwards.
    t->onConnected = [&error](TransferProbe& p) { error = qvtest::errorText([&] { p.sendHeader("\xff"); }); };
    int fd = server.accept(loop);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runUntil([&] { return t->connects == 1; }));
    EXPECT_NE(error.find("invalid UTF-8"), std::string::npos) << error;
    t->finish();
    // Deleting the transfer closes the connection: the peer sees its end and
    // not one byte before it.
    EXPECT_EQ(transferRead(loop, fd, 1), "");
    EXPECT_EQ(transferProbesDeleted, 1);
}

TEST_F(TransferClientTest, FinishTwiceDeletesOnce) {
    TransferProbe* t = start();
    t->finish();
    t->finish();
    // finish() only moves the transfer between the lists; the second call finds it moved and must
    // not enter it again. The deletion waits for the loop.
    EXPECT_EQ(TransferProbe::activeCount(), 0u);
    EXPECT_EQ(TransferProbe::finishedCount(), 1u);
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 1; }));
    // One more pass of the loop gives a second deletion the chance to show itself.
    qvtest::runOnce(loop);
    EXPECT_EQ(transferProbesDeleted, 1);
    EXPECT_EQ(TransferProbe::finishedCount(), 0u);
}

// One customer's 2,252 log streams took every descriptor: another
// customer's commands failed. Hers are held to a share of a global bound,
// refused by name, and what she frees is hers again.
TEST_F(TransferClientTest, OneOwnersTransfersAreHeldToHerShareOfTheBound) {
    // Three transfers in all and two for one owner. The owner is just the string given to
    // createFor, so equal strings share one count.
    TransferClient::setBounds(3, 2);
    auto startFor = [](const std::string& owner) {
        return TransferClient::createFor<TransferProbe>(owner, TransferClient::Download, 1u, 2u);
    };
    TransferProbe* first = startFor("uid:1001");
    startFor("uid:1001");
    EXPECT_EQ(qvtest::errorText([&] { startFor("uid:1001"); }), "Too many transfers open for this account");
    EXPECT_EQ(TransferProbe::activeCount(), 2u);
    // Another customer's transfer still starts; past the global bound no one's does.
    startFor("uid:1002");
    EXPECT_EQ(qvtest::errorText([&] { startFor("uid:1003"); }), "Too many transfers open");
    EXPECT_EQ(TransferProbe::activeCount(), 3u);
    // A transfer counts until it is deleted: its descriptors are held till then.
    first->finish();
    // activeCount() has already dropped to 2 here, but the owner's count has not, so the refusal
    // shows that the two are kept apart.
    EXPECT_THROW(startFor("uid:1001"), TransferClient::TooMany);
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 1; }));
    // This fills the bound again, two for uid:1001 and one for uid:1002. The start without an
    // owner below is then a fourth transfer and still passes, so the global bound does not stop it
    // either.
    EXPECT_NO_THROW(startFor("uid:1001"));
    // Transfers without an owner are not held to it.
    EXPECT_NO_THROW(start());
}

// Eight customers each at their share (an eighth of the total) filled the
// whole bound: a ninth got nothing. The last quarter is kept for owners
// with nothing open.
TEST_F(TransferClientTest, OwnersAtTheirShareLeaveRoomForTheNext) {
    // A quarter of 16 is 4, so the first 12 places are open to anyone below the share of 2. Owners
    // 1 to 6 fill them; places 13 to 16 go only to owners with nothing open.
    TransferClient::setBounds(16, 2);
    auto startFor = [](int owner) {
        return TransferClient::createFor<TransferProbe>("uid:" + std::to_string(owner),
                                                        TransferClient::Download, 1u, 2u);
    };
    size_t refused = 0;
    for (int owner = 1; owner <= 8; ++owner)
        for (int i = 0; i < 2; ++i) try {
                startFor(owner);
            } catch (const TransferClient::TooMany&) {
                // Counting goes on after a refusal, so every owner makes both attempts. Owners 7
                // and 8 get places 13 and 14 and are refused their second.
                ++refused;
            }
    // Six got their share; the seventh and eighth only their first, from
    // the reserve.
    EXPECT_EQ(TransferProbe::activeCount(), 14u);
    EXPECT_EQ(refused, 2u);
    // The next ones still get one each, as long as the reserve lasts.
    for (int owner = 9; owner <= 10; ++owner) EXPECT_NO_THROW(startFor(owner)) << owner;
    // Owners 9 and 10 took places 15 and 16, so the bound itself is reached and even a first
    // transfer is refused.
    EXPECT_EQ(qvtest::errorText([&] { startFor(11); }), "Too many transfers open");
}

TEST_F(TransferClientTest, CreateBeforeInitThrowsAndRegistersNothing) {
    // The fixture has already called init(); destroyAll() takes that back, which gives the state
    // before any init.
    TransferClient::destroyAll();
    EXPECT_EQ(
        qvtest::errorText([] { TransferClient::create<TransferProbe>(TransferClient::Download, 1u, 2u); }),
        "Failed to connect to Server");
    EXPECT_EQ(TransferProbe::activeCount(), 0u);
    EXPECT_EQ(transferProbesDeleted, 0);

    // Nor does a subclass whose own constructor throws.
    TransferClient::init(&loop, nullptr, server.address());
    EXPECT_EQ(qvtest::errorText(
                  [] { TransferClient::create<TransferProbe>(TransferClient::Download, 1u, 2u, true); }),
              "probe refused");
    EXPECT_EQ(TransferProbe::activeCount(), 0u);
}

TEST_F(TransferClientTest, SecondInitSendsNewTransfersElsewhereAndKeepsRunningOnes) {
    TransferProbe* first = start(TransferClient::Both, 1, 1);
    int firstFd = server.accept(loop);
    ASSERT_GE(firstFd, 0);

    TransferDataServer other(dir.file("other.sock"));
    // init() replaces the address for new transfers only; the connection made above stays with the
    // first server.
    TransferClient::init(&loop, nullptr, other.address());
    EXPECT_EQ(TransferClient::currentAddress(), other.address());
    TransferProbe* second = start(TransferClient::Both, 2, 2);
    ASSERT_GE(other.accept(loop), 0);
    // An accepted connection only shows that the kernel completed it. The client side learns of it
    // in a later pass of the loop, so its callback is awaited separately.
    ASSERT_TRUE(runUntil([&] { return second->connects == 1; }));

    ASSERT_EQ(::write(firstFd, "still here", 10), 10);
    ASSERT_TRUE(runUntil([&] { return first->in == "still here"; }));
    // The superseded cleanup watcher is gone; finish still reaches one.
    first->finish();
    second->finish();
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 2; }));
}

TEST_F(TransferClientTest, DestroyAllDeletesConnectingTransfersWithoutCallbacks) {
    TransferClient::init(&loop, nullptr, "socket:" + dir.file("nobody-listens.sock"));
    std::vector<TransferProbe*> probes;
    for (uint32_t i = 0; i < 3; ++i) probes.push_back(start(TransferClient::Download, i, i));
    qvtest::runOnce(loop);
    // One transfer is now in the finished list and two are still active, so destroyAll() has to
    // empty both.
    probes[0]->finish();
    TransferClient::destroyAll();
    // The loop is not run in between: destroyAll() deletes on the spot and does not leave the work
    // to the cleanup watcher.
    EXPECT_EQ(transferProbesDeleted, 3);
    EXPECT_EQ(TransferProbe::activeCount() + TransferProbe::finishedCount(), 0u);
    EXPECT_EQ(
        qvtest::errorText([] { TransferClient::create<TransferProbe>(TransferClient::Download, 1u, 2u); }),
        "Failed to connect to Server");
}

TEST_F(TransferClientTest, OnlySendingDirectionsHearTheQueueDrain) {
    TransferProbe* upload = start(TransferClient::Upload, 1, 1);
    upload->onConnected = [](TransferProbe& p) { p.sendHeader(nullptr); };
    int uploadFd = server.accept(loop);
    TransferProbe* both = start(TransferClient::Both, 2, 2);
    both->onConnected = [](TransferProbe& p) { p.sendHeader(nullptr); };
    int bothFd = server.accept(loop);
    // 17 bytes are the whole header for null, 13 fixed ones and the 4 of its text, so both queues
    // have been written out.
    ASSERT_EQ(transferRead(loop, uploadFd, 17).size(), 17u);
    ASSERT_EQ(transferRead(loop, bothFd, 17).size(), 17u);
    ASSERT_TRUE(runUntil([&] { return both->drained >= 1; }));
    // Checked only after the other transfer heard its drain. The upload connected and sent first,
    // so its silence is not just a matter of being early.
    EXPECT_EQ(upload->drained, 0);
    // The upload still reads what the server sends.
    ASSERT_EQ(::write(uploadFd, "abc", 3), 3);
    ASSERT_TRUE(runUntil([&] { return upload->in == "abc"; }));
}

TEST_F(TransferClientTest, ServerClosingTheConnectionFinishesTheTransfer) {
    // No test code calls finish() here and the probe has no hook for a lost connection, so the
    // base class must end the transfer itself.
    start();
    int fd = server.accept(loop);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 1; }));
}

TEST_F(TransferClientTest, FinishFromOtherThreadsWhileTheLoopDeletes) {
    // Several threads finish the same transfers before the loop runs...
    std::vector<TransferProbe*> probes;
    // Four threads finish each of the 20 transfers, 80 calls for 20 deletions. The pointers stay
    // valid because the loop, which does the deleting, stands still until the threads are joined.
    for (uint32_t i = 0; i < 20; ++i) probes.push_back(start(TransferClient::Download, i, i));
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&probes] {
            for (TransferProbe* t : probes) t->finish();
        });
    for (auto& th : threads) th.join();
    threads.clear();
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 20; }));

    // ...and workers create and finish their own while the loop deletes.
    TransferClient::init(&loop, nullptr, "socket:" + dir.file("nobody-listens.sock"));
    std::atomic<int> workersDone{0};
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&workersDone, n] {
            for (uint32_t i = 0; i < 25; ++i)
                TransferClient::create<TransferProbe>(TransferClient::Download, uint32_t(n), i)->finish();
            ++workersDone;
        });
    // 20 from the first half and 4 times 25 from the workers make 120. The result is kept and not
    // asserted here, because leaving the test with unjoined threads would terminate the program.
    bool allDeleted =
        runUntil([&] { return workersDone == 4 && transferProbesDeleted == 120; }, qvtest::kReadyWait);
    for (auto& th : threads) th.join();
    EXPECT_TRUE(allDeleted) << transferProbesDeleted;
    EXPECT_EQ(TransferProbe::activeCount() + TransferProbe::finishedCount(), 0u);
}

TEST_F(TransferClientTest, FindActiveSeesOnlyRunningTransfers) {
    TransferProbe* a = start(TransferClient::Both, 7, 70);
    start(TransferClient::Both, 8, 80);
    // Makes a predicate for one task id. The id is captured by value, since the argument is gone
    // when findActive calls the predicate.
    auto byTask = [](uint32_t task) {
        return [task](const TransferClient& t) { return t.getTaskId() == task; };
    };
    EXPECT_EQ(TransferClient::findActive(byTask(7)), a);
    a->finish();
    // The loop has not run since finish(), so the object still exists; it is hidden because it
    // left the active list.
    EXPECT_EQ(TransferClient::findActive(byTask(7)), nullptr);
    EXPECT_NE(TransferClient::findActive(byTask(8)), nullptr);
}

// Any local user may bind an abstract name before the server does: such a
// squatter must get no header and no data.
TEST_F(TransferClientTest, AbstractNameSquattedByAnotherUserGetsNothing) {
    if (geteuid() != 0 || !qvtest::haveProgram("setpriv") || !qvtest::haveProgram("python3"))
        GTEST_SKIP() << "needs root, setpriv and python3";
    // Abstract names are shared by the whole network namespace and not bound to the test's
    // directory, so the process id keeps parallel runs apart.
    const std::string name = "qvclient-test-transfer-" + std::to_string(getpid());
    // The zero byte that starts an abstract name is written as an escape for Python to read; a
    // real one would cut the command-line argument short. The script prints how many bytes it
    // received once the connection ends.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "s.bind('\\0" +
        name +
        "')\n"
        "s.listen(1)\n"
        "print('bound',flush=True)\n"
        "c,_=s.accept()\n"
        "n=0\n"
        "while True:\n"
        "  d=c.recv(65536)\n"
        "  if not d: break\n"
        "  n+=len(d)\n"
        "print('got',n,flush=True)\n";
    qvtest::ChildProcess squatter(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", script});
    // The name has to be taken before the transfer connects, or there would be no one to connect
    // to.
    ASSERT_TRUE(squatter.waitFor("bound"));
    // The zero byte is added as a char, because within a C string literal it would end the text.
    // The last argument is the uid the server must have, here root, while the listener runs as
    // nobody.
    TransferClient::init(&loop, nullptr, std::string("socket:") + '\0' + name, 0);
    start()->onConnected = [](TransferProbe& p) { p.sendHeader(nullptr); };
    ASSERT_TRUE(runUntil([&] { return transferProbesDeleted == 1; }));
    ASSERT_TRUE(squatter.waitFor("got 0")) << squatter.output();
    EXPECT_FALSE(log.matching("not the server's uid 0").empty()) << log.all();
}

namespace {

// The worker's real server link to a panel the test plays over a UNIX socket.
class TransferStatusTest : public qvcptest::QvcpLoopTest {
protected:
    // The configuration is loaded before the child sets up its link. The panel is already
    // listening by then, but nothing connects until a test calls connect() on the link.
    TransferStatusTest() : router(nullptr, &ClientChild::fillErrorReply), panel(dir.file("panel.sock")) {
        EXPECT_TRUE(clienttest::loadConfig(
            dir, "server = socket:" + dir.file("panel.sock") + "\nqvcp_local = socket:local.sock\n"));
        BasicHandler::addRoutes(router, loop, nullptr, hostInfo);
        child = std::make_unique<ClientChild>();
        child->initServerConnection(loop, nullptr, router);
    }
    ProtocolClient& link() { return *child->serverLink(); }
    ~TransferStatusTest() override { TransferClient::destroyAll(); }

    // Accepts the link, reads its AUTH and answers AUTH_OK.
    int authenticate() {
        int fd = panel.accept(loop);
        EXPECT_GE(fd, 0);
        // Each connection gets a new reader, so bytes left over from a dropped link cannot mix
        // with those of the next one.
        reader = std::make_unique<qvcptest::PeerReader>(fd);
        qvcptest::Packet p;
        bool got = false;
        // Once a packet is taken the condition stays true without another take(), which could
        // overwrite p.
        EXPECT_TRUE(runUntil([&] { return got || (got = reader->take(p)); }));
        EXPECT_EQ(p.cmd, "AUTH");
        const std::string ok = qvcptest::wire("AUTH_OK", R"({"serverConfig":{"qvcp_data_port_offset":"1"}})");
        EXPECT_EQ(::write(fd, ok.data(), ok.size()), ssize_t(ok.size()));
        return fd;
    }
    // The packets on fd up to and including the first named cmd.
    qvcptest::Packet waitFor(const std::string& cmd) {
        // Packets before the wanted one are dropped, later ones stay in the reader for the next
        // call. If it does not come in time, the result is the last packet seen or an empty one,
        // and the caller's comparison fails.
        qvcptest::Packet p;
        bool found = false;
        runUntil([&] {
            while (!found && reader->take(p)) found = p.cmd == cmd;
            return found;
        });
        return p;
    }

    // Members are destroyed from the last to the first, so the child goes before the router it was
    // given, and the directory goes after the sockets in it.
    qvtest::TempDir dir;
    json hostInfo = {{"hostname", "h"}};
    QvcpRouter router;
    TransferDataServer panel;
    std::unique_ptr<qvcptest::PeerReader> reader;
    std::unique_ptr<ClientChild> child;
};

}  // namespace

TEST_F(TransferStatusTest, StatusWaitsForAuthenticationAndCrossesAReconnect) {
    // Sent while no link exists at all.
    TransferClient::sendStatus("QV.file.upload.status", 9, false, 0, "", 500);
    ASSERT_TRUE(link().connect("socket:" + dir.file("panel.sock")));
    int fd = authenticate();
    qvcptest::Packet p = waitFor("QV.file.upload.status");
    // A random of 0 is left out of the message, while the 7 sent further down is written.
    EXPECT_EQ(p.data, R"({"httpStatus":500,"success":false})");
    EXPECT_EQ(p.task, 9u);
    EXPECT_EQ(transferHex(p.header.substr(0, 1)), "0c");   // final, version 1
    EXPECT_EQ(transferHex(p.header.substr(12, 1)), "02");  // JSON
    // AUTH_OK also gave the data connections their address.
    EXPECT_EQ(
        TransferClient::currentAddress(),
        std::string("socket:") + '\0' + "qvclient-internal-transfer-" + std::to_string(Daemon::parentPid()));

    // The panel goes away; a status sent meanwhile arrives after the next AUTH_OK.
    ::shutdown(fd, SHUT_RDWR);
    // Waiting for the log line makes sure the link is known to be down, so the next status really
    // has to be kept for later.
    ASSERT_TRUE(runUntil([&] { return !log.matching("Disconnected from Quelvane server").empty(); }));
    TransferClient::sendStatus("QV.file.upload.status", 10, true, 7, "", 200);
    // The link comes back by itself after its one-second back-off.
    fd = authenticate();
    p = waitFor("QV.file.upload.status");
    EXPECT_EQ(p.data, R"({"httpStatus":200,"random":7,"success":true})");
    EXPECT_EQ(p.task, 10u);
}

TEST_F(TransferStatusTest, RequestFormTakesTaskRandomAndCommandFromTheRequest) {
    ASSERT_TRUE(link().connect("socket:" + dir.file("panel.sock")));
    int fd = authenticate();
    std::vector<QvcpRequest*> seen;
    // A boolean counts as 0 or 1, a fraction is cut off, so 7.9 gives 7, and a payload that is not
    // an object has no random to repeat.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"random":7})", R"({"detail":"gone","httpStatus":404,"random":7,"success":false})"},
        {R"({"random":true})", R"({"detail":"gone","httpStatus":404,"random":1,"success":false})"},
        {R"({"random":7.9})", R"({"detail":"gone","httpStatus":404,"random":7,"success":false})"},
        {R"([1])", R"({"detail":"gone","httpStatus":404,"success":false})"},
    };
    // The handler passes only the request: the reply's name is the command with .status added, and
    // its task is the request's.
    router.addCmd("QV.probe", false, QvcpConnection::JsonHandler([](QvcpRequest& request, json&) {
                      TransferClient::sendStatus(request, false, "gone", 404);
                  }));
    uint32_t task = 40;
    for (const auto& [payload, reply] : cases) {
        const std::string request = qvcptest::wire("QV.probe", payload, ++task);
        ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
        qvcptest::Packet p = waitFor("QV.probe.status");
        EXPECT_EQ(p.data, reply) << payload;
        EXPECT_EQ(p.task, task);
    }
    // A random that is no number is the JSON library's type error.
    const std::string bad = qvcptest::wire("QV.probe", R"({"random":"7"})", 50);
    ASSERT_EQ(::write(fd, bad.data(), bad.size()), ssize_t(bad.size()));
    // The error leaves the handler before a status was sent, so this reply is the router's own,
    // under the same name and with the error's text.
    qvcptest::Packet p = waitFor("QV.probe.status");
    EXPECT_NE(p.data.find("type must be number, but is string"), std::string::npos) << p.data;
}

TEST_F(TransferStatusTest, ReplyFormsAnswerOnTheLinkAndRefuseUnprivilegedPeers) {
    ASSERT_TRUE(link().connect("socket:" + dir.file("panel.sock")));
    int fd = authenticate();
    std::string refused, noService;
    router.addCmd(
        "QV.reply", false, QvcpConnection::JsonHandler([&refused, &noService](QvcpRequest& request, json&) {
            replyStatus(request, json{{"b", 1}, {"a", 2}});
            // errorText catches what is thrown, so one refused form does not keep the handler from
            // trying the next.
            refused = qvtest::errorText([&] { replyStatusIfRoot(request, json{{"root", true}}); });
            noService = qvtest::errorText([&] { replyStatusToService("nosuch", request, nullptr); });
        }));
    const std::string request = qvcptest::wire("QV.reply", "{}", 77);
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    qvcptest::Packet p = waitFor("QV.reply.status");
    EXPECT_EQ(p.data, R"({"a":2,"b":1})");
    EXPECT_EQ(p.task, 77u);
    // Both texts were set in the same handler call that sent the reply just read, so they are
    // complete by now.
    EXPECT_EQ(noService, "Cannot send message to service nosuch (not connected)");
    // The panel's end of the pair is this process: root only when the test is.
    if (geteuid() == 0) {
        // An empty text means that nothing was thrown, so a second reply with the same name must
        // follow the first.
        EXPECT_EQ(refused, "");
        EXPECT_EQ(waitFor("QV.reply.status").data, R"({"root":true})");
    } else {
        EXPECT_EQ(refused, "Request 'QV.reply' not allowed for unprivileged users.");
    }
}
