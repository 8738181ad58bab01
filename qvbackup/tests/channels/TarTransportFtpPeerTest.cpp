// The FTP tar transport against a private vsftpd (explicit TLS), with the
// tests playing tar on the descriptors the transport hands out.
#include "FtpTestSupport.h"
#include "FtpsServer.h"
#include "JobRecords.h"
#include "Util/EventLoop.h"
#include "Util/cURLpp.h"
#include "Worker.h"
#include "channels/CurlFtp.h"
#include "channels/TarTransportFtp.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using backuptest::FtpsServer;
using backuptest::PipeReader;
using backuptest::PipeWriter;
using backuptest::TransportReports;
using Channels::TarTransports::Ftp;
using Channels::TarTransports::TarTransport;

class TarTransportFtpPeer : public testing::Test {
protected:
    void SetUp() override {
        if (!FtpsServer::available()) {
            if (qvtest::inCi()) FAIL() << "vsftpd is not installed or not root";
            GTEST_SKIP() << "vsftpd is not installed or not root (scripts/install-deps)";
        }
        workerLoop = std::make_unique<EventLoop>();
        cURLpp::init(workerLoop.get(), CURL_GLOBAL_ALL);
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.got) std::cerr << line.substr(0, 300) << "\n";
        transport.reset();
        // A transport destroyed mid-upload leaves its entry behind.
        jobRecords = JobRecords();
        server.reset();
        if (workerLoop) {
            cURLpp::cleanup();
            workerLoop.reset();
        }
    }
    void startServer(FtpsServer::Options options = {}) {
        server = std::make_unique<FtpsServer>(options);
        std::string failure = server->start();
        ASSERT_EQ(failure, "");
    }
    std::unique_ptr<Ftp> make(TarTransport::directions direction, const json& config,
                              const std::string& archive = "daily.tar.gz",
                              const std::string& path = "backups/h1") {
        return std::make_unique<Ftp>(config, path, archive, archive.empty() ? "" : archive + ".filelist", 7,
                                     "backup.backup", direction, reports.onError());
    }
    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(*workerLoop, pred, limit);
    }
    // Lets late reports arrive, so that counting them means something.
    void settle() {
        qvtest::runUntil(
            *workerLoop, [] { return false; }, 0.3);
    }
    std::string remote(const std::string& rel) { return qvtest::readFile(server->home() + "/" + rel); }
    bool remoteExists(const std::string& rel) { return std::filesystem::exists(server->home() + "/" + rel); }

    // A backup with tar played by two pipe writers; the reports it got.
    void backup(const std::string& archiveData, const std::string& listData, const std::string& archive,
                const std::string& path) {
        transport = make(TarTransport::backup, server->config(), archive, path);
        transport->start(reports.onStarted(), reports.onFinished());
        ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; })) << "no start";
        ASSERT_EQ(reports.started, 1) << reports.errorText;
        PipeWriter a(transport->getArchiveFd(), archiveData);
        PipeWriter f(transport->getFilelistFd(), listData);
        ASSERT_TRUE(runUntil([&] { return a.done() && f.done(); }));
        transport->stop();
        ASSERT_TRUE(runUntil([&] { return reports.finished + reports.errors > 0; })) << "no end";
        settle();
        EXPECT_EQ(reports.started, 1);
        EXPECT_EQ(reports.finished, 1);
        EXPECT_EQ(reports.errors, 0) << reports.errorText;
        EXPECT_EQ(reports.ok, true);
    }

    std::unique_ptr<FtpsServer> server;
    std::unique_ptr<Ftp> transport;
    TransportReports reports;
    qvtest::LogCapture log;
};

// Names with a space, "%" and "#", under an absolute path: the upload, the
// download and the DELE commands all reach the same file.
TEST_F(TarTransportFtpPeer, BackupRestoreDeleteNameTheSameFiles) {
    startServer();
    const std::string archive = "daily 50%#1.tar.gz";
    const std::string path = "/backups/h 1";
    const std::string data = backuptest::randomBytes(3 << 20, 1);
    const std::string list = "./a\n./sub/\n./sub/b\n";
    backup(data, list, archive, path);
    EXPECT_EQ(remote("backups/h 1/" + archive), data);
    EXPECT_EQ(remote("backups/h 1/" + archive + ".filelist"), list);
    EXPECT_EQ(transport->getArchiveSize(), data.size());

    reports = {};
    transport = make(TarTransport::restore, server->config(), archive, path);
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    EXPECT_EQ(transport->getFilelistFd(), -1);
    PipeReader reader(transport->getArchiveFd());
    // The write end is closed when the download ends: the reader sees the end.
    ASSERT_TRUE(runUntil([&] { return reader.eof && reports.finished + reports.errors > 0; }))
        << reader.data.size();
    settle();
    EXPECT_EQ(reader.data == data, true) << reader.data.size();
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.errors, 0) << reports.errorText;
    EXPECT_EQ(transport->getArchiveSize(), 0u);

    reports = {};
    transport = make(TarTransport::restore, server->config(), archive, path);
    transport->startDelete(reports.onStarted());
    ASSERT_TRUE(runUntil([&] { return reports.started > 0; }));
    settle();
    EXPECT_EQ(reports.started, 1);
    EXPECT_EQ(reports.ok, true) << transport->getError();
    EXPECT_FALSE(reports.permanent.has_value());
    EXPECT_FALSE(remoteExists("backups/h 1/" + archive));
    EXPECT_FALSE(remoteExists("backups/h 1/" + archive + ".filelist"));

    // Gone now: the server refuses the DELE, which is permanent.
    reports = {};
    transport = make(TarTransport::restore, server->config(), archive, path);
    transport->startDelete(reports.onStarted());
    ASSERT_TRUE(runUntil([&] { return reports.started > 0; }));
    settle();
    EXPECT_EQ(reports.started, 1);
    EXPECT_EQ(reports.ok, false);
    EXPECT_EQ(reports.permanent, true);
    EXPECT_EQ(transport->getError().rfind("ftp connection failed: ", 0), 0u) << transport->getError();
    EXPECT_NE(transport->getError().find(" (21) (permanent error)"), std::string::npos)
        << transport->getError();
    for (const std::string& line : log.got) EXPECT_EQ(line.find(server->password), std::string::npos) << line;
}

TEST_F(TarTransportFtpPeer, DeleteOnUnreachableServerIsTemporary) {
    json config = {{"host", "127.0.0.1"},
                   {"port", qvtest::freeLoopbackPort()},
                   {"insecure", true},
                   {"auth", {{"user", "u"}, {"password", "p"}}}};
    transport = make(TarTransport::restore, config);
    transport->startDelete(reports.onStarted());
    ASSERT_TRUE(runUntil([&] { return reports.started > 0; }));
    settle();
    EXPECT_EQ(reports.started, 1);
    EXPECT_EQ(reports.ok, false);
    EXPECT_EQ(reports.permanent, false);
    EXPECT_NE(transport->getError().find("(temporary error)"), std::string::npos) << transport->getError();
}

// Without TLS, or with a certificate nobody vouches for, nothing is sent.
TEST_F(TarTransportFtpPeer, RefusesServersWithoutTrustedTls) {
    struct Case {
        bool serverTls;
        bool insecure;
    };
    for (Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.serverTls ? "self-signed certificate checked" : "server without TLS");
        startServer({0, c.serverTls});
        reports = {};
        transport = make(TarTransport::backup, server->config(c.insecure));
        transport->start(reports.onStarted(), reports.onFinished());
        ASSERT_TRUE(runUntil([&] { return reports.errors > 0; }));
        settle();
        EXPECT_EQ(reports.started, 0);
        EXPECT_EQ(reports.errors, 1);
        EXPECT_EQ(reports.errorText.rfind("Error while copying archive data with curl: ", 0), 0u)
            << reports.errorText;
        EXPECT_EQ(reports.errorText.find(server->password), std::string::npos);
        // No login went out unprotected.
        EXPECT_EQ(server->log().find("\"USER "), std::string::npos) << server->log();
        // Nothing reached the server, so the clean-up has nothing to remove.
        transport->errorCleanup();
        ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
        settle();
        EXPECT_EQ(reports.finished, 1);
        EXPECT_EQ(reports.ok, true);
        EXPECT_TRUE(std::filesystem::is_empty(server->home()));
        transport.reset();
        server.reset();
    }
}

// A server that takes one connection per address: the file list waits in
// memory (more of it than a pipe holds) and follows the archive.
TEST_F(TarTransportFtpPeer, OneConnectionServerGetsTheBufferedFilelist) {
    startServer({1, true});
    const std::string data = backuptest::randomBytes(1 << 20, 2);
    std::string list;
    for (int i = 0; list.size() < 300000; ++i) list += "./dir/file" + std::to_string(i) + "\n";
    backup(data, list, "daily.tar.gz", "backups/h1");
    EXPECT_TRUE(
        log.contains("INFO [7] Unable to do parallel upload of archive and filelist data. buffering "
                     "filelist for later upload"));
    EXPECT_TRUE(log.contains("INFO [7] Now uploading filelist"));
    EXPECT_EQ(remote("backups/h1/daily.tar.gz") == data, true);
    EXPECT_TRUE(remote("backups/h1/daily.tar.gz.filelist") == list);
}

// The buffered file list cannot be stored (a directory has its name): the
// backup fails once, and the clean-up removes the archive already stored.
TEST_F(TarTransportFtpPeer, BufferedFilelistThatCannotBeStoredFailsTheBackup) {
    startServer({1, true});
    std::filesystem::create_directories(server->home() + "/backups/h1/daily.tar.gz.filelist");
    qvtest::run({"chown", "-R", server->user, server->home() + "/backups"});
    transport = make(TarTransport::backup, server->config());
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    PipeWriter a(transport->getArchiveFd(), backuptest::randomBytes(100000, 3));
    PipeWriter f(transport->getFilelistFd(), "./a\n");
    ASSERT_TRUE(runUntil([&] { return a.done() && f.done(); }));
    transport->stop();
    ASSERT_TRUE(runUntil([&] { return reports.finished + reports.errors > 0; }));
    settle();
    EXPECT_EQ(reports.errors, 1);
    EXPECT_EQ(reports.finished, 0);
    EXPECT_EQ(reports.errorText.rfind("Error while copying filelist data with curl: ", 0), 0u)
        << reports.errorText;
    EXPECT_TRUE(remoteExists("backups/h1/daily.tar.gz"));

    transport->errorCleanup();
    ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
    settle();
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.errors, 1);
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz"));
    // Not a file of this backup: the server refuses its DELE, which leaves
    // nothing of the backup behind.
    EXPECT_TRUE(std::filesystem::is_directory(server->home() + "/backups/h1/daily.tar.gz.filelist"));
    EXPECT_EQ(reports.ok, true);
}

// The server's sessions die mid-upload: one failure, and the clean-up deletes
// both partial files through new connections.
TEST_F(TarTransportFtpPeer, ServerKilledMidUploadLeavesNoPartialFiles) {
    startServer();
    transport = make(TarTransport::backup, server->config());
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    // More than the test waits for: the upload is still going when killed.
    PipeWriter a(transport->getArchiveFd(), backuptest::randomBytes(1 << 20, 4), size_t(1) << 40);
    ASSERT_TRUE(runUntil([&] {
        struct stat st {};
        return stat((server->home() + "/backups/h1/daily.tar.gz").c_str(), &st) == 0 &&
               st.st_size > (1 << 20) && remoteExists("backups/h1/daily.tar.gz.filelist");
    }));
    server->killSessions();
    ASSERT_TRUE(runUntil([&] { return reports.errors > 0; }));
    // Whichever transfer notices first.
    EXPECT_EQ(reports.errorText.rfind("Error while copying ", 0), 0u) << reports.errorText;
    // As the tar channel does once it has killed tar.
    transport->errorCleanup();
    ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
    settle();
    EXPECT_EQ(reports.errors, 1);
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.ok, true);
    EXPECT_EQ(reports.started, 1);
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz"));
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz.filelist"));
    EXPECT_TRUE(log.contains("WARNING [7] Upload got canceled -> removing incomplete filelist"));
}

// tar fails while both uploads run: the clean-up cancels them and deletes
// what they stored; the transport itself reports no error.
TEST_F(TarTransportFtpPeer, CleanupDuringUploadRemovesBothFiles) {
    startServer();
    transport = make(TarTransport::backup, server->config());
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    PipeWriter a(transport->getArchiveFd(), backuptest::randomBytes(200000, 5));
    ASSERT_TRUE(runUntil([&] { return a.done(); }));
    transport->errorCleanup();
    transport->errorCleanup();  // a second call shares the first one's answer
    ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
    settle();
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.errors, 0) << reports.errorText;
    EXPECT_EQ(reports.ok, true);
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz"));
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz.filelist"));
    EXPECT_TRUE(log.contains("WARNING [7] Upload got canceled -> removing incomplete archive"));
}

// The owner may drop the transport while it uploads: the transfers are
// abandoned, and nothing reports afterwards.
TEST_F(TarTransportFtpPeer, DestroyedWhileUploadingReportsNothing) {
    startServer();
    transport = make(TarTransport::backup, server->config());
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    PipeWriter a(transport->getArchiveFd(), backuptest::randomBytes(1 << 20, 6), size_t(1) << 40);
    ASSERT_TRUE(runUntil([&] { return a.written > (2u << 20); }));
    transport.reset();
    settle();
    EXPECT_EQ(reports.finished, 0);
    EXPECT_EQ(reports.errors, 0);
}

// The worker ends while a backup uploads (an immediate stop destroys the
// transport, a crash never does). The next one reports the job, then deletes
// both partial files on the server with what the record holds; with the
// server gone it logs the failure, and the record goes either way. The
// password is never logged.
TEST_F(TarTransportFtpPeer, NextWorkerRemovesADeadWorkersPartialUpload) {
    startServer();
    qvtest::TempDir dir;
    jobRecords.open(dir.file("jobs"));
    jobRecords.add(7, "backup");
    transport = make(TarTransport::backup, server->config());
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.started + reports.errors > 0; }));
    ASSERT_EQ(reports.started, 1) << reports.errorText;
    PipeWriter a(transport->getArchiveFd(), backuptest::randomBytes(1 << 20, 8), size_t(1) << 40);
    PipeWriter f(transport->getFilelistFd(), "./a\n", size_t(1) << 40);
    ASSERT_TRUE(
        runUntil([&] { return a.written > (2u << 20) && remoteExists("backups/h1/daily.tar.gz.filelist"); }));
    transport.reset();
    EXPECT_FALSE(std::filesystem::exists(dir.file("jobs/7.json.new")));
    ASSERT_TRUE(remoteExists("backups/h1/daily.tar.gz"));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("jobs/7.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What the ended worker leaves, twice: one for each server state below.
    for (const char* copy : {"dead1", "dead2"}) {
        std::filesystem::create_directory(dir.file(copy));
        ASSERT_EQ(chmod(dir.file(copy).c_str(), 0700), 0);
        std::filesystem::copy_file(dir.file("jobs/7.json"), dir.file(copy) + "/7.json");
    }

    auto recover = [&](const char* copy) {
        std::vector<std::string> events;
        JobRecords next;
        next.open(dir.file(copy));
        next.recover(
            [&](uint64_t id, const std::string& kind) {
                events.push_back(std::to_string(id) + " " + kind);
                return true;
            },
            [&](uint64_t id, const json& upload) {
                events.push_back(std::to_string(id) + " upload");
                Ftp::removeRecordedUpload(id, upload);
            });
        EXPECT_EQ(events, (std::vector<std::string>{"7 backup", "7 upload"}));
        EXPECT_FALSE(std::filesystem::exists(dir.file(copy) + "/7.json"));
        EXPECT_TRUE(runUntil([] { return Ftp::recordedRemovals() == 0; }, 60));
    };
    recover("dead1");
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz"));
    EXPECT_FALSE(remoteExists("backups/h1/daily.tar.gz.filelist"));
    EXPECT_TRUE(log.contains(
        "INFO [7] Removed the partial upload of a worker that died: 127.0.0.1:backups/h1/daily.tar.gz"));

    server->stop();
    recover("dead2");
    EXPECT_TRUE(
        log.contains("WARNING [7] Failed to remove the partial upload of a worker that died: "
                     "127.0.0.1:backups/h1/daily.tar.gz"));
    const std::string password = server->config()["auth"]["password"];
    for (const std::string& line : log.got) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// A restore of an archive the server does not have: one error, and the
// clean-up answers once without touching the server's files.
TEST_F(TarTransportFtpPeer, RestoreOfAMissingArchiveFailsOnce) {
    startServer();
    std::filesystem::create_directories(server->home() + "/backups/h1");
    std::ofstream(server->home() + "/backups/h1/other.tar.gz") << "kept";
    qvtest::run({"chown", "-R", server->user, server->home() + "/backups"});
    transport = make(TarTransport::restore, server->config(), "daily.tar.gz");
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.errors > 0; }));
    settle();
    EXPECT_EQ(reports.errors, 1);
    EXPECT_EQ(reports.finished, 0);
    EXPECT_LE(reports.started, 1);
    EXPECT_EQ(reports.errorText.rfind("Error while copying archive data with curl: ", 0), 0u)
        << reports.errorText;
    transport->errorCleanup();
    ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
    settle();
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.errors, 1);
    EXPECT_EQ(remote("backups/h1/other.tar.gz"), "kept");
    EXPECT_EQ(server->log().find("DELE"), std::string::npos);
}

// A server that accepts and then says nothing: the idle watchdog gives the
// connection up.
TEST_F(TarTransportFtpPeer, IdleWatchdogGivesUpASilentServer) {
    qvtest::ChildProcess silent({"/usr/bin/python3", "-c",
                                 "import socket,sys\n"
                                 "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
                                 "print(s.getsockname()[1], flush=True)\n"
                                 "held=[]\n"
                                 "while True: held.append(s.accept())\n"});
    std::string port = silent.readLine(qvtest::kReadyWaitMs);
    ASSERT_FALSE(port.empty());
    json config = {{"host", "127.0.0.1"},
                   {"port", std::stoi(port)},
                   {"insecure", true},
                   {"auth", {{"user", "u"}, {"password", "p"}}}};
    transport = make(TarTransport::backup, config);
    transport->idleTimeout = 1;
    transport->start(reports.onStarted(), reports.onFinished());
    ASSERT_TRUE(runUntil([&] { return reports.errors > 0; }, qvtest::kReadyWait));
    settle();
    EXPECT_EQ(reports.errors, 1);
    EXPECT_EQ(reports.started, 0);
    EXPECT_EQ(reports.errorText.rfind("Ftp Connection timed out after 1 seconds of inactivity\n"
                                      "Error while copying archive data with curl: ",
                                      0),
              0u)
        << reports.errorText;
    transport->errorCleanup();
    ASSERT_TRUE(runUntil([&] { return reports.finished > 0; }));
    EXPECT_EQ(reports.finished, 1);
}

// The client alone, without a connected callback: the download's data
// connection handshake waits for RETR, whose reply libcurl must still read.
TEST_F(TarTransportFtpPeer, ClientDownloadsIntoItsDataCallback) {
    startServer();
    std::string data = backuptest::randomBytes(3 << 20, 9);
    std::filesystem::create_directories(server->home() + "/d");
    { std::ofstream(server->home() + "/d/f.bin", std::ios::binary) << data; }
    qvtest::run({"chown", "-R", server->user, server->home() + "/d"});
    std::string got;
    int ends = 0;
    std::string failure;
    qvbackup::CurlFtp ftp(
        "127.0.0.1", server->port, server->user, server->password, true, false,
        [&](qvbackup::CurlFtp*, char* d, unsigned long s, unsigned long n) {
            got.append(d, s * n);
            return s * n;
        },
        [&](qvbackup::CurlFtp*, CURLcode, const char* m) {
            ++ends;
            failure = m;
        },
        [&](qvbackup::CurlFtp*) { ++ends; });
    ftp.startDownload("d/f.bin", nullptr);
    ASSERT_TRUE(runUntil([&] { return ends > 0; })) << got.size();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(got == data) << got.size();
}

// A refused DELE stops the request there; the next request on the same
// client sends only its own commands.
TEST_F(TarTransportFtpPeer, ClientDeleteAfterAFailedOneSendsOnlyItsOwn) {
    startServer();
    std::filesystem::create_directories(server->home() + "/d");
    std::ofstream(server->home() + "/d/x") << "x";
    qvtest::run({"chown", "-R", server->user, server->home() + "/d"});
    std::vector<CURLcode> ends;
    qvbackup::CurlFtp ftp(
        "127.0.0.1", server->port, server->user, server->password, true, true,
        [](qvbackup::CurlFtp*, char*, unsigned long s, unsigned long n) { return s * n; },
        [&](qvbackup::CurlFtp*, CURLcode code, const char*) { ends.push_back(code); },
        [&](qvbackup::CurlFtp*) { ends.push_back(CURLE_OK); });
    ftp.deleteFiles({"d/missing", "d/x"});
    ASSERT_TRUE(runUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0], CURLE_QUOTE_ERROR);
    EXPECT_TRUE(remoteExists("d/x"));
    ftp.deleteFile("d/x");
    ASSERT_TRUE(runUntil([&] { return ends.size() == 2; }));
    settle();
    EXPECT_EQ(ends, (std::vector<CURLcode>{CURLE_QUOTE_ERROR, CURLE_OK}));
    EXPECT_FALSE(remoteExists("d/x"));
    const std::string log = server->log();
    size_t first = log.find("\"DELE d/missing\"");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("\"DELE d/missing\"", first + 1), std::string::npos) << log;
}

}  // namespace
