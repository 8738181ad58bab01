#include "client/transfer/FileTransferClient.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/Hash.h"
#include "Util/Util.h"
#include "client/link/ServerLink.h"
#include "client/transfer/TransferClient.h"
#include "client/transfer/UploadBudget.h"
#include "common/process/UserSwitchLock.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> ftNameCounter{0};

// A listening abstract UNIX socket of a fresh name.
int ftListen(std::string& name) {
    name = "qvtest-ft-" + std::to_string(getpid()) + "-" + std::to_string(ftNameCounter++);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
}

std::string ftAddress(const std::string& name) {
    return std::string("socket:") + '\0' + name;
}

// The panel server's end of one data connection, served on its own thread:
// it sends `upload` (before reading anything), reads everything at `rate`
// bytes a second (0: at once) until the agent closes or stop() is called;
// with closeAfterUpload it closes as soon as the upload is written. With a
// byteGap the upload goes one byte at a time, that many seconds apart.
struct FtPeerOptions {
    std::string upload;
    size_t rate = 0;
    bool closeAfterUpload = false;
    double byteGap = 0;
};

class FtDataPeer {
public:
    using Options = FtPeerOptions;

    // Wakes loop whenever something arrives, so a test running it sees it.
    explicit FtDataPeer(EventLoop& loop, Options options = Options())
        : _loop(loop), _options(std::move(options)) {
        _listen = ftListen(_name);
        _thread = std::thread([this] { serve(); });
    }
    ~FtDataPeer() {
        stop();
        _thread.join();
        close(_listen);
    }

    std::string address() const { return ftAddress(_name); }
    void stop() { _stop = true; }

    std::string bytes() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _bytes;
    }
    bool eof() const { return _eof; }
    bool accepted() const { return _accepted; }

    // The header's fields and what followed it.
    bool headerComplete() const {
        std::string b = bytes();
        return b.size() >= 13 && b.size() >= 13 + length(b);
    }
    uint32_t field(size_t offset) const {
        std::string b = bytes();
        return uint32_t(uint8_t(b[offset])) << 24 | uint32_t(uint8_t(b[offset + 1])) << 16 |
               uint32_t(uint8_t(b[offset + 2])) << 8 | uint32_t(uint8_t(b[offset + 3]));
    }
    // null and "" until the whole header is there.
    json description() const {
        std::string b = bytes();
        if (b.size() < 13 || b.size() < 13 + length(b)) return nullptr;
        return json::parse(b.substr(13, length(b)));
    }
    std::string stream() const {
        std::string b = bytes();
        if (b.size() < 13 || b.size() < 13 + length(b)) return "";
        return b.substr(13 + length(b));
    }

private:
    static size_t length(const std::string& b) {
        return size_t(uint8_t(b[9])) << 24 | size_t(uint8_t(b[10])) << 16 | size_t(uint8_t(b[11])) << 8 |
               size_t(uint8_t(b[12]));
    }

    void serve() {
        pollfd p{_listen, POLLIN, 0};
        while (!_stop && poll(&p, 1, 20) == 0) {
        }
        if (_stop) return;
        int fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        _accepted = true;
        _loop.wakeup();
        for (size_t off = 0; off < _options.upload.size() && !_stop;) {
            const size_t step = _options.byteGap > 0 ? 1 : _options.upload.size() - off;
            ssize_t n = write(fd, _options.upload.data() + off, step);
            if (n <= 0) break;
            off += size_t(n);
            if (_options.byteGap > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(_options.byteGap));
        }
        if (_options.closeAfterUpload) _stop = true;
        const auto start = std::chrono::steady_clock::now();
        size_t total = 0;
        std::vector<char> buffer(65536);
        while (!_stop) {
            if (_options.rate) {
                // Reads no faster than the rate: a slow panel server.
                auto due = start + std::chrono::microseconds(uint64_t(total) * 1000000 / _options.rate);
                if (due > std::chrono::steady_clock::now()) {
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
                    continue;
                }
            }
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0) continue;
            size_t want = _options.rate ? std::min<size_t>(buffer.size(), 16384) : buffer.size();
            ssize_t n = read(fd, buffer.data(), want);
            if (n <= 0) {
                _eof = true;
                break;
            }
            total += size_t(n);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _bytes.append(buffer.data(), size_t(n));
            }
            _loop.wakeup();
        }
        close(fd);
        _loop.wakeup();
    }

    EventLoop& _loop;
    Options _options;
    std::string _name;
    int _listen = -1;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::string _bytes;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _eof{false};
    std::atomic<bool> _accepted{false};
};

// The loop, the server link (a ProtocolClient whose far end the test reads)
// and the data-connection address of one test.
class FileTransferClientTest : public qvcptest::QvcpLoopTest {
protected:
    FileTransferClientTest() {
        std::string name;
        int listenFd = ftListen(name);
        fcntl(listenFd, F_SETFL, O_NONBLOCK);
        link = std::make_unique<ProtocolClient>(
            "QVCP", loop,
            [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                auto* connection = new QvcpConnection(manager, std::move(socket));
                manager->addConnection(connection);
                return connection;
            },
            nullptr);
        bool up = false;
        link->setConnectCb([&](ProtocolClient&) { up = true; });
        link->connect(ftAddress(name));
        runUntil([&] {
            if (linkPeer < 0) linkPeer = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            return linkPeer >= 0;
        });
        EXPECT_TRUE(runUntil([&] { return up; }));
        link->setConnectCb(nullptr);
        close(listenFd);
        reader = std::make_unique<qvcptest::PeerReader>(linkPeer);
        ServerLink::setClient(link.get());
        FileTransferClient::setPollInterval(0.1);
        // The customer's files live in a directory nobody may enter.
        chmod(dir.path().c_str(), 0755);
        home = dir.file("home");
        mkdir(home.c_str(), 0755);
        chown(home.c_str(), nobodyUid(), nobodyGid());
    }
    ~FileTransferClientTest() override {
        TransferClient::destroyAll();
        ServerLink::setClient(nullptr);
        link.reset();
        reader.reset();
        if (linkPeer >= 0) close(linkPeer);
        FileTransferClient::setPollInterval(2.0);
        FileTransferClient::setIdleTimeout(60);
        FileTransferClient::setLeastBytes(uint64_t(1) << 20);
        TransferClient::setBounds(0, 0);
        UploadBudget::setBounds(0, 0, 0, 0);
    }

    static uint32_t nobodyUid() { return Util::getpwnam("nobody").first; }
    static uint32_t nobodyGid() { return Util::getpwnam("nobody").second; }
    static std::unique_ptr<UserSwitchLock> customer() {
        return std::make_unique<UserSwitchLock>("nobody", "");
    }

    void init(const std::string& address, uid_t serverUid = uid_t(-1)) {
        TransferClient::init(&loop, nullptr, address, serverUid);
    }
    // None running or waiting to be deleted, and the files of those
    // deleted let go.
    bool noTransfers() { return TransferClient::openCount() == 0; }
    // Status packets that arrived so far.
    std::vector<qvcptest::Packet> statuses() {
        std::vector<qvcptest::Packet> out;
        qvcptest::Packet p;
        while (reader->take(p)) out.push_back(p);
        return out;
    }
    qvcptest::Packet nextStatus() {
        qvcptest::Packet p;
        runUntil([&] { return reader->take(p); });
        return p;
    }
    // A file of the customer's with content and mode.
    std::string customerFile(const std::string& name, const std::string& content, mode_t mode) {
        std::string path = home + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        fchmod(fd, mode);
        fchown(fd, nobodyUid(), nobodyGid());
        close(fd);
        return path;
    }
    UniqueFd openRead(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
    // The temporary file of an upload, made as the customer would make it.
    int uploadTemp(const std::string& tmp, uint64_t size) {
        UserSwitchLock as("nobody", "");
        as.lock();
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        as.unlock();
        return fd;
    }

    static std::string pattern(size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = char((i * 2654435761u) >> 13);
        return s;
    }
    static std::string sha256(const std::string& data) {
        auto d = Hash::hash(data, Hash::Algorithm(2));
        return std::string(d.begin(), d.end());
    }

    qvtest::TempDir dir;
    std::string home;
    std::unique_ptr<ProtocolClient> link;
    int linkPeer = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
};

}  // namespace

TEST_F(FileTransferClientTest, DownloadToSlowReaderArrivesWholeWithoutStatus) {
    const std::string content = pattern(20u << 20);
    std::string path = customerFile("big", content, 0640);
    FtDataPeer::Options o;
    o.rate = 1u << 20;
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 0x80000001u, openRead(path),
                                               TransferClient::Download);
    ASSERT_TRUE(runUntil([&] { return peer.eof(); }, 60));
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    ASSERT_TRUE(peer.headerComplete());
    EXPECT_EQ(peer.bytes()[0], '\x01');
    EXPECT_EQ(peer.field(1), 1u);
    EXPECT_EQ(peer.field(5), 0x80000001u);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(peer.description(), (json{{"group", Util::getgrgid(nobodyGid())},
                                        {"mode", 0100640},
                                        {"mtime", int64_t(st.st_mtime)},
                                        {"name", ""},
                                        {"size", 20u << 20},
                                        {"user", "nobody"}}));
    EXPECT_EQ(peer.stream().size(), content.size());
    EXPECT_TRUE(sha256(peer.stream()) == sha256(content));
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(FileTransferClientTest, DownloadSizesAroundOneChunk) {
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(3 << 20)}) {
        const std::string content = pattern(size);
        std::string path = customerFile("f" + std::to_string(size), content, 0644);
        FtDataPeer peer(loop);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.download", 2u, 3u, openRead(path),
                                                   TransferClient::Download);
        ASSERT_TRUE(runUntil([&] { return peer.eof(); })) << size;
        EXPECT_EQ(peer.description()["size"], size);
        EXPECT_TRUE(peer.stream() == content) << size;
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    }
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(FileTransferClientTest, LogFollowSendsAppendsAndMarksEachRotationOnce) {
    std::string path = customerFile("log", "old line\n", 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    UniqueFd fd = openRead(path);
    lseek(fd.get(), 4, SEEK_SET);
    TransferClient::create<FileTransferClient>("QV.fm.download", 4u, 5u, std::move(fd), path, customer());
    auto streamIs = [&](const std::string& s) { return runUntil([&] { return peer.stream() == s; }); };
    ASSERT_TRUE(streamIs("line\n"));
    EXPECT_EQ(peer.description()["name"], path);
    EXPECT_FALSE(peer.description().contains("size"));

    std::string expect = "line\n";
    auto append = [&](const std::string& text) {
        int a = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(write(a, text.data(), text.size()), ssize_t(text.size()));
        close(a);
        expect += text;
    };
    append("a\n");
    ASSERT_TRUE(streamIs(expect));
    append(pattern(100000));
    ASSERT_TRUE(streamIs(expect));

    // A new modification time alone sends nothing: what follows is the next append.
    utime(path.c_str(), nullptr);
    append("after touch\n");
    ASSERT_TRUE(streamIs(expect));

    // mv f f.1; printf 'new\n' >f
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    int n = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_EQ(write(n, "new\n", 4), 4);
    close(n);
    expect += "~~ logfile rotated ~~\nnew\n";
    ASSERT_TRUE(streamIs(expect)) << peer.stream().substr(expect.size() - 30);

    // A truncation below the read position is a rotation too.
    n = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_EQ(write(n, "t\n", 2), 2);
    close(n);
    expect += "~~ logfile rotated ~~\nt\n";
    ASSERT_TRUE(streamIs(expect));

    // One marker ahead of a new file of several chunks.
    const std::string big = pattern(3 * 4096 + 7);
    customerFile("log.next", big, 0644);
    ASSERT_EQ(rename((path + ".next").c_str(), path.c_str()), 0);
    expect += "~~ logfile rotated ~~\n" + big;
    ASSERT_TRUE(streamIs(expect));

    peer.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(FileTransferClientTest, UploadReplacesCustomerFileKeepingModeAndOwner) {
    const std::string content = pattern(1048577);
    std::string dst = customerFile("upload", "old", 0600);
    std::string tmp = home + "/.upload.tmp";
    int fd = uploadTemp(tmp, content.size());
    FtDataPeer::Options o;
    o.upload = content;
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 6u, 77u, UniqueFd(fd), tmp, dst,
                                               uint64_t(content.size()), customer());
    qvcptest::Packet status = nextStatus();
    EXPECT_EQ(status.cmd, "QV.fm.upload.status");
    EXPECT_EQ(status.task, 6u);
    EXPECT_EQ(status.data, R"({"httpStatus":200,"random":77,"success":true})");
    EXPECT_TRUE(runUntil([&] { return peer.eof() && noTransfers(); }));
    EXPECT_EQ(peer.description()["name"], dst);
    EXPECT_EQ(peer.description()["size"], content.size());
    EXPECT_TRUE(qvtest::readFile(dst) == content);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobodyUid());
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_TRUE(peer.stream().empty());
}

// A customer's names need not be UTF-8; the data header names the file as
// listings show it, so the strict writer never refuses the transfer.
TEST_F(FileTransferClientTest, NamesThatAreNotUtf8TransferAsListed) {
    ASSERT_EQ(mkdir((home + "/dir\xff").c_str(), 0755), 0);
    ASSERT_EQ(chown((home + "/dir\xff").c_str(), nobodyUid(), nobodyGid()), 0);
    customerFile("n\xff\xfe", "old", 0640);
    const struct {
        std::string name, listed;
    } uploads[] = {
        {"up\xfe.bin", "up\\xfe.bin"},
        {"n\xff\xfe", "n\\xff\\xfe"},
        {"dir\xff/in.bin", "dir\\xff/in.bin"},
    };
    uint32_t task = 20;
    for (const auto& u : uploads) {
        SCOPED_TRACE(u.listed);
        const std::string dst = home + "/" + u.name;
        const std::string tmp = home + "/.up.tmp";
        int fd = uploadTemp(tmp, 5);
        FtDataPeer::Options o;
        o.upload = "hello";
        FtDataPeer peer(loop, o);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.upload", ++task, 9u, UniqueFd(fd), tmp, dst,
                                                   uint64_t(5), customer());
        EXPECT_EQ(nextStatus().data, R"({"httpStatus":200,"random":9,"success":true})");
        EXPECT_TRUE(runUntil([&] { return peer.eof() && noTransfers(); }));
        EXPECT_EQ(peer.description()["name"], home + "/" + u.listed);
        EXPECT_EQ(qvtest::readFile(dst), "hello");
    }

    const std::string log = customerFile("acc\xfe.log", "first\nsecond\n", 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    UniqueFd fd = openRead(log);
    lseek(fd.get(), 6, SEEK_SET);
    TransferClient::create<FileTransferClient>("QV.files.stream", 30u, 5u, std::move(fd), log, customer());
    ASSERT_TRUE(runUntil([&] { return peer.stream() == "second\n"; }));
    EXPECT_EQ(peer.description()["name"], home + "/acc\\xfe.log");
    peer.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
}

TEST_F(FileTransferClientTest, UploadToNewFileGetsDefaultMode) {
    std::string dst = home + "/fresh";
    std::string tmp = home + "/.fresh.tmp";
    int fd = uploadTemp(tmp, 5);
    FtDataPeer::Options o;
    o.upload = "hello";
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 7u, 0u, UniqueFd(fd), tmp, dst, uint64_t(5),
                                               customer());
    EXPECT_EQ(nextStatus().data, R"({"httpStatus":200,"success":true})");
    EXPECT_EQ(qvtest::readFile(dst), "hello");
    EXPECT_EQ(qvtest::fileMode(dst), 0644u);
}

// The replaced file lends its permission bits only when it is a regular
// file, and never set-id or sticky bits: a link to a set-uid program must not
// make the customer's upload set-uid.
TEST_F(FileTransferClientTest, UploadTakesOnlyPermissionBitsOfTheReplacedRegularFile) {
    const std::string program = dir.write("program", "#!/bin/sh\n");
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        mode_t expected;
    };
    const Case cases[] = {
        {"link", [&](const std::string& path) { ASSERT_EQ(symlink(program.c_str(), path.c_str()), 0); },
         0644},
        {"setid",
         [&](const std::string& path) {
             customerFile("setid", "old", 0750);
             ASSERT_EQ(chmod(path.c_str(), 06750), 0);
         },
         0750},
        {"plain", [&](const std::string&) { customerFile("plain", "old", 0604); }, 0604},
        {"missing", [](const std::string&) {}, 0644},
    };
    uint32_t task = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = home + "/" + c.name;
        c.make(dst);
        const std::string tmp = home + "/.up-" + c.name;
        int fd = uploadTemp(tmp, 3);
        FtDataPeer::Options o;
        o.upload = "new";
        FtDataPeer peer(loop, o);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.upload", ++task, 0u, UniqueFd(fd), tmp, dst,
                                                   uint64_t(3), customer());
        EXPECT_EQ(nextStatus().data, R"({"httpStatus":200,"success":true})");
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
        struct stat st;
        ASSERT_EQ(lstat(dst.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(st.st_uid, nobodyUid());
    }
    EXPECT_EQ(qvtest::fileMode(program), 04755u);
    EXPECT_EQ(qvtest::readFile(program), "#!/bin/sh\n");
}

TEST_F(FileTransferClientTest, UploadClosedEarlyRemovesTemporaryFileWithoutStatus) {
    std::string dst = customerFile("keep", "old", 0600);
    std::string tmp = home + "/.keep.tmp";
    int fd = uploadTemp(tmp, 100);
    FtDataPeer::Options o;
    o.upload = pattern(60);
    o.closeAfterUpload = true;
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 8u, 9u, UniqueFd(fd), tmp, dst, uint64_t(100),
                                               customer());
    EXPECT_TRUE(runUntil([&] { return peer.accepted() && noTransfers(); }));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(qvtest::readFile(dst), "old");
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

// Uploads that send nothing each keep a window reserved until they end:
// her open uploads and what they reserve are bounded together, by count
// and by bytes, while another account still gets its place; each place
// comes back once its upload has ended and its file is let go.
TEST_F(FileTransferClientTest, SilentUploadsHoldTheirPlaceInTheBudgetUntilTheyEnd) {
    const uint64_t window = FileTransferClient::RESERVE_WINDOW;
    UploadBudget::setBounds(2, 3 * window, 0, 0);
    FtDataPeer first(loop), second(loop);
    const uid_t her = nobodyUid();
    int task = 80;
    for (FtDataPeer* peer : {&first, &second}) {
        const std::string tmp = home + "/.silent" + std::to_string(task) + ".tmp";
        int fd = uploadTemp(tmp, 8u << 20);
        auto ticket = UploadBudget::take(her, window);
        init(peer->address());
        TransferClient::create<FileTransferClient>("QV.files.upload", uint32_t(++task), 9u, UniqueFd(fd), tmp,
                                                   home + "/silent", uint64_t(8u << 20), customer(),
                                                   std::move(ticket));
    }
    ASSERT_TRUE(runUntil([&] { return first.accepted() && second.accepted(); }));
    EXPECT_EQ(UploadBudget::open(her), 2u);
    EXPECT_EQ(UploadBudget::reserved(her), 2 * window);
    EXPECT_EQ(qvtest::errorText([&] { UploadBudget::take(her, 1); }),
              "Too many uploads open for this account");
    UploadBudget::setBounds(8, 3 * window, 0, 0);
    EXPECT_EQ(qvtest::errorText([&] { UploadBudget::take(her, window + 1); }),
              "Too much space reserved by this account's open uploads");
    // A smaller one still fits, and another account's is its own.
    EXPECT_NE(UploadBudget::take(her, window / 2), nullptr);
    EXPECT_NE(UploadBudget::take(her + 1, 3 * window), nullptr);
    UploadBudget::setBounds(8, 3 * window, 3, 0);
    EXPECT_EQ(qvtest::errorText([&] { UploadBudget::take(her + 2, 1); }), "");
    {
        auto third = UploadBudget::take(her + 2, 1);
        EXPECT_EQ(qvtest::errorText([&] { UploadBudget::take(her + 3, 1); }), "Too many uploads open");
    }
    // The agent's last quarter is for an account with none open: hers wait
    // while another account's first still gets its place.
    UploadBudget::setBounds(8, 3 * window, 4, 0);
    {
        auto third = UploadBudget::take(her + 2, 1);
        EXPECT_EQ(qvtest::errorText([&] { UploadBudget::take(her, 1); }), "Too many uploads open");
        EXPECT_NE(UploadBudget::take(her + 3, 1), nullptr);
    }

    first.stop();
    second.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers() && UploadBudget::open(her) == 0; }));
    EXPECT_EQ(UploadBudget::reserved(her), 0u);
    EXPECT_EQ(UploadBudget::openTotal(), 0u);
}

// 8 MiB for an upload announced as 100 bytes were all written and the
// upload never completed: more than announced fails at once.
TEST_F(FileTransferClientTest, UploadOfMoreThanAnnouncedFails) {
    std::string dst = customerFile("keep", "old", 0600);
    std::string tmp = home + "/.keep.tmp";
    int fd = uploadTemp(tmp, 100);
    FtDataPeer::Options o;
    o.upload = pattern(8u << 20);
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 8u, 9u, UniqueFd(fd), tmp, dst, uint64_t(100),
                                               customer());
    EXPECT_EQ(nextStatus().data,
              R"({"detail":"Failed to write to file","httpStatus":500,"random":9,"success":false})");
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(qvtest::readFile(dst), "old");
    EXPECT_FALSE(log.matching("more than the announced 100 bytes").empty()) << log.all();
}

// A customer's file is never followed or written as root: without the
// customer's identity there is no transfer, and the descriptor stays the
// caller's.
TEST_F(FileTransferClientTest, FollowAndUploadNeedTheCustomersIdentity) {
    FtDataPeer peer(loop);
    init(peer.address());
    std::string path = customerFile("log", "x\n", 0644);
    UniqueFd fd = openRead(path);
    EXPECT_THROW(
        TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 2u, std::move(fd), path, nullptr),
        std::invalid_argument);
    EXPECT_THROW(TransferClient::create<FileTransferClient>("QV.fm.upload", 1u, 2u, std::move(fd), path,
                                                            path + ".dst", uint64_t(1), nullptr),
                 std::invalid_argument);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(noTransfers());
}

// The header's size is what is sent: a file that shrinks meanwhile fails
// with its status, one that grows is cut at the announced size.
TEST_F(FileTransferClientTest, DownloadSendsExactlyTheAnnouncedSize) {
    const std::string content = pattern(4u << 20);
    std::string path = customerFile("changing", content, 0644);
    {
        FtDataPeer peer(loop);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.download", 3u, 4u, openRead(path),
                                                   TransferClient::Download);
        ASSERT_EQ(truncate(path.c_str(), 2u << 20), 0);
        EXPECT_EQ(nextStatus().data,
                  R"({"detail":"Failed to read from file","httpStatus":500,"random":4,"success":false})");
        ASSERT_TRUE(runUntil([&] { return peer.eof(); }));
        EXPECT_EQ(peer.description()["size"], 4u << 20);
        EXPECT_LE(peer.stream().size(), size_t(2u << 20));
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    }
    customerFile("changing", content, 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 3u, 4u, openRead(path),
                                               TransferClient::Download);
    int a = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string more = pattern(3u << 20);
    ASSERT_EQ(write(a, more.data(), more.size()), ssize_t(more.size()));
    close(a);
    ASSERT_TRUE(runUntil([&] { return peer.eof(); }));
    EXPECT_EQ(peer.description()["size"], 4u << 20);
    EXPECT_TRUE(peer.stream() == content);
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

// Changes made before the agent looks again: the rest of a moved-away file
// goes out before the marker and the new file, and a file truncated and
// written again past the read position (copytruncate) is sent whole after
// a marker.
TEST_F(FileTransferClientTest, LogFollowLosesNothingAtRotation) {
    std::string path = customerFile("log", "first\n", 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 4u, 5u, openRead(path), path, customer());
    auto streamIs = [&](const std::string& s) { return runUntil([&] { return peer.stream() == s; }); };
    ASSERT_TRUE(streamIs("first\n"));

    // echo line >>f; mv f f.1; printf 'new\n' >f
    int a = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(write(a, "line\n", 5), 5);
    close(a);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    customerFile("log", "new\n", 0644);
    std::string expect = "first\nline\n~~ logfile rotated ~~\nnew\n";
    ASSERT_TRUE(streamIs(expect)) << peer.stream();

    // cp f f.1; : >f; then more than was read is written before the next look.
    const std::string regrown = "regrown and longer than before\n";
    int t = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_EQ(write(t, regrown.data(), regrown.size()), ssize_t(regrown.size()));
    close(t);
    expect += "~~ logfile rotated ~~\n" + regrown;
    ASSERT_TRUE(streamIs(expect)) << peer.stream();

    // Plain growth after that is plain growth.
    a = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(write(a, "more\n", 5), 5);
    close(a);
    expect += "more\n";
    ASSERT_TRUE(streamIs(expect)) << peer.stream();
    peer.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
}

TEST_F(FileTransferClientTest, EveryFailureSendsItsStatusAndLogLine) {
    struct Case {
        const char* name;
        std::function<void(FtDataPeer&)> start;
        std::string detail;
        std::string logLine;
    };
    const std::string rootDir = dir.file("rootonly");
    mkdir(rootDir.c_str(), 0755);
    const std::vector<Case> cases = {
        {"server of another uid",
         [&](FtDataPeer& peer) {
             init(peer.address(), 4242);
             TransferClient::create<FileTransferClient>("QV.fm.download", 10u, 11u,
                                                        openRead(customerFile("a", "x", 0644)),
                                                        TransferClient::Download);
         },
         "Failed to connect to Quelvane server", "Failed to create Socket object"},
        {"read error",
         [&](FtDataPeer& peer) {
             init(peer.address());
             TransferClient::create<FileTransferClient>("QV.fm.download", 10u, 11u, openRead(home),
                                                        TransferClient::Download);
         },
         "Failed to read from file",
         "Failed to read from File (closing transfer connection): Is a directory"},
        {"write error",
         [&](FtDataPeer& peer) {
             init(peer.address());
             std::string tmp = home + "/.w.tmp";
             close(uploadTemp(tmp, 3));
             TransferClient::create<FileTransferClient>("QV.fm.upload", 10u, 11u, openRead(tmp), tmp,
                                                        home + "/w", uint64_t(3), customer());
         },
         "Failed to write to file",
         "Failed to write to the destination file (closing transfer connection): Bad file descriptor"},
        {"mode not copied",
         [&](FtDataPeer& peer) {
             init(peer.address());
             // Made by root: the customer may not change its mode.
             std::string tmp = home + "/.m.tmp";
             int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             TransferClient::create<FileTransferClient>("QV.fm.upload", 10u, 11u, UniqueFd(fd), tmp,
                                                        home + "/m", uint64_t(3), customer());
         },
         "Failed to copy file permissions to new file",
         "Failed to copy upload file permissions: Operation not permitted"},
        {"rename refused",
         [&](FtDataPeer& peer) {
             init(peer.address());
             std::string tmp = home + "/.r.tmp";
             int fd = uploadTemp(tmp, 3);
             TransferClient::create<FileTransferClient>("QV.fm.upload", 10u, 11u, UniqueFd(fd), tmp,
                                                        rootDir + "/r", uint64_t(3), customer());
         },
         "Failed to rename tmp file to dst file", "Failed to rename tmp file to dst file: Permission denied"},
    };
    for (const Case& c : cases) {
        log.clear();
        FtDataPeer::Options o;
        o.upload = "abc";
        FtDataPeer peer(loop, o);
        c.start(peer);
        qvcptest::Packet status = nextStatus();
        EXPECT_TRUE(status.cmd == "QV.fm.download.status" || status.cmd == "QV.fm.upload.status") << c.name;
        EXPECT_EQ(status.task, 10u) << c.name;
        EXPECT_EQ(status.parsed(),
                  (json{{"detail", c.detail}, {"httpStatus", 500}, {"random", 11}, {"success", false}}))
            << c.name;
        EXPECT_FALSE(log.matching(c.logLine).empty()) << c.name << "\n" << log.all();
        EXPECT_TRUE(runUntil([&] { return noTransfers(); })) << c.name;
        qvtest::runOnce(loop);
        EXPECT_TRUE(statuses().empty()) << c.name;
    }
    // No temporary file is left behind by a failed upload.
    for (const char* t : {"/.w.tmp", "/.m.tmp", "/.r.tmp"})
        EXPECT_NE(access((home + t).c_str(), F_OK), 0) << t;
}

TEST_F(FileTransferClientTest, ReopenFailureAfterRotationEndsWithoutStatus) {
    std::string path = customerFile("rot", "a\n", 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 12u, 13u, openRead(path), path, customer());
    ASSERT_TRUE(runUntil([&] { return peer.stream() == "a\n"; }));
    // The new file is root's alone: the customer cannot open it.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    int n = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_EQ(write(n, "secret\n", 7), 7);
    close(n);
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_FALSE(log.matching("Failed to reopen file for download request: Permission denied").empty())
        << log.all();
    EXPECT_EQ(peer.stream(), "a\n");
    qvtest::runOnce(loop);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(FileTransferClientTest, UnreadableDescriptorThrowsAndRegistersNothing) {
    FtDataPeer peer(loop);
    init(peer.address());
    EXPECT_EQ(qvtest::errorText([] {
                  TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 2u, UniqueFd(),
                                                             TransferClient::Download);
              }),
              "Failed to read metadata from file!");
    EXPECT_FALSE(log.matching("Failed to stat() on file: Bad file descriptor").empty());
    EXPECT_TRUE(noTransfers());
}

// Creators run on job-queue threads while the loop thread streams and
// deletes; the finish of another thread only hands the transfer over.
TEST_F(FileTransferClientTest, TransfersCreatedAndFinishedOnOtherThreads) {
    const std::string content = pattern(300000);
    std::string path = customerFile("shared", content, 0644);
    constexpr int count = 8;
    std::vector<std::unique_ptr<FtDataPeer>> peers;
    for (int i = 0; i < count; ++i) peers.push_back(std::make_unique<FtDataPeer>(loop));
    std::atomic<int> created{-1};
    std::vector<std::thread> creators;
    for (int i = 0; i < count; ++i) {
        creators.emplace_back([&, i] {
            // init() belongs to the loop thread; each creator waits its turn.
            while (created.load() != i) std::this_thread::yield();
            TransferClient::create<FileTransferClient>("QV.fm.download", uint32_t(i), 1u, openRead(path),
                                                       TransferClient::Download);
            created = i + 100;
        });
    }
    for (int i = 0; i < count; ++i) {
        init(peers[size_t(i)]->address());
        created = i;
        ASSERT_TRUE(runUntil([&] { return created.load() == i + 100; }));
    }
    for (auto& t : creators) t.join();
    for (auto& p : peers) {
        ASSERT_TRUE(runUntil([&] { return p->eof(); }));
        EXPECT_TRUE(p->stream() == content);
    }
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));

    // A log follow ended by another thread's finish().
    FtDataPeer follow(loop);
    init(follow.address());
    auto* t = TransferClient::create<FileTransferClient>("QV.fm.download", 99u, 1u, openRead(path), path,
                                                         customer());
    ASSERT_TRUE(runUntil([&] { return follow.stream().size() == content.size(); }));
    std::thread finisher([t] {
        t->finish();
        t->finish();
    });
    finisher.join();
    EXPECT_TRUE(runUntil([&] { return follow.eof() && noTransfers(); }));
}

// The temporary file on another file system than the destination: the copy
// makes a new destination but never replaces one. Runs the inner case in a
// mount namespace of its own, with a tmpfs for the temporary files.
TEST_F(FileTransferClientTest, UploadAcrossFileSystemsCopiesOnlyToANewDestination) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    auto result =
        qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                             "FileTransferClientTest.CrossFileSystemInner", "QV_FILETRANSFER_TMPFS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST_F(FileTransferClientTest, CrossFileSystemInner) {
    if (!getenv("QV_FILETRANSFER_TMPFS")) GTEST_SKIP() << "runs inside the cross-file-system test";
    const std::string spool = dir.file("spool");
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
    struct Case {
        std::string dst;
        std::string status;
        std::string content;
    };
    const std::string existing = customerFile("exists", "old", 0600);
    const std::vector<Case> cases = {
        {existing,
         R"({"detail":"Failed to copy tmp file to dst file","httpStatus":500,"random":31,"success":false})",
         "old"},
        {home + "/new", R"({"httpStatus":200,"random":31,"success":true})", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        std::string tmp = spool + "/.upload.tmp";
        int fd = uploadTemp(tmp, 3);
        FtDataPeer::Options o;
        o.upload = "abc";
        FtDataPeer peer(loop, o);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.upload", 30u, 31u, UniqueFd(fd), tmp, c.dst,
                                                   uint64_t(3), customer());
        EXPECT_EQ(nextStatus().data, c.status);
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
        EXPECT_EQ(qvtest::readFile(c.dst), c.content);
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    }
    EXPECT_EQ(qvtest::fileMode(home + "/new"), 0644u);
    EXPECT_FALSE(log.matching("Failed to copy tmp file to dst file: File exists").empty()) << log.all();
    umount(spool.c_str());
}

// The upload's bytes are written as the customer: on a file system whose
// free space is reserved for root they fail where the customer's own writes
// fail, and root's reserve stays untouched.
TEST_F(FileTransferClientTest, UploadStopsAtTheRootReserve) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount", "mkfs.ext4"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "FileTransferClientTest.RootReserveInner", "QV_FILETRANSFER_RESERVE");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST_F(FileTransferClientTest, RootReserveInner) {
    if (!getenv("QV_FILETRANSFER_RESERVE")) GTEST_SKIP() << "runs inside the root reserve test";
    const std::string image = dir.file("ext4.img"), full = home + "/full";
    ASSERT_EQ(qvtest::run({"truncate", "-s", "8M", image}).exitCode, 0);
    auto made = qvtest::run({"mkfs.ext4", "-q", "-F", "-m", "50", image});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    auto mounted = qvtest::run({"mount", "-o", "loop", image, full});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    ASSERT_EQ(chown(full.c_str(), nobodyUid(), nobodyGid()), 0);
    const std::string dst = full + "/upload", tmp = full + "/.upload.tmp";
    {
        // The customer fills what is theirs; the temporary file is made
        // (empty) first, as the file manager makes it.
        UserSwitchLock as("nobody", "");
        as.lock();
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        int filler = open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string chunk(64 * 1024, 'f');
        for (int i = 0; i < 128 && write(filler, chunk.data(), chunk.size()) > 0; ++i) {
        }
        fsync(filler);
        close(filler);
    }
    struct statvfs before {};
    ASSERT_EQ(statvfs(full.c_str(), &before), 0);
    int fd = open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FtDataPeer::Options o;
    o.upload = pattern(3u << 20);
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 40u, 41u, UniqueFd(fd), tmp, dst,
                                               uint64_t(3u << 20), customer());
    EXPECT_EQ(nextStatus().data,
              R"({"detail":"Failed to write to file","httpStatus":500,"random":41,"success":false})");
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_FALSE(log.matching("No space left on device").empty()) << log.all();
    EXPECT_NE(access(dst.c_str(), F_OK), 0);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    struct statvfs after {};
    ASSERT_EQ(statvfs(full.c_str(), &after), 0);
    EXPECT_GE(after.f_bfree, before.f_bfree);
    EXPECT_GT(after.f_bfree * after.f_frsize, 1024u * 1024);
    umount(full.c_str());
}

// The destination's directory swapped for a link while the bytes arrive:
// the upload completes in the directory it was given, never where the link
// leads.
TEST_F(FileTransferClientTest, UploadCompletesInItsOwnDirectoryAfterASwap) {
    const std::string outside = dir.file("outside");
    for (const auto& d : {home + "/d", outside}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(chown(d.c_str(), nobodyUid(), nobodyGid()), 0);
    }
    const std::string tmp = home + "/.swap.tmp";
    int fd = uploadTemp(tmp, 5);
    FtDataPeer::Options o;
    o.upload = "hello";
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 50u, 0u, UniqueFd(fd), tmp, home + "/d/f",
                                               uint64_t(5), customer());
    // Before any byte arrives: nothing runs until the loop does.
    ASSERT_EQ(rename((home + "/d").c_str(), (home + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (home + "/d").c_str()), 0);
    EXPECT_EQ(nextStatus().data, R"({"httpStatus":200,"success":true})");
    EXPECT_EQ(qvtest::readFile(home + "/moved/f"), "hello");
    EXPECT_FALSE(std::filesystem::exists(outside + "/f"));
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// The followed file's directory swapped for a link into a directory the
// customer may not read: the follow keeps to its own directory, and the
// private file behind the link is neither looked at as root nor sent.
TEST_F(FileTransferClientTest, LogFollowKeepsToItsDirectoryAfterASwap) {
    const std::string logs = home + "/logs", secret = dir.file("secret");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), nobodyUid(), nobodyGid()), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    dir.write("secret/log", "private\n");
    const std::string path = customerFile("logs/log", "a\n", 0644);
    FtDataPeer peer(loop);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 51u, 52u, openRead(path), path, customer());
    ASSERT_TRUE(runUntil([&] { return peer.stream() == "a\n"; }));
    ASSERT_EQ(rename(logs.c_str(), (home + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), logs.c_str()), 0);
    // A rotation in the moved directory is followed there.
    ASSERT_EQ(rename((home + "/moved/log").c_str(), (home + "/moved/log.1").c_str()), 0);
    customerFile("moved/log", "b\n", 0644);
    ASSERT_TRUE(runUntil([&] { return peer.stream() == "a\n~~ logfile rotated ~~\nb\n"; })) << peer.stream();
    peer.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_EQ(peer.stream().find("private"), std::string::npos);
}

// A panel that sends part of an upload and then nothing more, or that
// trickles it (a byte well within the idle time, so the idle time alone
// never ends it): the upload ends, and its temporary file (with all it
// reserved) goes.
TEST_F(FileTransferClientTest, StalledOrTricklingUploadEndsAndFreesItsReservation) {
    const struct {
        const char* name;
        double byteGap;
        uint64_t leastBytes;
        const char* logged;
    } cases[] = {
        // What came is enough for the least rate: only the stall ends it.
        {"stalled", 0, 5, "No upload data for"},
        {"trickling", 0.05, 50, "Upload data too slow"},
    };
    FileTransferClient::setIdleTimeout(0.4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileTransferClient::setLeastBytes(c.leastBytes);
        log.clear();
        std::string dst = customerFile("keep", "old", 0600);
        std::string tmp = home + "/.keep.tmp";
        int fd = uploadTemp(tmp, 100);
        FtDataPeer::Options o;
        o.upload = pattern(c.byteGap > 0 ? 100 : 10);
        o.byteGap = c.byteGap;
        FtDataPeer peer(loop, o);
        init(peer.address());
        TransferClient::create<FileTransferClient>("QV.fm.upload", 8u, 9u, UniqueFd(fd), tmp, dst,
                                                   uint64_t(100), customer());
        EXPECT_EQ(nextStatus().data,
                  R"({"detail":"No data received in time","httpStatus":500,"random":9,"success":false})");
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
        EXPECT_EQ(qvtest::readFile(dst), "old");
        EXPECT_FALSE(log.matching(c.logged).empty()) << log.all();
        peer.stop();
    }
}

// A file whose owner and group have no name (a removed account, ids
// restored from elsewhere) is sent all the same, its header showing the
// numbers.
TEST_F(FileTransferClientTest, OwnerWithoutANameIsShownAsItsNumber) {
    uint32_t id = 3999000 + uint32_t(getpid() % 1000);
    while (getpwuid(id) || getgrgid(id)) ++id;
    const std::string path = customerFile("orphan", "data", 0644);
    ASSERT_EQ(chown(path.c_str(), id, id), 0);
    FtDataPeer peer(loop);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 2u, openRead(path),
                                               TransferClient::Download);
    ASSERT_TRUE(runUntil([&] { return peer.eof(); }, 60));
    const json header = peer.description();
    EXPECT_EQ(header["user"], std::to_string(id));
    EXPECT_EQ(header["group"], std::to_string(id));
    EXPECT_EQ(peer.stream(), "data");
}

// A customer's own file system whose reads never answer: her download
// waits on her file thread while the loop goes on serving everyone else
// (another customer's whole download); the panel giving up on hers ends
// the transfer, and its file stays counted for her until it answers.
TEST_F(FileTransferClientTest, AFileThatNeverAnswersHoldsOnlyItsOwnersTransfer) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    const std::string mnt = dir.file("fuse");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        execl(QVTEST_STUCKFS, QVTEST_STUCKFS, "-f", mnt.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Whatever happens below, the read is let go in the end (a loop stuck
    // in it would otherwise hang the test for good).
    std::atomic<bool> over{false}, letGo{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 900 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        letGo = !over;
        kill(daemon, SIGKILL);
    });
    auto cleanup = [&] {
        over = true;
        watchdog.join();
        waitpid(daemon, nullptr, 0);
        umount2(mnt.c_str(), MNT_DETACH);
    };
    const std::string stuck = mnt + "/stuck";
    struct stat st {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while ((stat(stuck.c_str(), &st) != 0 || st.st_size != 65536) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (st.st_size != 65536) {
        // A daemon that could not mount (no privilege for it here) has ended.
        const bool ended = waitpid(daemon, nullptr, WNOHANG) == daemon;
        over = true;
        watchdog.join();
        if (!ended) waitpid(daemon, nullptr, 0);
        umount2(mnt.c_str(), MNT_DETACH);
        if (ended && !qvtest::inCi()) GTEST_SKIP() << "cannot mount a FUSE file system here";
        FAIL() << "the file system did not come up";
    }
    const int fd = open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);

    FtDataPeer hers(loop), others(loop);
    init(hers.address());
    TransferClient::createFor<FileTransferClient>("uid:4001", "QV.files.download", 60u, 61u, UniqueFd(fd),
                                                  TransferClient::Download);
    EXPECT_TRUE(runUntil([&] { return hers.headerComplete(); }));
    const std::string data = pattern(3u << 20);
    const std::string path = customerFile("whole", data, 0644);
    init(others.address());
    TransferClient::createFor<FileTransferClient>("uid:4002", "QV.files.download", 62u, 63u, openRead(path),
                                                  TransferClient::Download);
    EXPECT_TRUE(runUntil([&] { return others.eof(); }));
    EXPECT_TRUE(others.stream() == data) << others.stream().size();
    // ...while hers was still held, not once the watchdog let it go.
    EXPECT_FALSE(letGo);
    EXPECT_EQ(hers.stream(), "");

    hers.stop();
    EXPECT_TRUE(
        runUntil([&] { return TransferClient::openCount() == 1 && TransferClient::releasing() == 1; }));
    TransferClient::setBounds(16, 1);
    EXPECT_EQ(qvtest::errorText([&] {
                  TransferClient::createFor<FileTransferClient>("uid:4001", "QV.files.download", 64u, 65u,
                                                                openRead(path), TransferClient::Download);
              }),
              "Too many transfers open for this account");
    cleanup();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_TRUE(statuses().empty());
#endif
}

// Her FUSE daemon holds the look at her file's status (the fstat a download
// makes as it is built) for good: that look holds only her creator's thread.
// Another customer's download, started while hers is held in that look, is
// built, streamed whole and ended (it waited behind the registry's lock).
TEST_F(FileTransferClientTest, ALookAtHerFileThatNeverAnswersHoldsNoOtherTransfer) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    const std::string mnt = dir.file("fuse");
    const std::string marker = dir.file("held");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        execl(QVTEST_STUCKFS, QVTEST_STUCKFS, "--hold-stat", marker.c_str(), "-f", "-o", "attr_timeout=0",
              mnt.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The held look is let go in the end whatever happens (a test stuck
    // behind it would otherwise hang for good).
    std::atomic<bool> over{false}, letGo{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 900 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        letGo = !over;
        kill(daemon, SIGKILL);
    });
    std::thread builder;
    auto cleanup = [&] {
        over = true;
        watchdog.join();
        if (builder.joinable()) builder.join();
        waitpid(daemon, nullptr, 0);
        umount2(mnt.c_str(), MNT_DETACH);
    };
    const std::string stuck = mnt + "/stuck";
    struct stat st {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while ((stat(stuck.c_str(), &st) != 0 || st.st_size != 65536) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (st.st_size != 65536) {
        const bool ended = waitpid(daemon, nullptr, WNOHANG) == daemon;
        over = true;
        watchdog.join();
        if (!ended) waitpid(daemon, nullptr, 0);
        umount2(mnt.c_str(), MNT_DETACH);
        if (ended && !qvtest::inCi()) GTEST_SKIP() << "cannot mount a FUSE file system here";
        FAIL() << "the file system did not come up";
    }
    const int fd = open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);

    FtDataPeer others(loop);
    init(others.address());
    std::string hersFailed;
    builder = std::thread([&] {
        hersFailed = qvtest::errorText([&] {
            TransferClient::createFor<FileTransferClient>("uid:4001", "QV.files.download", 60u, 61u,
                                                          UniqueFd(fd), TransferClient::Download);
        });
    });
    // Hers is in the look now.
    const auto held = std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < held)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(marker.c_str(), F_OK), 0) << "the look at her file never reached her file system";

    const std::string data = pattern(1u << 20);
    const std::string path = customerFile("whole", data, 0644);
    TransferClient::createFor<FileTransferClient>("uid:4002", "QV.files.download", 62u, 63u, openRead(path),
                                                  TransferClient::Download);
    EXPECT_TRUE(runUntil([&] { return others.eof(); }));
    EXPECT_TRUE(others.stream() == data) << others.stream().size();
    // ...while hers was still held, not once the watchdog let it go.
    EXPECT_FALSE(letGo);
    // Her place counts against her share while her transfer is being built.
    TransferClient::setBounds(16, 1);
    EXPECT_EQ(qvtest::errorText([&] {
                  TransferClient::createFor<FileTransferClient>("uid:4001", "QV.files.download", 64u, 65u,
                                                                openRead(path), TransferClient::Download);
              }),
              "Too many transfers open for this account");
    cleanup();
    // Let go, her look failed and nothing of hers was registered.
    EXPECT_EQ(hersFailed, "Failed to read metadata from file!");
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
#endif
}

// A trickling upload on a file system others share holds what it has
// received and a window ahead, not its announced size: another customer's
// write that fits beside that succeeds while the trickle goes on. Runs the
// inner case in a mount namespace of its own, with a small tmpfs.
TEST_F(FileTransferClientTest, ATrickleHoldsOnlyWhatArrivedOfASharedDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "FileTransferClientTest.SharedDiskInner", "QV_FILETRANSFER_SHARED");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST_F(FileTransferClientTest, SharedDiskInner) {
    if (!getenv("QV_FILETRANSFER_SHARED")) GTEST_SKIP() << "runs inside the shared disk test";
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=16m,mode=1777"), 0) << strerror(errno);
    const uint64_t size = 15u << 20;
    const std::string tmp = shared + "/.upload.tmp";
    int fd = -1;
    {
        // As the file manager makes it, as the customer.
        UserSwitchLock as("nobody", "");
        as.lock();
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        const char* call = "";
        ASSERT_EQ(FileTransferClient::prepareUpload(fd, size, call), 0) << call;
    }
    FtDataPeer::Options o;
    o.upload = pattern(4096);
    o.byteGap = 0.01;
    FtDataPeer peer(loop, o);
    init(peer.address());
    TransferClient::create<FileTransferClient>("QV.fm.upload", 70u, 71u, UniqueFd(fd), tmp, shared + "/big",
                                               size, customer());
    ASSERT_TRUE(runUntil([&] { return peer.accepted(); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    runUntil([&] { return std::chrono::steady_clock::now() >= until; });
    {
        // Another customer writes 8 MiB beside it.
        UserSwitchLock as(4002, 4002);
        as.lock();
        int other = open((shared + "/other").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0) << strerror(errno);
        const std::string chunk(1 << 20, 'o');
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(write(other, chunk.data(), chunk.size()), ssize_t(chunk.size()))
                << i << strerror(errno);
        close(other);
    }
    peer.stop();
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    umount2(shared.c_str(), MNT_DETACH);
}
