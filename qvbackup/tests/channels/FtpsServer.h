#pragma once

// A private vsftpd for one test: explicit TLS (required unless switched off)
// with a fresh self-signed certificate, a throw-away system user whose home
// is the server's root, and a free loopback port. The server and its session
// processes are found as its descendants, so that a test can kill the
// sessions and leave the listener. Needs root (useradd, chroot).

#include "Util/EventLoop.h"
#include "Util/Json.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace backuptest {

// The first line a server sends on a new connection, or "" within the limit.
inline std::string greeting(int port, int limitMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    }
    close(fd);
    return line;
}

class FtpsServer {
public:
    struct Options {
        int maxPerIp = 0;  // 0: no limit
        bool ssl = true;
    };

    explicit FtpsServer(Options options) : options(options) {}
    FtpsServer() : FtpsServer(Options{}) {}
    ~FtpsServer() {
        stop();
        if (user.empty()) return;
        // The killed sessions end as orphans. The account goes once none is
        // left (up to 10 s), so that its uid, handed out again, names no
        // process of the next test's user.
        for (int i = 0; i < 500 && qvtest::run({"pgrep", "-U", user}).exitCode == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qvtest::runAccountCommand({"userdel", user});
    }
    FtpsServer(const FtpsServer&) = delete;
    FtpsServer& operator=(const FtpsServer&) = delete;

    static bool available() { return geteuid() == 0 && access("/usr/sbin/vsftpd", X_OK) == 0; }

    // Empty on success, else what went wrong.
    std::string start() {
        std::random_device rd;
        user = "qvftp" + std::to_string(rd() % 100000000);
        password = "pw" + std::to_string(rd()) + std::to_string(rd());
        chmod(dir.path().c_str(), 0755);
        mkdir(dir.file("empty").c_str(), 0755);
        mkdir(home().c_str(), 0755);
        qvtest::CommandResult r =
            qvtest::runAccountCommand({"useradd", "-M", "-d", home(), "-s", "/bin/bash", user});
        if (r.exitCode != 0) {
            user.clear();
            return "useradd: " + r.err;
        }
        r = qvtest::runAccountCommand({"chpasswd"}, user + ":" + password + "\n");
        if (r.exitCode != 0) return "chpasswd: " + r.err;
        r = qvtest::run({"chown", user, home()});
        if (r.exitCode != 0) return "chown: " + r.err;
        r = qvtest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                         dir.file("key.pem"), "-out", dir.file("cert.pem")});
        if (r.exitCode != 0) return "openssl: " + r.err;
        std::string failure;
        // The free port can be taken between the probe and the bind.
        for (int attempt = 0; attempt < 5; ++attempt) {
            failure = launch();
            if (failure.empty()) return "";
        }
        return failure;
    }

    // Kills the server and every session; nothing when it does not run.
    void stop() {
        if (pid <= 0) return;
        killSessions();
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EventLoop::releaseIgnorePid(pid);
        pid = -1;
    }

    // The pids of the session processes: the listener's descendants (each
    // session runs in a session of its own).
    std::vector<pid_t> sessions() const {
        std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return {};
        while (dirent* e = readdir(proc)) {
            pid_t p = atoi(e->d_name);
            if (p <= 0) continue;
            // A process that ends between open and read fails the read with
            // ESRCH; readFile gives an empty text then instead of throwing.
            std::string stat = qvtest::readFile("/proc/" + std::string(e->d_name) + "/stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
                all.emplace_back(p, ppid);
        }
        closedir(proc);
        std::vector<pid_t> found;
        std::vector<pid_t> parents{pid};
        while (!parents.empty() && pid > 0) {
            pid_t parent = parents.back();
            parents.pop_back();
            for (auto [p, pp] : all)
                if (pp == parent) {
                    found.push_back(p);
                    parents.push_back(p);
                }
        }
        return found;
    }
    // Kills every session; the listener goes on accepting.
    void killSessions() const {
        for (pid_t p : sessions()) kill(p, SIGKILL);
    }

    std::string home() const { return dir.file("home"); }
    std::string log() const { return qvtest::readFile(dir.file("vsftpd.log")); }
    json config(bool insecure = true) const {
        return {{"host", "127.0.0.1"},
                {"port", port},
                {"insecure", insecure},
                {"auth", {{"user", user}, {"password", password}}}};
    }

    int port = 0;
    std::string user;
    std::string password;

private:
    std::string launch() {
        port = qvtest::freeLoopbackPort();
        int pasv = qvtest::freeLoopbackPort();
        std::ofstream(dir.file("vsftpd.conf"))
            << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
            << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
               "chroot_local_user=YES\nallow_writeable_chroot=YES\nsecure_chroot_dir="
            << dir.file("empty") << "\npam_service_name=vsftpd\nssl_enable=" << (options.ssl ? "YES" : "NO")
            << "\nrsa_cert_file=" << dir.file("cert.pem") << "\nrsa_private_key_file="
            << dir.file("key.pem")
            // TLS 1.2 with ciphers of this century (the default is 3DES).
            << "\nssl_ciphers=HIGH"
            << "\nforce_local_logins_ssl=" << (options.ssl ? "YES" : "NO")
            << "\nforce_local_data_ssl=" << (options.ssl ? "YES" : "NO")
            << "\nrequire_ssl_reuse=NO\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << pasv
            << "\npasv_max_port=" << pasv + 10 << "\nmax_per_ip=" << options.maxPerIp
            << "\nxferlog_enable=YES\nvsftpd_log_file=" << dir.file("vsftpd.log")
            << "\nlog_ftp_protocol=YES\nseccomp_sandbox=NO\n";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, dir.file("stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string conf = dir.file("vsftpd.conf");
        char* argv[] = {const_cast<char*>("/usr/sbin/vsftpd"), conf.data(), nullptr};
        {
            // The event loop must not reap it behind waitpid's back.
            auto hold = EventLoop::lockReaping();
            if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
            if (pid > 0) EventLoop::registerIgnorePid(pid);
        }
        posix_spawn_file_actions_destroy(&fa);
        if (pid <= 0) return "vsftpd could not be started";
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(qvtest::kReadyWait));
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid, nullptr, WNOHANG) == pid || EventLoop::getIgnoredStatus(pid).first) {
                EventLoop::releaseIgnorePid(pid);
                pid = -1;
                return "vsftpd ended: " + qvtest::readFile(dir.file("stdout.log"));
            }
            if (greeting(port, 2000).rfind("220", 0) == 0) {
                // The probe's own session may still hold a slot of a
                // one-connection server for a moment.
                while (!sessions().empty() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return "vsftpd did not answer";
    }

    Options options;
    qvtest::TempDir dir;
    pid_t pid = -1;
};

}  // namespace backuptest
