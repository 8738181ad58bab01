// Agent CPU time of a compressed database dump beside gzip's: see README.md.

#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "client/transfer/DatabaseTransferClient.h"
#include "support/EventLoopTestSupport.h"
#include "support/MariaDbServer.h"
#include "support/TestSupport.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// User and system time together. RUSAGE_THREAD covers the calling thread alone, RUSAGE_CHILDREN
// only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// mysqldump is told only a host: the server gets 127.0.0.1:3306 in a private
// network namespace; the option files go to a private /run.
bool isolate() {
    // Must run before any thread or child is started, since those inherit the namespaces. The
    // mounts are made private before /run is covered, or the tmpfs could spread to the host; a new
    // network namespace starts with lo down.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        qvtest::run({"ip", "link", "set", "lo", "up"}).exitCode != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "cannot isolate (root needed): %s\n", strerror(errno));
        return false;
    }
    // The fresh tmpfs is empty, so the directory has to be made again.
    mkdir(DatabaseTransferClient::OPTION_FILE_DIR, 0700);
    return true;
}

// Accepts one connection and counts what arrives until the agent closes.
struct Reader {
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns. If bind or listen fails no thread is started, and the destructor only
    // closes fd.
    Reader(const std::string& path, EventLoop& loop) : loop(loop) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return;
        thread = std::thread([this] {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            static char buf[1 << 16];
            ssize_t n;
            while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0) bytes += size_t(n);
            if (c >= 0) close(c);
            // Set after the last byte is counted, so whoever sees ended also sees the full count.
            // The wakeup comes after it, so that the loop wakes to find it true.
            ended = true;
            this->loop.wakeup();
        });
    }
    ~Reader() {
        // The thread uses fd, bytes and loop, so it is joined before fd is closed; loop must
        // outlive the Reader.
        if (thread.joinable()) thread.join();
        close(fd);
    }
    EventLoop& loop;
    int fd = -1;
    std::thread thread;
    std::atomic<size_t> bytes{0};
    std::atomic<bool> ended{false};
};

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (rows <= 0 || !isolate()) return 2;
    // A write to a closed connection then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    qvtest::MariaDbServer server(3306);
    std::string err = server.start();
    if (!err.empty()) {
        std::fprintf(stderr, "mariadbd: %s\n", err.c_str());
        return 2;
    }
    // seq_1_to_N is a virtual table of MariaDB's Sequence engine. Each v has 128 + 64 + 20 * 32 =
    // 832 characters, hashes that compress badly and a repeat that compresses well; 20,000 rows
    // make about 16 MiB.
    auto setup = server.sql(
        "CREATE DATABASE d;\n"
        "CREATE USER 'u'@'127.0.0.1' IDENTIFIED BY 'pw';\n"
        "GRANT ALL ON d.* TO 'u'@'127.0.0.1';\n"
        "CREATE TABLE d.t (id INT PRIMARY KEY, v TEXT);\n"
        "INSERT INTO d.t SELECT seq, CONCAT(SHA2(seq, 512), SHA2(seq + 1, 256), REPEAT(MD5(seq), 20)) "
        "FROM d.seq_1_to_" +
        std::to_string(rows) + ";\n");
    if (setup.exitCode != 0) {
        std::fprintf(stderr, "setup: %s\n", setup.err.c_str());
        return 2;
    }

    qvtest::TempDir dir;
    EventLoop loop;
    Socket::init(loop);
    SocketClient::init(loop);
    TransferClient::init(&loop, nullptr, "socket:" + dir.file("data"));
    // Taken after the setup, to leave its cost out. The loop runs on this thread, so the Reader's
    // own thread is not counted as the agent's work.
    double agentBefore = cpuSeconds(RUSAGE_THREAD);
    double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    size_t compressed = 0;
    {
        // Has to be listening on the path given to TransferClient::init before the transfer is
        // created.
        Reader reader(dir.file("data"), loop);
        TransferClient::create<DatabaseTransferClient>("QV.db.dump", 1u, 2u, &loop, std::string("127.0.0.1"),
                                                       std::string("d"), std::string("u"), std::string("pw"),
                                                       true);
        if (!qvtest::runUntil(
                loop, [&] { return reader.ended.load(); }, 600)) {
            std::fprintf(stderr, "the dump did not end\n");
            return 1;
        }
        compressed = reader.bytes;
    }
    // Both figures are read before destroyAll, so the teardown is not counted.
    double agent = cpuSeconds(RUSAGE_THREAD) - agentBefore;
    double children = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    TransferClient::destroyAll();

    // gzip alone on the same dump, from a file.
    std::string sql = dir.file("dump.sql");
    // Written to a file first, so that gzip's time can be taken without mysqldump's. The options
    // run together: -uu is user u, -ppw is password pw.
    auto dump =
        qvtest::run({"mysqldump", "-h127.0.0.1", "-P3306", "-uu", "-ppw", "--result-file=" + sql, "d"});
    if (dump.exitCode != 0) {
        std::fprintf(stderr, "mysqldump: %s\n", dump.err.c_str());
        return 1;
    }
    struct stat st {};
    stat(sql.c_str(), &st);
    // The mysqldump above has already been waited for, so the difference holds gzip alone.
    double gzipBefore = cpuSeconds(RUSAGE_CHILDREN);
    qvtest::run({"gzip", "-kf", sql});
    double gzip = cpuSeconds(RUSAGE_CHILDREN) - gzipBefore;

    std::printf("dump: %.1f MiB, compressed on the connection: %.1f MiB\n", double(st.st_size) / (1 << 20),
                double(compressed) / (1 << 20));
    std::printf("agent loop thread CPU: %.3f s\n", agent);
    std::printf("mysqldump + gzip CPU: %.3f s\n", children);
    std::printf("gzip alone CPU: %.3f s\n", gzip);
    // gzip's time may round to zero on a tiny dump; the ratio is then printed as 0.
    std::printf("agent / gzip: %.3f\n", gzip > 0 ? agent / gzip : 0.0);
    // Both managers are static and outlive main, while loop is a local; they are released while it
    // still exists.
    Socket::_timeoutManager.release();
    SocketClient::_timeoutManager.release();
    return 0;
}
