// Runs the built qvclient: its one-shot requests, its refusals with their
// exit codes, and a start in the foreground found and stopped through the
// shared-memory segment.

#include "ClientTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the built program to its end and returns its exit code and output. args is a copy, so
// putting the program's path in front leaves the caller's list as it was.
qvtest::CommandResult runClient(std::vector<std::string> args) {
    args.insert(args.begin(), QVCLIENT_BIN);
    return qvtest::run(args);
}

// A configuration in dir whose server is a UNIX socket nobody listens on, so
// the agent starts and keeps retrying.
std::string writeClientConfig(const qvtest::TempDir& dir, const std::string& name, const std::string& extra) {
    // The extra lines come last because a later line replaces an earlier one for a setting with a
    // single value: "server = INSERT.SERVER.NAME.HERE" in extra overrides the socket above it. A
    // further qvcp_local line is instead one more listener and is checked as such.
    return dir.write(name, "host_id = host-1\nserver = socket:" + dir.file("panel.sock") +
                               "\npid_file = " + dir.file("qvclient.pid") +
                               "\nlog_file = " + dir.file("qvclient.log") + "\nbase_path = " + dir.path() +
                               "\nqvcp_local = socket:local.sock\nqvcp_private = socket:private/local.sock\n"
                               "user = daemon\ngroup = daemon\nlog_level = debug\n" +
                               extra);
}

// Certificate, key and CA set the worker's TLS context loads.
bool makeClientCertificates(const qvtest::TempDir& dir) {
    // The certificate is self-signed, so client.crt can serve as ssl_ca too. With -nodes the key
    // is stored unencrypted and loading it needs no passphrase. The subject's name is the host_id
    // of writeClientConfig().
    auto r = qvtest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-days", "2", "-subj", "/CN=host-1", "-keyout", dir.file("client.key"),
                          "-out", dir.file("client.crt")});
    return r.exitCode == 0;
}

}  // namespace

TEST(ClientMainProgram, OneShotRequestsAndRefusals) {
    QV_REQUIRE_PROGRAM("openssl");
    qvtest::TempDir dir;
    ASSERT_TRUE(makeClientCertificates(dir));
    const std::string good = writeClientConfig(dir, "good.conf", "");
    // What a start needs besides the basic settings, so that in the case that uses it only the
    // qvcp_local address is left to be refused. The relative names are looked up under base_path.
    const std::string startable = "library_path = " + std::string(QV_SOURCE_DIR) +
                                  "\nssl_cert = client.crt\nssl_key = client.key\nssl_ca = client.crt\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;  // in standard output or error
    };
    // The configuration files are written while this list is built, before the first run, hence a
    // name of its own for each. The expected codes are 64 for a bad command line or configuration,
    // 71 when no service is found and 0 for help and version; "-h" ends the parsing, so the "-x"
    // after it is not an error.
    const std::vector<Case> cases = {
        {{"-x"}, 64, "unknown option '-x'"},
        {{"-h", "-x"}, 0, "Usage: "},
        {{"-v"}, 0, "Quelvane Client version 3.3.0 (build 18139)"},
        {{"-k", "reload"}, 64, "RELOAD: Not implemented..."},
        {{"-k", "restart"}, 64, "unknown command 'restart'"},
        {{"-f", "-c", dir.file("missing.conf")},
         64,
         "Error while loading configuration from '" + dir.file("missing.conf")},
        {{"-f", "-c", writeClientConfig(dir, "key.conf", "verbosity = 3\n")},
         64,
         "Error while loading configuration"},
        {{"-f", "-c", writeClientConfig(dir, "level.conf", "log_level = verbose\n")},
         64,
         "Invalid log_level: verbose"},
        {{"-s", "-c", writeClientConfig(dir, "server.conf", "server = INSERT.SERVER.NAME.HERE\n")},
         64,
         "You need to set the Quelvane server name in"},
        {{"-f", "-c", writeClientConfig(dir, "host.conf", "host_id = YOUR HOST ID\n")},
         64,
         "You need to set your host id in"},
        {{"-s", "-c", good}, 71, "Service not running?"},
        {{"-k", "stop", "-c", good}, 71, "Service not running?"},
        {{"-f", "-c", writeClientConfig(dir, "tcp.conf", startable + "qvcp_local = 127.0.0.1:7000\n")},
         64,
         "qvcp_local = '127.0.0.1:7000': not \"socket:\" and a path"},
    };
    for (const auto& c : cases) {
        auto r = runClient(c.args);
        // Both streams are searched together, since help and version texts go to standard output
        // and errors need not.
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exitCode, c.code) << c.args[0] << ": " << all;
        EXPECT_NE(all.find(c.text), std::string::npos) << c.args[0] << ": " << all;
    }
    // A refused start leaves nothing behind.
    EXPECT_NE(qvtest::run({"test", "-e", dir.file("qvclient.pid")}).exitCode, 0);
}

TEST(ClientMainProgram, WorkerStartUpFailuresStopTheDaemon) {
    QV_REQUIRE_PROGRAM("openssl");
    qvtest::TempDir dir;
    ASSERT_TRUE(makeClientCertificates(dir));
    const std::string tls = "ssl_cert = client.crt\nssl_key = client.key\nssl_ca = client.crt\n";
    ASSERT_EQ(qvtest::run({"mkdir", dir.file("lua")}).exitCode, 0);
    // The first case sets library_path to this directory, so its worker runs this script as the
    // main script and fails with the error's text.
    dir.write("lua/quelvane.lua", "error('broken main script')\n");
    struct Case {
        std::string name;
        std::string extra;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        // Lua start-up: worker 193, daemon 65.
        {"lua.conf", "library_path = " + dir.path() + "\n" + tls, 65, "broken main script"},
        // A certificate that does not load is found before the start reports
        // success, so it is a configuration error, not a worker that fails.
        {"cert.conf", "library_path = " + std::string(QV_SOURCE_DIR) + "\nssl_cert = missing.crt\n", 64,
         "ssl_cert = '" + dir.file("missing.crt") + "'"},
    };
    for (const auto& c : cases) {
        // With -f the program does not detach, so the exit code seen here is the daemon's own,
        // after its worker has failed.
        auto r = runClient({"-f", "-c", writeClientConfig(dir, c.name, c.extra)});
        EXPECT_EQ(r.exitCode, c.code) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
        // Whether the start failed early or only in the worker, no pid file may remain.
        EXPECT_NE(qvtest::run({"test", "-e", dir.file("qvclient.pid")}).exitCode, 0) << c.name;
    }
}

TEST(ClientMainProgram, DetachedStartFoundAndStoppedThroughTheSegment) {
    if (!qvtest::haveProgram("openssl")) GTEST_SKIP() << "openssl missing";
    qvtest::TempDir dir;
    ASSERT_TRUE(makeClientCertificates(dir));
    const std::string conf =
        writeClientConfig(dir, "qvclient.conf",
                          "library_path = " + std::string(QV_SOURCE_DIR) +
                              "\nssl_cert = client.crt\nssl_key = client.key\nssl_ca = client.crt\n");
    // The launching process returns once the daemon has reported its pid.
    auto started = runClient({"-c", conf});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    auto logText = [&] { return qvtest::run({"cat", dir.file("qvclient.log")}).out; };
    // Polls the log until text appears, 600 times with 0.1 s between, so for about a minute at
    // least before it gives up and returns false. Each round reads the whole file anew.
    auto waitLog = [&](const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (logText().find(text) != std::string::npos) return true;
            usleep(100000);  // polling a file another process writes
        }
        return false;
    };
    // The launcher's return only means that the daemon has reported its pid. Waiting for this line
    // makes sure that the worker is up and trying to connect before the daemon is queried and
    // stopped.
    ASSERT_TRUE(waitLog("Connecting to socket:" + dir.file("panel.sock"))) << logText();

    auto status = runClient({"-s", "-c", conf});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    // rfind() from position 0 finds the text only at the very start. This has to be an ASSERT,
    // because substr() below throws on output shorter than the prefix.
    ASSERT_EQ(status.out.rfind("Process ID: ", 0), 0u) << status.out;
    // The prefix is 12 characters long and the output ends in a newline, 13 characters that are
    // not the pid: "Process ID: 4321\n" has 17, and substr(12, 4) gives "4321".
    const std::string pid = status.out.substr(12, status.out.size() - 13);
    EXPECT_EQ(qvtest::run({"cat", dir.file("qvclient.pid")}).out, pid + "\n");

    auto stop = runClient({"-k", "stop", "-c", conf});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, "Stopping process with PID " + pid + "... ok.\n");
    // Read once and without waitLog(): the stop request returns only when the daemon has finished,
    // so its last lines must be in the file by now.
    const std::string log = logText();
    EXPECT_NE(log.find("Got INT signal, shutting down gracefully"), std::string::npos) << log;
    EXPECT_NE(log.find("Quelvane Client 3.3.0 (build 18139) stopping..."), std::string::npos) << log;
    // The pid file, the segment and the listener's socket file are gone.
    EXPECT_NE(qvtest::run({"test", "-e", dir.file("qvclient.pid")}).exitCode, 0);
    EXPECT_NE(qvtest::run({"test", "-e", dir.file("local.sock")}).exitCode, 0);
    EXPECT_EQ(runClient({"-s", "-c", conf}).exitCode, 71);
}
