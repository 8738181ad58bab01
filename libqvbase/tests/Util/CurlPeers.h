/*
 * Lets a test talk to a real HTTPS peer. HttpsServer makes a certificate, hands its files to a
 * Python child and learns the port from the child's first output line, so the server is ready once
 * the constructor returns. The test then drives its transfers with runUntil() on the loop of a
 * BoundLoop.
 */
#pragma once

// Helpers for the tests of the curl layer: certificates made with the openssl
// command, Python peers started on port 0, and a bounded loop driver.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/cURLpp.h"
#include "support/TestSupport.h"

extern char** environ;

namespace curltest {

// A self-signed certificate for 127.0.0.1 (PEM and DER) with its key.
struct Cert {
    // These are file paths; pem() and der() read the contents.
    std::string certPem, keyPem, certDer;
    std::string pem() const { return qvtest::readFile(certPem); }
    std::string der() const { return qvtest::readFile(certDer); }
};

// The address is listed as an IP alternative name because the test URLs use 127.0.0.1. -nodes
// leaves the key unencrypted, so no passphrase is needed to load it. The DER file is converted
// from the PEM file, so both hold the same certificate.
inline Cert makeCert(const qvtest::TempDir& dir, const std::string& name) {
    Cert c{dir.file(name + ".pem"), dir.file(name + ".key"), dir.file(name + ".der")};
    auto r =
        qvtest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", c.keyPem, "-out", c.certPem});
    if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
    r = qvtest::run({"openssl", "x509", "-in", c.certPem, "-outform", "DER", "-out", c.certDer});
    if (r.exitCode != 0) throw std::runtime_error("openssl x509 failed: " + r.err);
    return c;
}

// A child program whose first stdout line reports its readiness.
class Peer {
public:
    // args[0] must be a path, since posix_spawn() does not search PATH. The constructor blocks
    // until the child writes a line or closes its output.
    Peer(const std::vector<std::string>& args, const std::string& errFile) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does
        // not inherit the flag.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held this end, fgets() would never see end of file from a child that
        // died early.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        _out = fdopen(fds[0], "r");
        char line[256];
        if (fgets(line, sizeof(line), _out) == nullptr) {
            // The destructor does not run when the constructor throws, so the child is reaped
            // here.
            stop();
            throw std::runtime_error(args[0] + " did not start: " + qvtest::readFile(errFile));
        }
        _firstLine = line;
    }
    ~Peer() { stop(); }
    const std::string& firstLine() const { return _firstLine; }
    // May be called repeatedly: the pid and stream are reset once released. Waits until the child
    // has ended.
    void stop() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            int status;
            waitpid(_pid, &status, 0);
            _pid = -1;
        }
        if (_out != nullptr) fclose(_out);
        _out = nullptr;
    }

private:
    pid_t _pid = -1;
    FILE* _out = nullptr;
    std::string _firstLine;
};

inline std::string scriptPath(const std::string& name) {
    return qvtest::sourceDir() + "/libqvbase/tests/Util/" + name;
}

// The HTTPS peer of https_test_server.py.
class HttpsServer {
public:
    explicit HttpsServer(const qvtest::TempDir& dir)
        : cert(makeCert(dir, "server")),
          _peer({"/usr/bin/python3", scriptPath("https_test_server.py"), cert.certPem, cert.keyPem},
                dir.file("https.err")) {
        // Skips five leading characters; stoi() stops at the line feed, so five characters
        // followed by "8443\n" give 8443.
        port = std::stoi(_peer.firstLine().substr(5));
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // Must stay declared before _peer, whose arguments use its paths.
    Cert cert;
    int port = 0;

private:
    Peer _peer;
};

// Runs the loop until done() or until `seconds` have passed; returns done().
inline bool runUntil(EventLoop& loop, const std::function<bool()>& done,
                     double seconds = qvtest::kReadyWait) {
    bool expired = false;
    // Also wakes a loop in which nothing else happens, so that the condition gets checked again.
    auto* timer = loop.watchTimerOneShot(seconds, [&expired](int) { expired = true; });
    while (!done() && !expired) loop.run();
    // The callback refers to a local variable, so the timer must not outlive this call.
    delete timer;
    return done();
}

// A loop bound to the shared multi handle for the length of a test.
struct BoundLoop {
    // The loop member already exists when this body runs, and still exists when the destructor's
    // body unbinds it.
    BoundLoop() { cURLpp::init(&loop, CURL_GLOBAL_ALL); }
    ~BoundLoop() { cURLpp::cleanup(); }
    EventLoop loop;
};

}  // namespace curltest
