/*
 * Runs real downloads, a log follow and uploads against a separate endpoint process and judges
 * them by the JSON events it prints. Each test prepares files under home, passes its expectations
 * to start(), creates the transfer and runs the loop until "data_done" arrives. start() has to
 * come before the transfer is created, because it also sets the address that transfers connect to.
 * The endpoint reports only its own side, so tests then wait for noTransfers() before they look at
 * what the transfer left on disk.
 */
#include "client/transfer/FileTransferClient.h"

#include "DataPeerSupport.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/Hash.h"
#include "Util/Util.h"
#include "client/transfer/TransferClient.h"
#include "common/process/UserSwitchLock.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// File transfers against the panel simulator's own data-connection endpoint
// (tests/panelsim/dataconn.py) on an abstract socket: it checks the header,
// the description against os.stat/pwd/grp, and counts and hashes the stream.
class FileTransferEndpointTest : public qvcptest::QvcpLoopTest {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
        // The customer, nobody, has to pass through this directory to reach home, and must own
        // home to create and rename files in it while the identity is switched.
        chmod(dir.path().c_str(), 0755);
        home = dir.file("home");
        mkdir(home.c_str(), 0755);
        chown(home.c_str(), nobody().first, nobody().second);
    }
    // Runs before the fixture's members and its base are destroyed, so transfers left by a failed
    // test go while the loop still exists.
    void TearDown() override { TransferClient::destroyAll(); }

    static std::pair<uint32_t, uint32_t> nobody() { return Util::getpwnam("nobody"); }

    // Starts the endpoint expecting one request and points the transfers at it.
    void start(const json& expect) {
        // Abstract socket names are shared between processes: the pid keeps parallel runs apart,
        // and the counter keeps apart several start() calls in one test.
        const std::string name =
            "qvtest-ftpeer-" + std::to_string(getpid()) + "-" + std::to_string(++_started);
        endpoint = std::make_unique<datapeer::Endpoint>(
            std::vector<std::string>{"--unix-name", name, "--expect", expect.dump()});
        // The endpoint must be listening before a transfer can connect, so its event is awaited
        // before the address is handed over.
        ASSERT_FALSE(waitEvent("data_listening").is_null()) << endpoint->output();
        // The NUL that marks an abstract name is appended as a char, because inside a string
        // literal it would end the text after "socket:".
        TransferClient::init(&loop, nullptr, std::string("socket:") + '\0' + name);
    }
    json waitEvent(const std::string& name, double seconds = qvtest::kReadyWait) {
        return endpoint->waitEvent(name, seconds, &loop);
    }
    // The payload hex of every "data_chunk" event so far (looked at from a
    // running loop: nothing here waits).
    std::string chunks() {
        endpoint->readAvailable();
        std::istringstream lines(endpoint->output());
        std::string line, hex;
        while (std::getline(lines, line)) {
            // With exceptions turned off, a line that is not JSON, or is only half there, parses
            // to a discarded value and fails is_object(). The text is rebuilt from the whole
            // output on each call, so a line completed later is counted then.
            json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == "data_chunk") hex += e["hex"].get<std::string>();
        }
        return hex;
    }
    // None running or waiting to be deleted, and their files let go.
    bool noTransfers() { return TransferClient::openCount() == 0; }
    std::string customerFile(const std::string& name, const std::string& content, mode_t mode) {
        std::string path = home + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        // The mode given to open() is reduced by the umask and ignored for an existing file, so it
        // is set again here to be exact.
        fchmod(fd, mode);
        fchown(fd, nobody().first, nobody().second);
        close(fd);
        return path;
    }
    static std::string sha256Hex(const std::string& data) {
        auto d = Hash::hash(data, Hash::Algorithm(2));
        return hex(std::string(d.begin(), d.end()));
    }
    static std::string hex(const std::string& data) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        // Unsigned, so that bytes from 0x80 up do not become negative indexes. A newline, 0x0a,
        // gives "0a".
        for (unsigned char c : data) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    static std::string content(size_t size) {
        std::string s(size, '\0');
        // Repeatable bytes that vary with position: i = 0, 1, 2 give 0x00, 0x3c, 0x78 (40503 >> 7
        // is 316, whose low byte is 0x3c). Lost or shifted data therefore shows up in a comparison
        // or a hash.
        for (size_t i = 0; i < size; ++i) s[i] = char((i * 40503u) >> 7);
        return s;
    }

    qvtest::TempDir dir;
    std::string home;
    std::unique_ptr<datapeer::Endpoint> endpoint;
    int _started = 0;
};

}  // namespace

TEST_F(FileTransferEndpointTest, DownloadsPassTheEndpointsChecks) {
    struct Case {
        size_t size;
        json extra;
    };
    const std::vector<Case> cases = {
        {0, json::object()},
        {4096, json::object()},
        // A slow server that also writes on the download.
        {3u << 20, {{"rate", 4 << 20}, {"write", {{"fill", "w"}, {"size", 5000}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = content(c.size);
        std::string path = customerFile("d" + std::to_string(c.size), data, 0640);
        json expect = {{"task", 21}, {"random", 22}, {"kind", "download"}, {"path", path}};
        // Adds the case's extra keys to the common ones; an empty object changes nothing.
        expect.update(c.extra);
        start(expect);
        TransferClient::create<FileTransferClient>(
            "QV.fm.download", 21u, 22u, UniqueFd(open(path.c_str(), O_RDONLY)), TransferClient::Download);
        json done = waitEvent("data_done");
        ASSERT_FALSE(done.is_null()) << endpoint->output();
        EXPECT_EQ(done["problems"], json::array()) << done.dump();
        EXPECT_EQ(done["bytes"], c.size);
        EXPECT_EQ(done["sha256"], sha256Hex(data));
        EXPECT_EQ(done["end"], "eof");
        EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
        endpoint.reset();
    }
}

TEST_F(FileTransferEndpointTest, LogFollowAcrossRotationAsTheEndpointSeesIt) {
    std::string path = customerFile("log", "first\n", 0644);
    const std::string rotated = "~~ logfile rotated ~~\nnew\n";
    const std::string all = "first\nmore\n" + rotated;
    // A follow does not stop at the end of the file, so the endpoint hangs up once everything
    // expected has come: 6 + 5 + 22 + 4 = 37 bytes. "chunks" asks for the events that chunks()
    // collects.
    start({{"task", 23},
           {"random", 24},
           {"kind", "follow"},
           {"path", path},
           {"chunks", true},
           {"close_after", all.size()}});
    TransferClient::create<FileTransferClient>("QV.fm.download", 23u, 24u,
                                               UniqueFd(open(path.c_str(), O_RDONLY)), path,
                                               std::make_unique<UserSwitchLock>("nobody", ""));
    auto arrived = [&](const std::string& text) {
        // Compares everything received so far, so a repeated or stray byte fails as surely as a
        // missing one.
        return runUntil([&] { return chunks() == hex(text); }, qvtest::kReadyWait);
    };
    ASSERT_TRUE(arrived("first\n")) << endpoint->output();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "more\n", 5), 5);
    close(fd);
    // The appended text must have arrived before the rename, so that this test sees growth and
    // rotation as separate steps.
    ASSERT_TRUE(arrived("first\nmore\n"));
    // Changes only the times. It must add nothing to the stream, which the exact comparison of
    // "head" below would reveal.
    utime(path.c_str(), nullptr);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    // The old file has been renamed away, so this creates a new file under the followed path
    // instead of truncating the one being read.
    customerFile("log", "new\n", 0644);
    json done = waitEvent("data_done");
    ASSERT_FALSE(done.is_null()) << endpoint->output();
    EXPECT_EQ(done["problems"], json::array()) << done.dump();
    EXPECT_EQ(done["head"], hex(all));
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
}

TEST_F(FileTransferEndpointTest, UploadOverCustomersFileSentBeforeTheHeader) {
    // One byte more than 1 MiB, so the data does not end on a power-of-two block boundary.
    const std::string data = content(1048577);
    const std::string source = dir.write("source", data);
    std::string dst = customerFile("up", "old", 0600);
    std::string tmp = home + "/.up.tmp";
    int fd;
    {
        // Created under the customer's identity so that the customer owns the temporary file; the
        // upload later changes its mode and renames it as that user.
        UserSwitchLock as("nobody", "");
        as.lock();
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_EQ(ftruncate(fd, off_t(data.size())), 0);
        as.unlock();
    }
    // The endpoint sends the data without waiting for the header, so bytes may already be queued
    // when the transfer starts reading. Mode 0100600 is the regular-file type bit plus permissions
    // 0600.
    start({{"task", 25},
           {"random", 26},
           {"kind", "upload"},
           {"upload", {{"file", source}}},
           {"upload_early", true},
           {"expect", {{"name", dst}, {"size", data.size()}, {"user", "nobody"}, {"mode", 0100600}}}});
    TransferClient::create<FileTransferClient>("QV.fm.upload", 25u, 26u, UniqueFd(fd), tmp, dst,
                                               uint64_t(data.size()),
                                               std::make_unique<UserSwitchLock>("nobody", ""));
    json done = waitEvent("data_done");
    ASSERT_FALSE(done.is_null()) << endpoint->output();
    EXPECT_EQ(done["problems"], json::array()) << done.dump();
    EXPECT_EQ(done["sent"], data.size());
    EXPECT_EQ(done["end"], "eof");
    // "data_done" does not prove that the rename in this process has happened; the destination is
    // read only after the transfer is gone.
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(qvtest::readFile(dst) == data);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // 0600 comes from the replaced file; an upload to a new name would end with 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobody().first);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
}

TEST_F(FileTransferEndpointTest, UploadCutShortLeavesDestinationAndNoTemporaryFile) {
    std::string dst = customerFile("cut", "old", 0600);
    std::string tmp = home + "/.cut.tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    fchown(fd, nobody().first, nobody().second);
    // Only 1000 bytes are sent against the 1048577 announced to the transfer below, and then the
    // connection closes. The upload must count as incomplete even though the close itself is
    // orderly.
    start({{"task", 27},
           {"random", 28},
           {"kind", "upload"},
           {"upload", {{"size", 1000}}},
           {"upload_early", true},
           {"close_after", 0}});
    TransferClient::create<FileTransferClient>("QV.fm.upload", 27u, 28u, UniqueFd(fd), tmp, dst,
                                               uint64_t(1048577),
                                               std::make_unique<UserSwitchLock>("nobody", ""));
    json done = waitEvent("data_done");
    ASSERT_FALSE(done.is_null()) << endpoint->output();
    // The temporary file is removed as the transfer ends, so both file checks wait for that.
    EXPECT_TRUE(runUntil([&] { return noTransfers(); }));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(qvtest::readFile(dst), "old");
}
