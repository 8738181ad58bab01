#include "Socket/ListenSocket.h"

#include "Socket/Socket.h"
#include "SocketTestSupport.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using sockettest::LoopTest;

namespace {

class ListenSocketTest : public LoopTest {
protected:
    static std::string error(const std::function<void()>& f) { return qvtest::errorText(f); }
    // A socket file left behind by a process that is gone.
    void staleSocket(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
        ::close(fd);
    }
    bool connects(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, path.data(), path.size());
        socklen_t len =
            path[0] == '\0' ? socklen_t(offsetof(sockaddr_un, sun_path) + path.size()) : sizeof sun;
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sun), len) == 0;
        ::close(fd);
        return ok;
    }
    qvtest::TempDir dir;
};

TEST_F(ListenSocketTest, UnixSocketGetsItsModeDespiteTheUmask) {
    mode_t old = umask(077);
    std::string path = dir.file("mode.sock");
    {
        ListenSocket l(path, 0666, "", "");
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(l.getAddresses(), std::vector<std::string>{path});
    }
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);  // the destructor keeps the file
}

TEST_F(ListenSocketTest, StaleSocketIsReplacedOtherFilesAreRefused) {
    std::string path = dir.file("stale.sock");
    staleSocket(path);
    {
        ListenSocket l(path, 0, "", "");
        EXPECT_TRUE(log.has("removing existing socket file at " + path));
        l.listen(
            loop, [](Socket&&) {}, nullptr);
        EXPECT_TRUE(connects(path));
        l.remove();
        l.remove();  // once only
        EXPECT_FALSE(log.has("Error while deleting socket file"));
    }
    std::string file = dir.write("plain.sock", "data");
    EXPECT_EQ(error([&] { ListenSocket l(file, 0, "", ""); }), "A non-socket file already exists at " + file);
    EXPECT_EQ(qvtest::readFile(file), "data");

    if (geteuid() == 0) {
        std::string foreign = dir.file("foreign.sock");
        staleSocket(foreign);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(error([&] { ListenSocket l(foreign, 0, "", ""); }),
                  "Existing socket file belongs to another user: " + foreign);
        ASSERT_EQ(chown(foreign.c_str(), 0, 65534), 0);
        EXPECT_EQ(error([&] { ListenSocket l(foreign, 0, "", ""); }),
                  "Existing socket file belongs to another group: " + foreign);
        struct stat st;
        EXPECT_EQ(stat(foreign.c_str(), &st), 0);
    }
    EXPECT_EQ(error([&] { ListenSocket l(dir.file("u.sock"), 0, "no-such-user-qv", ""); }), "user not found");
}

TEST_F(ListenSocketTest, PathLengthLimit) {
    std::string base = dir.path() + "/";
    std::string ok = base + std::string(107 - base.size(), 'a');
    std::string tooLong = base + std::string(108 - base.size(), 'b');
    ASSERT_EQ(ok.size(), 107u);
    { ListenSocket l(ok, 0, "", ""); }
    EXPECT_EQ(error([&] { ListenSocket l(tooLong, 0, "", ""); }), "Path for AF_UNIX socket too long");
}

// With a backlog of 128 and a wmem_max of 4 MiB one user pinned over 1 GB of
// kernel memory in the queue of the public socket.
TEST(ListenSocketBacklog, UnixQueueStaysWithinItsMemory) {
    const struct {
        size_t wmemMax;
        int backlog;
    } cases[] = {
        {0, ListenSocket::BACKLOG},       // unknown: the default
        {212992, ListenSocket::BACKLOG},  // Debian's default
        {size_t(4) << 20, 60},            // 61 connections of 8 MiB: 511.7 MB
        {size_t(64) << 20, 2},           {size_t(256) << 20, 1}, {size_t(1) << 40, 1},
    };
    for (const auto& c : cases) {
        const int backlog = ListenSocket::unixBacklog(c.wmemMax);
        EXPECT_EQ(backlog, c.backlog) << c.wmemMax;
        if (c.wmemMax && backlog > 1) {
            EXPECT_LT(size_t(backlog + 1) * 2 * c.wmemMax, ListenSocket::UNIX_QUEUE_MEMORY) << c.wmemMax;
        }
    }
}

// The queue the kernel keeps is the one chosen for this host: clients past
// it are turned away at once while nothing is accepted.
TEST_F(ListenSocketTest, UnixListenerQueuesOnlyItsBacklog) {
    const std::string path = dir.path() + "/q.sock";
    ListenSocket l(path, 0600, "", "");
    l.setBacklog(ListenSocket::unixBacklog(ListenSocket::hostWmemMax()));
    l.listen(
        loop, [](Socket&&) {}, nullptr);
    // Never accepted: the loop does not run.
    std::vector<int> clients;
    int queued = 0;
    for (int i = 0; i < ListenSocket::BACKLOG + 8; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        ++queued;
    }
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(queued, ListenSocket::unixBacklog(ListenSocket::hostWmemMax()) + 1);
    l.close();
}

TEST_F(ListenSocketTest, AbstractNamesHaveNoFile) {
    std::string name = std::string(1, '\0') + "qvab";
    ListenSocket l(name, 0, "", "");
    l.listen(
        loop, [](Socket&&) {}, nullptr);
    sockaddr_un sun{};
    socklen_t len = sizeof sun;
    getsockname(l.getDescriptors()[0], reinterpret_cast<sockaddr*>(&sun), &len);
    EXPECT_EQ(len, 7u);
    EXPECT_TRUE(connects(name));
    l.remove();
    EXPECT_FALSE(log.has("Error while deleting socket file"));
    l.close();
    std::string other = std::string(1, '\0') + "qvab2";
    EXPECT_EQ(
        error([&] { ListenSocket m(other, 0600, "", ""); }).rfind("Failed to change mode of socket (", 0),
        0u);
}

TEST_F(ListenSocketTest, AcceptsOneConnectionPerEventAndHandsOverSockets) {
    ListenSocket l("127.0.0.1", "0");
    ASSERT_EQ(l.getAddresses(), std::vector<std::string>{"127.0.0.1:0"});
    std::vector<std::unique_ptr<Socket>> accepted;
    l.listen(
        loop, [&](Socket&& s) { accepted.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
    int port = sockettest::boundPort(l.getDescriptors()[0]);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int c1 = socket(AF_INET, SOCK_STREAM, 0), c2 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The listener defers accepting until data arrives.
    ASSERT_EQ(::write(c1, "x", 1), 1);
    ASSERT_EQ(::write(c2, "y", 1), 1);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 2; }));
    EXPECT_EQ(accepted[0]->getServerPort(), std::to_string(port));
    EXPECT_EQ(accepted[1]->getPeerAddr(), "127.0.0.1");
    ::close(c1);
    ::close(c2);
}

TEST_F(ListenSocketTest, ResolverErrorsNameTheHost) {
    EXPECT_EQ(error([] { ListenSocket l("127.0.0.1", "http"); }).rfind("getaddrinfo(127.0.0.1) failed: ", 0),
              0u);
}

// Out of descriptors, the level-triggered listener used to retry accept() and
// log for every loop iteration (hundreds of thousands of lines a second);
// then it paused, and clients hung in the backlog until descriptors came back.
TEST_F(ListenSocketTest, OutOfDescriptorsClosesPendingConnectionsAtOnce) {
    std::string path = dir.file("emfile.sock");
    int rc = sockettest::runInChild(loop, [&]() -> int {
        ListenSocket l(path, 0, "", "");
        l.setAcceptPause(0.05);
        std::vector<std::unique_ptr<Socket>> accepted;
        l.listen(
            loop, [&](Socket&& s) { accepted.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
        runOnce();  // libev re-creates its wake-up descriptor after the fork
        int clients[3];
        for (int& c : clients) c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, path.data(), path.size());
        // The sanitizer's check of a call's dynamic type opens a pipe when
        // its cache misses: make the log's and the accept path's first checks
        // while descriptors are still there.
        QV_LOG(Log::INFO, Log::Category::Default, "filling the descriptor table");
        log.has("");
        log.matching("");
        {
            int warm = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(warm, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return 11;
            if (!runUntil([&] { return accepted.size() == 1; }, qvtest::kReadyWait)) return 12;
            accepted.clear();
            ::close(warm);
        }
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        rlimit low = limit;
        low.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 3;
        std::vector<int> filler;
        for (int fd; (fd = dup(clients[0])) != -1;) filler.push_back(fd);
        if (errno != EMFILE) return 4;
        auto closedByPeer = [](int fd) {
            char b;
            return ::read(fd, &b, 1) == 0;
        };
        for (int i = 0; i < 2; ++i) {
            if (connect(clients[i], reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return 2;
            if (!runUntil([&] { return closedByPeer(clients[i]); }, qvtest::kReadyWait)) return 5;
        }
        // One line for the whole shortage, and no spinning on it.
        int iterations = 0;
        runUntil([&] { return ++iterations < 0; }, 0.3);
        if (log.matching("accept() failed (24)").size() != 1) return 6;
        if (iterations > 100) return 7;
        if (!accepted.empty()) return 8;

        for (int fd : filler) ::close(fd);
        if (connect(clients[2], reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return 9;
        if (!runUntil([&] { return accepted.size() == 1; }, qvtest::kReadyWait)) return 10;
        for (int c : clients) ::close(c);
        l.close();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The queue once took what the system allowed (4,096 connections), each able
// to hold a socket buffer of kernel memory that one local user could fill,
// and one turn emptied it whole, holding the loop for about a second. The
// queue is short again and a turn takes a bounded batch.
TEST_F(ListenSocketTest, ConnectFloodFindsAShortQueueAndEachTurnTakesABoundedBatch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to flood as another account";
    // Abstract: the flooding account needs no way to the test's directory.
    const std::string path = std::string(1, '\0') + "qvflood-" + std::to_string(getpid());
    ListenSocket l(path, 0, "", "");
    size_t taken = 0;
    l.listen(
        loop, [&](Socket&& s) { taken += s.getPeerUid() == 65534; }, nullptr);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(255);
        int queued = 0;
        for (int i = 0; i < 1000; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd == -1) _exit(255);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sun), len) == 0) ++queued;
            ::close(fd);
        }
        _exit(std::min(queued, 254));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const size_t queued = size_t(WEXITSTATUS(status));
    ASSERT_NE(queued, 255u) << "the flood could not start";
    EXPECT_LE(queued, size_t(ListenSocket::BACKLOG) + 1) << "the queue held more than its backlog";
    ASSERT_GT(queued, ListenSocket::ACCEPTS_PER_TURN);

    runOnce();
    EXPECT_EQ(taken, ListenSocket::ACCEPTS_PER_TURN);
    EXPECT_TRUE(runUntil([&] { return taken == queued; }, 60));
}

// Root creates the socket in a directory its peers' account can write to
// (postfix's private directory): a link put at the path between bind() and
// setting mode and owner used to hand the link's target to that account.
TEST_F(ListenSocketTest, LinkPutAtThePathAfterBindIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
    const std::string target = dir.write("root-only", "secret");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string path = dir.file("swap.sock");
    ListenSocket::setAfterBindHook([&](const std::string& p) {
        ASSERT_EQ(::unlink(p.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    });
    try {
        ListenSocket l(path, 0666, "nobody", "");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ListenSocket::setAfterBindHook(nullptr);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The link itself may change hands; it gives nothing.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link found at the path before is refused, not followed.
    EXPECT_EQ(error([&] { ListenSocket l(path, 0666, "nobody", ""); }),
              "A non-socket file already exists at " + path);
}

TEST_F(ListenSocketTest, DirectoryOthersCanChangeIsWarnedAbout) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the directory";
    struct Case {
        mode_t mode;
        uid_t owner;
        bool warned;
    } cases[] = {
        {0755, 0, false},      // root's
        {0700, 65534, false},  // the socket owner's own
        {0700, 1, true},       // another account's
        {0777, 0, true},       // anyone's
        {01777, 0, false},     // anyone's, but sticky: our name stays ours
    };
    for (const Case& c : cases) {
        const std::string sub = dir.file("d" + std::to_string(c.mode) + "-" + std::to_string(c.owner));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        ASSERT_EQ(chown(sub.c_str(), c.owner, 0), 0);
        { ListenSocket l(sub + "/s.sock", 0660, "nobody", ""); }
        EXPECT_EQ(log.has("Socket directory " + sub +
                          " can be changed by an account other than root and the "
                          "socket's owner"),
                  c.warned)
            << sub;
    }
}

// The loop deletes every watcher when it goes; the listener held them in
// unique_ptrs and deleted them a second time in its own destructor.
TEST(ListenSocketLoopTest, ListenerOutlivingItsLoopDeletedItsWatchersTwice) {
    auto listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
    {
        EventLoop loop;
        listener->listen(
            loop, [](Socket&&) {}, nullptr);
        ASSERT_FALSE(listener->getDescriptors().empty());
    }
    listener->close();
    EXPECT_TRUE(listener->getDescriptors().empty());
    listener.reset();
}

}  // namespace
