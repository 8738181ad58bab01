/*
 * Checks how LocalPeer names the account behind a loopback TCP connection, given the text
 * addresses and ports of both ends. Loopback holds the listening end, connectTo() makes the client
 * end, and the accepted peer address feeds uidOf() or lookup(). The client connects before
 * anything is accepted, so one thread can play both ends. Cases that need another account or a
 * restricted process run in a forked child, which reports back through pipes and its exit status.
 */
#include "Socket/LocalPeer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace {

// A listener on 127.0.0.1 and the addresses of one accepted connection.
struct Loopback {
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname() reads it
    // back for the clients and the lookups.
    Loopback() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 8), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Loopback() {
        if (accepted >= 0) close(accepted);
        close(listener);
    }
    // Accepts one connection and asks for the uid behind it.
    std::optional<uid_t> uidOfNext() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // The peer's end goes first, the listener's second. Ports are passed as decimal text in
        // host order, hence ntohs() before to_string().
        return LocalPeer::uidOf(text, std::to_string(ntohs(peer.sin_port)), "127.0.0.1",
                                std::to_string(port));
    }
    int listener = -1;
    int accepted = -1;
    uint16_t port = 0;
};

// Returns a blocking descriptor that the caller must close, or -1 if the connect failed. The
// kernel completes the handshake into the listen queue, so this returns before accept4() is
// called.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

TEST(LocalPeerTest, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"})
        EXPECT_TRUE(LocalPeer::isLoopback(a)) << a;
    for (const char* a : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "", "localhost"})
        EXPECT_FALSE(LocalPeer::isLoopback(a)) << a;
    // Each call spoils one thing: a peer outside loopback, a port that is no number, then two ends
    // of different address families. None may yield a uid.
    EXPECT_EQ(LocalPeer::uidOf("10.0.0.1", "1", "127.0.0.1", "2"), std::nullopt);
    EXPECT_EQ(LocalPeer::uidOf("127.0.0.1", "x", "127.0.0.1", "2"), std::nullopt);
    EXPECT_EQ(LocalPeer::uidOf("127.0.0.1", "1", "::1", "2"), std::nullopt);
}

TEST(LocalPeerTest, NamesTheAccountOwningThePeersSocket) {
    Loopback l;
    const int mine = connectTo(l.port);
    ASSERT_GE(mine, 0);
    EXPECT_EQ(l.uidOfNext(), geteuid());
    close(mine);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    // A child that connects as nobody and waits for the test to finish.
    int ready[2], done[2];
    // The child reports over `ready` that it is connected, then blocks on `done`, so its socket is
    // still open and owned while the parent looks it up.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        char b = 0;
        // The group has to change first: once the uid is no longer root's, setgid() would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = connectTo(l.port);
        if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(3);
        if (read(done[0], &b, 1) < 0) _exit(4);
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    EXPECT_EQ(l.uidOfNext(), uid_t(65534));
    ASSERT_EQ(write(done[1], "d", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // The raw wait status is 0 only for a normal exit with code 0; codes 2 to 4 tell which step of
    // the child failed.
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    // A connection the kernel does not know.
    EXPECT_EQ(LocalPeer::uidOf("127.0.0.1", "1", "127.0.0.1", std::to_string(l.port)), std::nullopt);
}

// A peer that closed its socket before the lookup: the kernel's table still
// holds the connection, owned by no process, and names root for it. It must
// not be taken for root; one that reset is gone from the table.
TEST(LocalPeerTest, ClosedPeerIsNoAccountAndAResetOneIsUnknown) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        Loopback l;
        const int fd = connectTo(l.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        if (reset) {
            // Lingering switched on with a time of 0 makes close() send a reset and drop the
            // connection at once, instead of the ordinary orderly shutdown.
            const linger hard{1, 0};
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        close(fd);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The connection was already queued, so it can still be accepted after the client has
        // gone. Storing it in `l.accepted` leaves the closing to the destructor.
        l.accepted = accept4(l.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        ASSERT_GE(l.accepted, 0);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const LocalPeer::Lookup r = LocalPeer::lookup(text, std::to_string(ntohs(peer.sin_port)), "127.0.0.1",
                                                      std::to_string(l.port));
        EXPECT_EQ(r.status, reset ? LocalPeer::Lookup::NOT_LOCAL : LocalPeer::Lookup::CLOSED) << r.error;
    }
    // An IPv4-mapped address is looked up as the IPv4 socket it is.
    Loopback l;
    const int fd = connectTo(l.port);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    l.accepted = accept4(l.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // Both sockets are plain AF_INET; only the text carries the mapped prefix.
    EXPECT_EQ(LocalPeer::uidOf("::ffff:127.0.0.1", std::to_string(ntohs(peer.sin_port)), "::ffff:127.0.0.1",
                               std::to_string(l.port)),
              geteuid());
    close(fd);
}

// A sandbox that refuses netlink sockets (a unit's RestrictAddressFamilies
// without AF_NETLINK) made every loopback peer one unknown account: the probe
// and every lookup must say that they failed, not that the peer is remote.
TEST(LocalPeerTest, RefusedNetlinkIsAFailureNotARemotePeer) {
    // Taken before any filter is in place: a working probe returns an empty string and an unknown
    // connection is NOT_LOCAL, so the child's different answers come from the filter.
    EXPECT_EQ(LocalPeer::probe(), "");
    EXPECT_EQ(LocalPeer::lookup("127.0.0.1", "1", "127.0.0.1", "2").status, LocalPeer::Lookup::NOT_LOCAL);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    // A seccomp filter cannot be removed again, so only a child process installs it.
    const pid_t child = fork();
    if (child == 0) {
        // Jump counts are relative to the next instruction. A call other than socket() skips 3 and
        // lands on ALLOW; socket() goes on to load its first argument, where AF_NETLINK falls
        // through to the EAFNOSUPPORT return and another family skips 1 to ALLOW.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{sizeof filter / sizeof filter[0], filter};
        // Without no_new_privs an unprivileged process may not install a filter. Exit code 77
        // makes the parent skip the test.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(77);
        const LocalPeer::Lookup r = LocalPeer::lookup("127.0.0.1", "1", "127.0.0.1", "2");
        const std::string text =
            (r.status == LocalPeer::Lookup::FAILED ? "failed|" : "other|") + LocalPeer::probe();
        _exit(write(result[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
    }
    // With the parent's write end closed, read() returns 0 instead of blocking when the child
    // exits without writing, as it does with code 77.
    close(result[1]);
    char buf[256];
    const ssize_t n = read(result[0], buf, sizeof buf);
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filters here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A failed read gives -1, which would become a huge length as size_t; it is raised to 0 and
    // the comparison fails normally.
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))),
              "failed|netlink socket: Address family not supported by protocol");
}

}  // namespace
