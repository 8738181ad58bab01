// Database dumps against a private MariaDB server, created as the database
// commands create them. mysqldump is told only a host, so the server listens
// on 127.0.0.1:3306 inside a private network namespace, and the option files
// go to a private /run.

#include "client/commands/DatabaseHandler.h"
#include "client/transfer/DatabaseTransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Connection.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Util/Json.h"
#include "client/link/ServerLink.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/MariaDbServer.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The space, double quote, backslash, hash and single quote each mean something in option files or
// SQL, so a login with this password works only if every layer on the way escapes it.
const char* const kDumpPassword = "p \"w\\ #'x";
// Four different bytes, so that a wrong byte order shows in the header. In status texts the id
// reads 16909060.
constexpr uint32_t kDumpTaskId = 0x01020304;
// The top bit is set, so treating the value as signed would show: the status text must carry
// 2695938256.
constexpr uint32_t kDumpRandom = 0xA0B0C0D0;

// Once per test process (ctest runs each test in its own): the calling
// thread, which runs the loop and forks every program, moves to a private
// network namespace and a private /run.
std::string isolateDumpTest() {
    // The static initializer runs at the first call only; later tests in the same process get the
    // stored result and stay in the namespaces already made. An empty string means success.
    static const std::string error = []() -> std::string {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
        // A new mount namespace can still share mount events with the one it was copied from.
        // Without this step the tmpfs below could also appear over the host's /run.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + strerror(errno);
        if (qvtest::run({"ip", "link", "set", "lo", "up"}).exitCode != 0) return "ip link set lo up failed";
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs on /run: ") + strerror(errno);
        return "";
    }();
    return error;
}

// Hidden names are listed too, because the option files themselves start with a dot. A directory
// that does not exist gives the same empty list as an empty one.
std::vector<std::string> optionFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(DatabaseTransferClient::OPTION_FILE_DIR)) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Pid of our child whose argv[0] is argv0, or -1.
pid_t childWithArgv0(const std::string& argv0) {
    pid_t found = -1;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        // Entries such as "self" or "meminfo" turn into 0 here and are passed over.
        if (pid <= 0) continue;
        std::string cmdline = qvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The comparison takes in the NUL that ends argv[0], so "mysqldump API d" does not match
        // "mysqldump API db". A child that has exited but is not yet reaped has an empty cmdline
        // and does not match either.
        if (cmdline.compare(0, argv0.size() + 1, argv0 + std::string(1, '\0')) != 0) continue;
        std::string stat = qvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The second field of stat is the program name in parentheses, which may itself hold
        // spaces or a ")", hence the search from the end. In ") S 1234" the state is at offset 2
        // and the parent's pid at offset 4.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && atoi(stat.c_str() + close + 4) == getpid()) found = pid;
    }
    closedir(d);
    return found;
}

// The dump without the line that carries the time it completed.
std::string withoutCompletionLine(const std::string& dump) {
    std::string out;
    std::istringstream in(dump);
    // Each kept line gets a newline, even a last one that had none. Both sides of a comparison go
    // through here, so the difference cancels out.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-- Dump completed", 0) != 0) out += line + "\n";
    return out;
}

// Builds the 17 bytes that open a data connection: a type byte of 1, then task id, random and
// payload length as big-endian 32-bit numbers, then the payload "null" with its length of 4. The
// shifts 24, 16, 8, 0 turn 0x01020304 into 01 02 03 04.
std::string expectedHeader() {
    std::string h;
    h += '\x01';
    for (uint32_t v : {kDumpTaskId, kDumpRandom, 4u})
        for (int shift = 24; shift >= 0; shift -= 8) h += char((v >> shift) & 0xFF);
    return h + "null";
}

// The panel's end of one data connection: a thread with blocking reads on a
// UNIX socket, which reads all, holds after the header until released, or
// closes after the header.
class DumpReceiver {
public:
    enum class Mode { ReadAll, HoldAfterHeader, CloseAfterHeader };

    // Binding and listening happen on the caller's thread, so a dump started right after the
    // constructor finds the socket ready. The path must not exist yet, or bind fails and the
    // constructor throws.
    DumpReceiver(const std::string& path, EventLoop& loop, Mode mode) : _loop(loop), _mode(mode) {
        _listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The zeroed struct and the byte held back from the copy keep the path NUL-terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(_listen, 4) != 0)
            throw std::runtime_error(std::string("receiver: ") + strerror(errno));
        // Started in the body because the mutex, the condition and the flags are declared after
        // _thread; here they all exist before serve() uses them.
        _thread = std::thread([this] { serve(); });
    }
    ~DumpReceiver() {
        // The hold in serve() waits for _released and does not look at _stop, so both are set
        // before the join. The listening socket is closed last, as the thread may still be polling
        // it.
        _stop = true;
        release();
        _thread.join();
        close(_listen);
    }
    // Lets a held receiver read on. The flag stays set, so later passes of the read loop no longer
    // wait, and a release before the hold is not lost.
    void release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _releasedCv.notify_all();
    }
    bool gotHeader() const { return _gotHeader; }
    bool ended() const { return _ended; }
    // Returns a copy made under the lock, since the thread may still be appending.
    std::string header() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _header;
    }
    std::string body() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _body;
    }

private:
    // One blocking read with a time-out, so that a fault ends the thread.
    ssize_t readSome(int fd, char* buf, size_t size) {
        // At most 600 polls of 100 ms, about a minute, cut into slices so that _stop is noticed
        // within one of them. A hang-up also wakes poll, and read then returns 0. The caller ends
        // on 0 and on -1 alike.
        for (int waited = 0; waited < 600 && !_stop; ++waited) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) return read(fd, buf, size);
        }
        return -1;
    }
    // Takes one connection, splits its bytes into header and body, and reports progress through
    // the atomic flags. _ended is set on every way out, even when nobody connected, so a test
    // waiting for it gets an answer.
    void serve() {
        int fd = -1;
        for (int waited = 0; waited < 600 && !_stop && fd < 0; ++waited) {
            pollfd p{_listen, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd >= 0) {
            char buf[65536];
            std::string in;
            bool headerDone = false;
            while (true) {
                // The hold comes before the next read, so body bytes that arrived together with
                // the header are already stored. Everything later stays in the socket and pushes
                // back on the sender.
                if (headerDone && _mode == Mode::HoldAfterHeader) {
                    std::unique_lock<std::mutex> lock(_mutex);
                    _releasedCv.wait(lock, [this] { return _released; });
                }
                ssize_t n = readSome(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(_mutex);
                if (!headerDone) {
                    _header.append(buf, size_t(n));
                    // The header may come in pieces. Its fixed part is 1 + 4 + 4 + 4 = 13 bytes,
                    // and the payload length cannot be read before all of them are there.
                    if (_header.size() < 13) continue;
                    // The casts to uint8_t stop a signed char from spreading its sign over the
                    // higher bytes. Bytes 00 00 00 04 give 4, so 17 bytes complete the header.
                    size_t len = (uint8_t(_header[9]) << 24) | (uint8_t(_header[10]) << 16) |
                                 (uint8_t(_header[11]) << 8) | uint8_t(_header[12]);
                    if (_header.size() < 13 + len) continue;
                    // The surplus is copied before the header is cut. Of 20 bytes read, 17 stay as
                    // header and 3 begin the body; the other order would lose those 3.
                    _body = _header.substr(13 + len);
                    _header.resize(13 + len);
                    headerDone = true;
                    _gotHeader = true;
                    // The test waits in the event loop for a flag set on this thread; the wakeup
                    // makes the loop turn so that the condition is looked at again.
                    _loop.wakeup();
                    if (_mode == Mode::CloseAfterHeader) break;
                } else {
                    _body.append(buf, size_t(n));
                }
            }
            close(fd);
        }
        // Set after the last append and the close, so a test that sees it can take header() and
        // body() as final.
        _ended = true;
        _loop.wakeup();
    }

    EventLoop& _loop;
    Mode _mode;
    int _listen = -1;
    std::thread _thread;
    // Guards _header, _body and _released. The atomics below are read from the loop thread without
    // it.
    std::mutex _mutex;
    std::string _header;
    std::string _body;
    std::condition_variable _releasedCv;
    bool _released = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _gotHeader{false};
    std::atomic<bool> _ended{false};
};

// The server link, as far as status replies go: every packet sent on it is
// recorded as "<cmd> <task id> <data>".
class DumpStatusConnection : public Connection {
public:
    // Keeps a reference to the caller's vector, which has to outlive the connection.
    DumpStatusConnection(ConnectionManager* m, Socket&& s, std::vector<std::string>& sent)
        : Connection(m, std::move(s)), _sent(sent) {}
    // Claims all input as consumed, so nothing piles up.
    size_t ioRead(const uint8_t*, size_t n, bool) override { return n; }
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    // Records the packet and writes nothing to the socket. Objects that are not a QvcpPacket are
    // dropped silently. A failed dump, for example, is recorded as "QV.db.dump.status 16909060
    // {...}".
    uint32_t send(const SerializableInterface& o) override {
        if (auto* p = dynamic_cast<const QvcpPacket*>(&o))
            _sent.push_back(p->getCmd() + " " + std::to_string(p->getTaskId()) + " " +
                            std::string(p->getData().begin(), p->getData().end()));
        return 0;
    }
    // The link sends what it must not lose as bytes.
    uint32_t sendRaw(ChunkQueue& q) override {
        // One buffer may hold several packets, so it is cut up and each is recorded by itself, in
        // the same form as in send().
        std::string bytes;
        q.copyTo(bytes);
        for (const qvcptest::Packet& p : qvcptest::cutPackets(bytes))
            _sent.push_back(p.cmd + " " + std::to_string(p.task) + " " + p.data);
        return 0;
    }

private:
    std::vector<std::string>& _sent;
};

// Exposes what the tests watch of a running dump. Loop thread only.
class DumpProbe : public DatabaseTransferClient {
public:
    using DatabaseTransferClient::DatabaseTransferClient;
    bool paused() const { return _paused; }
    // Counts transfers that still run and those that have finished but are not yet removed, so 0
    // means that none is left in either list. The lock is needed because a transfer can be created
    // on another thread.
    static size_t registered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _active.size() + _finished.size();
    }
};

// SetUp builds the whole surroundings of a dump: the database, a server link that records status
// replies, and the address "data" for the data connection. A test puts a receiver on that address
// first, then starts the dump, then turns the loop until the receiver has ended and the transfer
// is gone. Only after that are replies and option files checked.
class DatabaseTransferClientPeerTest : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_MARIADB();
        // A missing program skips the test on a developer's machine but fails it in CI, where a
        // skip could go unnoticed.
        if (!qvtest::haveProgram("mysqldump") || !qvtest::haveProgram("gzip") || !qvtest::haveProgram("ip")) {
            if (qvtest::inCi()) FAIL() << "peer program missing: mysqldump, gzip or ip";
            GTEST_SKIP() << "peer program missing: mysqldump, gzip or ip";
        }
        std::string err = isolateDumpTest();
        if (!err.empty()) {
            if (qvtest::inCi()) FAIL() << "no private namespaces: " << err;
            GTEST_SKIP() << "no private namespaces: " << err;
        }
        // The fresh /run is empty, so the directory has to be made. The result is ignored because
        // an earlier test in the same process may have left it there.
        mkdir(DatabaseTransferClient::OPTION_FILE_DIR, 0700);
        // Writing to a receiver that has closed would otherwise end the test process by signal
        // instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
        // DEBUG is needed because the success messages the tests look for are logged at that
        // level.
        Log::registerChannel(&log, Log::DEBUG, {});

        server = std::make_unique<qvtest::MariaDbServer>(3306);
        ASSERT_EQ(server->start(), "");
        auto r =
            server->sql(std::string("CREATE DATABASE d;\n"
                                    "CREATE USER 'u'@'127.0.0.1' IDENTIFIED BY 'p \"w\\\\ #''x';\n"
                                    "GRANT ALL ON d.* TO 'u'@'127.0.0.1';\n"
                                    "CREATE TABLE d.t (id INT PRIMARY KEY, v TEXT);\n"
                                    "INSERT INTO d.t VALUES (1, 'one'), (2, 'two');\n"));
        ASSERT_EQ(r.exitCode, 0) << r.err;

        // Accepted sockets are kept in statusPeers so that the far end of the link stays in place
        // for the whole test.
        statusListener = std::make_unique<ListenSocket>(dir.file("link"), 0, "", "");
        statusListener->listen(
            loop, [this](Socket&& s) { statusPeers.push_back(std::make_unique<Socket>(std::move(s))); },
            nullptr);
        statusLink = std::make_unique<ProtocolClient>(
            "link", loop,
            [this](ConnectionManager* m, Socket&& s) -> Connection* {
                auto* c = new DumpStatusConnection(m, std::move(s), statuses);
                m->addConnection(c);
                return c;
            },
            nullptr);
        statusLink->connect("socket:" + dir.file("link"));
        // Connecting needs turns of the loop. Waiting here makes sure a dump that fails at once
        // already has a connection to send its status on.
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return statusLink->openConnections() == 1; }));
        ServerLink::setClient(statusLink.get());
        // Nobody listens on "data" yet; each test puts its own receiver there before starting a
        // dump.
        TransferClient::init(&loop, nullptr, "socket:" + dir.file("data"));
    }
    void TearDown() override {
        // Transfers go first, since one left over from a failed assertion may still use the loop
        // and the link. The link is then taken out of ServerLink before it is destroyed, so no
        // stale pointer stays behind. This also runs after a skipped or failed SetUp, when the
        // pointers may still be empty.
        TransferClient::destroyAll();
        ServerLink::setClient(nullptr);
        statusLink.reset();
        statusPeers.clear();
        statusListener.reset();
        Log::unregisterChannel(&log);
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
    }

    // Rows enough that the dump outgrows the send backlog, the socket's
    // buffers and the pipe together.
    void addRows(int count) {
        // seq_1_to_N is a virtual table of MariaDB's sequence engine. Adding 2 steps over the ids
        // 1 and 2 that SetUp inserted. A value is 32 times a 32-character hash, 1024 bytes, so
        // 4000 rows make about 4 MB.
        auto r = server->sql("INSERT INTO d.t SELECT seq + 2, REPEAT(MD5(seq), 32) FROM d.seq_1_to_" +
                             std::to_string(count) + ";\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    DumpProbe* startDump(bool compress, const std::string& password = kDumpPassword,
                         const std::string& database = "d") {
        // Uses the same task id and random that expectedHeader() and failureStatus() are built
        // from. A receiver must already be listening on "data".
        return TransferClient::create<DumpProbe>("QV.db.dump", kDumpTaskId, kDumpRandom, &loop,
                                                 std::string("127.0.0.1"), database, std::string("u"),
                                                 password, compress);
    }

    // Waits until the dump has paused at its backlog; mysqldump's pid, or -1.
    pid_t waitUntilPaused(DumpProbe* dump) {
        pid_t mysqldump = -1;
        // Pid and pause can turn up in either order, so the pid is kept once seen and both are
        // required. If the wait gives up, the result is -1 whichever of the two is lacking.
        qvtest::runUntil(loop, [&] {
            if (mysqldump < 0) mysqldump = childWithArgv0("mysqldump API d");
            return dump->paused() && mysqldump > 0;
        });
        return dump->paused() ? mysqldump : -1;
    }

    std::string directDump() {
        // Runs in the same network namespace and so reaches the same server. Its output is
        // comparable as long as the table has not changed between the two dumps.
        auto r = qvtest::run(
            {"mysqldump", "-h127.0.0.1", "-P3306", "-uu", std::string("-p") + kDumpPassword, "d"});
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    bool awaitGone() {
        // The receiver's end shows only that the data connection closed. Removing the transfer
        // takes further turns of the loop, so replies and files are checked after this wait.
        return qvtest::runUntil(
            loop, [] { return DumpProbe::registered() == 0; }, 30);
    }

    // The status is compared as text, so key order and the lack of spaces count. The detail goes
    // in unescaped and must not contain quotes or backslashes.
    std::string failureStatus(const std::string& detail) {
        return "QV.db.dump.status " + std::to_string(kDumpTaskId) + " {\"detail\":\"" + detail +
               "\",\"httpStatus\":500,\"random\":" + std::to_string(kDumpRandom) + ",\"success\":false}";
    }

    qvtest::TempDir dir;
    EventLoop loop;
    qvtest::LogCapture log;
    std::unique_ptr<qvtest::MariaDbServer> server;
    std::unique_ptr<ListenSocket> statusListener;
    std::vector<std::unique_ptr<Socket>> statusPeers;
    std::unique_ptr<ProtocolClient> statusLink;
    // Connections of statusLink refer to this vector. As the last member it would be destroyed
    // first, so TearDown resets the link beforehand.
    std::vector<std::string> statuses;
};

TEST_F(DatabaseTransferClientPeerTest, StreamEqualsADirectDumpAndLeavesNoOptionFile) {
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    startDump(false);
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30))
        << log.got.size();
    ASSERT_TRUE(awaitGone());
    EXPECT_EQ(receiver.header(), expectedHeader());
    std::string body = receiver.body();
    // Looks for a real row, since two dumps without data would also compare equal.
    EXPECT_NE(body.find("(2,'two')"), std::string::npos);
    EXPECT_EQ(withoutCompletionLine(body), withoutCompletionLine(directDump()));
    EXPECT_TRUE(log.contains("DEBUG Mysqldump finished successfully"));
    EXPECT_TRUE(optionFiles().empty());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(statuses.empty()) << statuses.front();
}

TEST_F(DatabaseTransferClientPeerTest, DumpCommandDeliversADumpThatLoadsBack) {
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    QvcpRequest request(nullptr);
    request.setCmd("QV.db.dump");
    request.setTaskId(kDumpTaskId);
    json payload{{"random", kDumpRandom}, {"database", "d"},           {"host", "127.0.0.1"},
                 {"username", "u"},       {"password", kDumpPassword}, {"compress", false}};
    DatabaseHandler::dump(request, payload, loop);
    // The transfer is registered before dump() returns, without a turn of the loop.
    EXPECT_EQ(DumpProbe::registered(), 1u);
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30));
    ASSERT_TRUE(awaitGone());
    EXPECT_EQ(receiver.header(), expectedHeader());
    // A dump of a single named database holds no CREATE DATABASE or USE, so its tables land in
    // whichever database is selected, here "back".
    auto r = server->sql("CREATE DATABASE back;\nUSE back;\n" + receiver.body());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(server->value("SELECT GROUP_CONCAT(v ORDER BY id) FROM back.t"), "one,two");
    EXPECT_TRUE(statuses.empty());
}

TEST_F(DatabaseTransferClientPeerTest, CompressedDumpPassesGzipTestAndUnpacksToTheDump) {
    addRows(500);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    // Created on another thread, as the job queue's workers do, while the
    // loop thread runs it.
    std::thread worker([&] { startDump(true); });
    bool ended = qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30);
    // Joined before any ASSERT: a failing one returns from the test, and destroying a thread that
    // is still joinable ends the process. That is why the outcome is first kept in a bool.
    worker.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(awaitGone());
    EXPECT_EQ(receiver.header(), expectedHeader());
    std::string gz = dir.write("dump.sql.gz", receiver.body());
    // gzip -t checks the stored checksum and length, so a stream that was cut short fails here.
    EXPECT_EQ(qvtest::run({"gzip", "-t", gz}).exitCode, 0);
    auto unpacked = qvtest::run({"gzip", "-dc", gz});
    EXPECT_EQ(withoutCompletionLine(unpacked.out), withoutCompletionLine(directDump()));
    EXPECT_TRUE(log.contains("DEBUG gzip finished successfully"));
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(optionFiles().empty());
}

// While the panel does not read: reading pauses at the backlog, mysqldump
// shows its name and no password, runs as the dump account and reads the
// option file, which is that account's alone, as its standard input; once
// the panel reads again every byte arrives.
TEST_F(DatabaseTransferClientPeerTest, SlowReaderPausesTheDumpAndLosesNothing) {
    addRows(4000);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::HoldAfterHeader);
    DumpProbe* dump = startDump(false);
    const pid_t mysqldump = waitUntilPaused(dump);
    ASSERT_GT(mysqldump, 0);

    // The dump is stuck on a full pipe while the receiver holds, so its /proc entries and its
    // option file stay put for the checks below.
    std::string cmdline = qvtest::readFile("/proc/" + std::to_string(mysqldump) + "/cmdline");
    auto files = optionFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string optionFile = std::string(DatabaseTransferClient::OPTION_FILE_DIR) + files[0];
    EXPECT_EQ(files[0].rfind(".mysqldump.ini.", 0), 0u);
    // The arguments are separated by NULs, so the length is given explicitly: 16 for the name, 33
    // for the option and 2 for the database, each with its NUL, make 51.
    EXPECT_EQ(cmdline, std::string("mysqldump API d\0--defaults-extra-file=/dev/stdin\0d\0", 51));
    const std::string dumpId = std::to_string(DatabaseTransferClient::DUMP_ID);
    const std::string status = qvtest::readFile("/proc/" + std::to_string(mysqldump) + "/status");
    // The four numbers are the real, effective, saved and file system ids. With all of them equal
    // no root id is left to switch back to.
    for (const char* ids : {"Uid:", "Gid:"})
        EXPECT_NE(status.find(std::string(ids) + "\t" + dumpId + "\t" + dumpId + "\t" + dumpId + "\t" +
                              dumpId + "\n"),
                  std::string::npos)
            << status;
    struct stat in {};
    // stat follows the /proc link to the file that is open as standard input; its inode is
    // compared with the option file's further down.
    ASSERT_EQ(stat(("/proc/" + std::to_string(mysqldump) + "/fd/0").c_str(), &in), 0);
    EXPECT_EQ(cmdline.find("p \"w"), std::string::npos);
    // The whole environment is this one variable, 8 characters and a NUL, so the password is not
    // passed that way either.
    EXPECT_EQ(qvtest::readFile("/proc/" + std::to_string(mysqldump) + "/environ"),
              std::string("LC_ALL=C\0", 9));
    struct stat st {};
    ASSERT_EQ(stat(optionFile.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, DatabaseTransferClient::DUMP_ID);
    EXPECT_EQ(st.st_ino, in.st_ino);
    EXPECT_EQ(qvtest::readFile(optionFile),
              DatabaseTransferClient::optionFileText("u", kDumpPassword, "127.0.0.1"));

    // Released only now, because mysqldump could finish and the option file vanish as soon as data
    // flows again.
    receiver.release();
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 60));
    ASSERT_TRUE(awaitGone());
    std::string body = receiver.body();
    // 4000 rows of 1024 bytes are 4,096,000, well over the 3,145,728 asked for, so a large loss
    // would show even without the comparison.
    EXPECT_GT(body.size(), 3u << 20);
    EXPECT_EQ(withoutCompletionLine(body), withoutCompletionLine(directDump()));
    EXPECT_TRUE(optionFiles().empty());
}

// Over the local socket the server lets root in by its system login
// (unix_socket), whatever the password. mysqldump runs as an account without
// a name, which no database account is mapped to: root's dump without its
// password fails and delivers nothing, while an account with its password
// dumps over the same socket.
TEST_F(DatabaseTransferClientPeerTest, RootOverTheLocalSocketNeedsItsPassword) {
    // The host's client configuration names this socket for "localhost".
    ASSERT_TRUE(mkdir("/run/mysqld", 0755) == 0 || errno == EEXIST);
    const std::string socket = server->socket();
    // Gives other accounts the right to pass through the directory, without which mysqldump's
    // account could not reach the socket.
    ASSERT_EQ(chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711), 0);
    unlink("/run/mysqld/mysqld.sock");
    ASSERT_EQ(symlink(socket.c_str(), "/run/mysqld/mysqld.sock"), 0);
    auto r = server->sql(
        "CREATE USER 'u'@'localhost' IDENTIFIED BY 'p \"w\\\\ #''x';\nGRANT ALL ON d.* TO "
        "'u'@'localhost';\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // As the system's root, any password opens root's account.
    ASSERT_EQ(qvtest::run({"mysqldump", "-hlocalhost", "-uroot", "-pwrong", "d"}).exitCode, 0);
    struct Case {
        const char* user;
        const char* password;
        bool dumps;
    } cases[] = {{"root", "", false}, {"root", "wrong", false}, {"u", kDumpPassword, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " '" + c.password + "'");
        // Each case expects exactly one reply or none, so what the case before left is cleared.
        statuses.clear();
        log.got.clear();
        DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
        TransferClient::create<DumpProbe>("QV.db.dump", kDumpTaskId, kDumpRandom, &loop,
                                          std::string("localhost"), std::string("d"), std::string(c.user),
                                          std::string(c.password), false);
        ASSERT_TRUE(qvtest::runUntil(
            loop, [&] { return receiver.ended(); }, 30));
        ASSERT_TRUE(awaitGone());
        if (c.dumps) {
            EXPECT_NE(receiver.body().find("(2,'two')"), std::string::npos);
            EXPECT_TRUE(statuses.empty());
        } else {
            EXPECT_EQ(receiver.body(), "");
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0], failureStatus("Mysqldump process exited with status code 2"));
            // The status gives only the exit code. The server's refusal, which proves the cause,
            // is looked for in the log.
            bool denied = false;
            for (auto& l : log.got)
                denied |= l.find("Access denied for user 'root'@'localhost'") != std::string::npos;
            EXPECT_TRUE(denied);
        }
        EXPECT_TRUE(optionFiles().empty());
        // The receiver closes its socket but leaves the file, and the next bind to the same path
        // would fail.
        unlink(dir.file("data").c_str());
    }
}

TEST_F(DatabaseTransferClientPeerTest, EarlyCloseKillsTheDumpAndRemovesTheOptionFile) {
    addRows(4000);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::CloseAfterHeader);
    startDump(true);
    pid_t mysqldump = -1;
    // The pid must have been seen once, or the later check that the processes are gone could pass
    // without any having run.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] {
        if (mysqldump < 0) mysqldump = childWithArgv0("mysqldump API d");
        return receiver.ended() && mysqldump > 0;
    }));
    ASSERT_TRUE(awaitGone());
    EXPECT_TRUE(optionFiles().empty());
    // Waits instead of looking once, as a killed child may take a moment to disappear from /proc.
    EXPECT_TRUE(qvtest::runUntil(
        loop,
        [&] {
            return childWithArgv0("mysqldump API d") < 0 && childWithArgv0("gzip for mysqldump API d") < 0;
        },
        10));
    // A close from the panel's side is not reported back to it as a failure.
    EXPECT_TRUE(statuses.empty());
}

// Without and with gzip (which still runs and is killed with the transfer).
TEST_F(DatabaseTransferClientPeerTest, WrongPasswordSendsTheFailureStatusAndCloses) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        statuses.clear();
        log.got.clear();
        DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
        startDump(compress, "wrong");
        ASSERT_TRUE(qvtest::runUntil(
            loop, [&] { return receiver.ended(); }, 30));
        ASSERT_TRUE(awaitGone());
        EXPECT_TRUE(log.contains("ERR Mysqldump process exited with status code 2"));
        bool stderrLogged = false;
        for (auto& l : log.got)
            stderrLogged |=
                l.rfind("ERR Mysqldump stderr: ", 0) == 0 && l.find("Access denied") != std::string::npos;
        EXPECT_TRUE(stderrLogged);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], failureStatus("Mysqldump process exited with status code 2"));
        EXPECT_EQ(receiver.header(), expectedHeader());
        // Checked only without gzip, which writes header bytes of its own even for empty input.
        if (!compress) {
            EXPECT_EQ(receiver.body(), "");
        }
        EXPECT_TRUE(optionFiles().empty());
        unlink(dir.file("data").c_str());
    }
}

// gzip ends well on the end of a failed dump's output; when it ends first the
// dump was still reported as a success.
TEST_F(DatabaseTransferClientPeerTest, CompressedDumpFailsWhenMysqldumpFailsAfterGzipEnded) {
    // A mysqldump that closes its output, lets gzip end, then fails.
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    // Within reach of the dump account.
    ASSERT_EQ(chmod(bin.substr(0, bin.rfind('/')).c_str(), 0711), 0);
    const std::string fake = bin + "/mysqldump";
    {
        std::ofstream out(fake);
        // "exec >&-" closes the script's output, so gzip sees the end of its input and can finish
        // during the half second before the script exits with 2.
        out << "#!/bin/sh\nexec >&-\nsleep 0.5\necho 'late failure' >&2\nexit 2\n";
    }
    chmod(fake.c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Our directory comes first in PATH so that the script is found in place of the real
    // mysqldump.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    startDump(true);
    const bool ended = qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30);
    // Restored before the first ASSERT, so that a failure cannot leave the changed PATH to later
    // code in this process.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(awaitGone());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], failureStatus("Mysqldump process exited with status code 2"));
}

TEST_F(DatabaseTransferClientPeerTest, MissingOptionFileDirectorySendsItsStatusAndCloses) {
    // rmdir works only on an empty directory. The next SetUp in the same process creates it again.
    ASSERT_EQ(rmdir(DatabaseTransferClient::OPTION_FILE_DIR), 0);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    startDump(false);
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30));
    ASSERT_TRUE(awaitGone());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], failureStatus("Failed to create temp ini file"));
    // The connection was opened and closed without a byte of header, so the option file is
    // attempted before the header is sent.
    EXPECT_FALSE(receiver.gotHeader());
    EXPECT_EQ(childWithArgv0("mysqldump API d"), -1);
}

// A mysqldump killed while the panel is not reading: what was queued still
// arrives, then the failure reply and the close.
TEST_F(DatabaseTransferClientPeerTest, KilledMysqldumpFailsAfterTheQueueDrains) {
    addRows(4000);
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::HoldAfterHeader);
    DumpProbe* dump = startDump(false);
    const pid_t mysqldump = waitUntilPaused(dump);
    ASSERT_GT(mysqldump, 0);
    // Killed before the release, so the data received afterwards includes what was already queued
    // at that moment.
    ASSERT_EQ(kill(mysqldump, SIGKILL), 0);
    receiver.release();
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return receiver.ended(); }, 30));
    ASSERT_TRUE(awaitGone());
    std::string signaled = std::string("Mysqldump process got signaled 9 (") + strsignal(SIGKILL) + ")";
    EXPECT_TRUE(log.contains("ERR " + signaled));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], failureStatus(signaled));
    std::string body = receiver.body();
    // More than 1,048,576 bytes must arrive although the dump failed, while the missing completion
    // line shows that the stream really was cut off.
    EXPECT_GT(body.size(), 1u << 20);
    EXPECT_EQ(body.find("-- Dump completed"), std::string::npos);
    EXPECT_TRUE(optionFiles().empty());
}

// The option file can be made but not written (its file system is full): the
// transfer ends as a failed connection, with its reply, and leaves no file.
TEST_F(DatabaseTransferClientPeerTest, UnwritableOptionFileFailsWithTheConnectionReply) {
    ASSERT_EQ(mount("tmpfs", DatabaseTransferClient::OPTION_FILE_DIR, "tmpfs", 0, "size=4k,mode=0700"), 0)
        << strerror(errno);
    std::string filler = std::string(DatabaseTransferClient::OPTION_FILE_DIR) + "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        // 64 KiB is far more than the 4 KiB file system holds. The write stops when it is full,
        // which is the purpose.
        out << std::string(64 * 1024, 'x');
    }
    DumpReceiver receiver(dir.file("data"), loop, DumpReceiver::Mode::ReadAll);
    startDump(false);
    bool ended = qvtest::runUntil(
                     loop, [&] { return receiver.ended(); }, 30) &&
                 awaitGone();
    // Listed before the unmount, which would bring back the directory underneath. Unmounting in
    // turn precedes the ASSERT, so an early return does not leave the full file system mounted.
    auto files = optionFiles();
    umount2(DatabaseTransferClient::OPTION_FILE_DIR, MNT_DETACH);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(log.contains("ERR Could not connect to Quelvane server"));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], failureStatus("Could not connect to Quelvane server"));
    EXPECT_EQ(files, std::vector<std::string>{"filler"});
    EXPECT_EQ(childWithArgv0("mysqldump API d"), -1);
}

// The panel simulator's own data-connection endpoint, written from the wire
// format, reads both dumps slowly and checks header and stream.
TEST_F(DatabaseTransferClientPeerTest, SimulatorEndpointAcceptsPlainAndCompressedDumps) {
    addRows(3000);
    const std::string name = "qvdump-test-" + std::to_string(getpid());
    qvtest::ChildProcess endpoint(
        {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/panelsim/dataconn.py", "serve",
         "--unix-name", name},
        dir.file("endpoint.err"));
    ASSERT_TRUE(endpoint.waitFor("data_listening", qvtest::kReadyWait))
        << qvtest::readFile(dir.file("endpoint.err"));
    // The leading NUL selects Linux's abstract socket namespace, which needs no file. It is added
    // as a one-character string because a literal would end at the NUL. This replaces the address
    // set in SetUp.
    TransferClient::init(&loop, nullptr, "socket:" + std::string(1, '\0') + name);
    // Taken once, since the table does not change between the two rounds.
    std::string direct = withoutCompletionLine(directDump());
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        std::string saved = dir.file(compress ? "dump.sql.gz" : "dump.sql");
        json expect = {{"op", "data_expect"}, {"task", kDumpTaskId}, {"random", kDumpRandom},
                       {"kind", "dump"},      {"rate", 4000000},     {"save", saved}};
        ASSERT_TRUE(endpoint.writeInput(expect.dump() + "\n"));
        json event = json::object();
        // Other events are read past until the endpoint confirms the expectation; only then may
        // the dump start. An empty line counts as failure and keeps the loop from running on.
        for (std::string line; event.value("event", "") != "data_expected";) {
            line = endpoint.readLine(qvtest::kReadyWaitMs);
            ASSERT_FALSE(line.empty()) << qvtest::readFile(dir.file("endpoint.err"));
            event = json::parse(line);
        }
        startDump(compress);
        ASSERT_TRUE(qvtest::runUntil(
            loop, [] { return DumpProbe::registered() == 0; }, 60));
        // The event still holds "data_expected" from before, so at least one new line is read.
        for (std::string line; event.value("event", "") != "data_done";) {
            line = endpoint.readLine(qvtest::kReadyWaitMs);
            ASSERT_FALSE(line.empty()) << qvtest::readFile(dir.file("endpoint.err"));
            event = json::parse(line);
        }
        EXPECT_EQ(event["problems"], json::array()) << event.dump();
        EXPECT_EQ(event["end"], "eof");
        std::string payload = qvtest::readFile(saved);
        // The count covers only the payload, as the saved file is compared below as a pure dump
        // without the header.
        EXPECT_EQ(event["bytes"], payload.size());
        if (compress) {
            EXPECT_EQ(qvtest::run({"gzip", "-t", saved}).exitCode, 0);
            payload = qvtest::run({"gzip", "-dc", saved}).out;
        }
        EXPECT_EQ(withoutCompletionLine(payload), direct);
    }
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
