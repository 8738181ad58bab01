// The FTP client's URLs and the FTP transport's refusals, without a server.
#include "Util/EventLoop.h"
#include "Worker.h"
#include "channels/CurlFtp.h"
#include "channels/TarTransportFtp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Channels::TarTransports::Ftp;
using Channels::TarTransports::TarTransport;
using qvbackup::CurlFtp;

// Checks the FTP URL builders, then the client's and the transport's handling of bad input, and
// last the transport's mkdir. The URL test compares plain strings, while both fixtures put a fresh
// EventLoop into the global workerLoop before a test and drop it only after the test body, so an
// FTP object local to the body is gone before its loop. Refusals are exceptions turned into text
// and compared word for word, with an empty text for accepted input.
TEST(CurlFtpUrl, NamesTheSameFileAsTheFtpCommands) {
    struct Case {
        int port;
        std::string path;
        std::string file;
        std::string directory;
    };
    const Case cases[] = {
        {-1, "backups/a.tar", "ftp://h/backups/a.tar", "ftp://h/backups/"},
        {2121, "backups/a.tar", "ftp://h:2121/backups/a.tar", "ftp://h:2121/backups/"},
        // From the server's root, not from the login directory.
        {2121, "/x/a.tar", "ftp://h:2121/%2Fx/a.tar", "ftp://h:2121/%2Fx/"},
        {-1, "/a.tar", "ftp://h/%2Fa.tar", "ftp://h/%2F/"},
        {-1, "a.tar", "ftp://h/a.tar", "ftp://h/"},
        // Taken literally by libcurl, as by DELE: no query, no fragment, no
        // escape that the name did not hold.
        {-1, "b k/d 50%#1?.tar", "ftp://h/b%20k/d%2050%25%231%3F.tar", "ftp://h/b%20k/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CurlFtp::fileUrl("h", c.port, c.path), c.file) << c.path;
        EXPECT_EQ(CurlFtp::directoryUrl("h", c.port, c.path), c.directory) << c.path;
    }
}

class CurlFtpRequest : public testing::Test {
protected:
    void SetUp() override { workerLoop = std::make_unique<EventLoop>(); }
    void TearDown() override { workerLoop.reset(); }
};

// Bad paths are refused before anything is sent, and no callback follows.
TEST_F(CurlFtpRequest, RefusesEmptyPathsAndLineBreaks) {
    // Counts the second and third callbacks together, so one zero at the end covers both.
    int calls = 0;
    CurlFtp ftp(
        "127.0.0.1", 1, "u", "p", false, false,
        [&](CurlFtp*, char*, unsigned long, unsigned long) { return 0ul; },
        [&](CurlFtp*, CURLcode, const char*) { ++calls; }, [&](CurlFtp*) { ++calls; });
    EXPECT_THROW(ftp.startUpload("", nullptr), std::out_of_range);
    EXPECT_THROW(ftp.startDownload("", nullptr), std::out_of_range);
    EXPECT_THROW(ftp.deleteFiles({}), std::out_of_range);
    // One empty name spoils the whole list, even beside a usable one.
    EXPECT_THROW(ftp.deleteFiles({"", "a"}), std::out_of_range);
    // FTP commands end at a line break, so this name would otherwise carry a second command, "DELE
    // b".
    EXPECT_EQ(qvtest::errorText([&] { ftp.startUpload("a\r\nDELE b", nullptr); }),
              "Invalid FTP path: line breaks are not allowed");
    // The bad name comes second: the list has to be checked to its end before the deletion of "a"
    // may start.
    EXPECT_EQ(qvtest::errorText([&] {
                  ftp.deleteFiles({"a", "b\nRMD c"});
              }),
              "Invalid FTP path: line breaks are not allowed");
    EXPECT_FALSE(ftp.isRunning());
    EXPECT_FALSE(ftp.isTimedOut());
    EXPECT_EQ(calls, 0);
}

class TarTransportFtpConfig : public testing::Test {
protected:
    void SetUp() override { workerLoop = std::make_unique<EventLoop>(); }
    void TearDown() override { workerLoop.reset(); }
    static json config() {
        return {{"host", "ftp.example"}, {"insecure", false}, {"auth", {{"user", "u"}, {"password", "p"}}}};
    }
    // Gives the constructor's error text, or "" when it accepts the values. The filelist's name is
    // derived from the archive's, so a bad name reaches both.
    std::string refusal(const json& cfg, const std::string& path = "backups",
                        const std::string& name = "d.tar") {
        return qvtest::errorText([&] {
            Ftp(cfg, path, name, name + ".filelist", 7, "backup.backup", TarTransport::backup,
                [](const std::string&) {});
        });
    }
};

// Hostile values are refused before anything starts.
TEST_F(TarTransportFtpConfig, RefusesLineBreaksAndBadMembers) {
    // Indexing with a JSON pointer adds a member that is absent, which is how "/port" gets into a
    // config that has none.
    auto with = [](const json::json_pointer& at, const json& value) {
        json c = config();
        c[at] = value;
        return c;
    };
    // The unchanged config passes, so each refusal below comes from the one value that was
    // altered.
    EXPECT_EQ(refusal(config()), "");
    EXPECT_EQ(refusal(config(), "backups", "d\n.tar"),
              "Invalid FTP archive name: line breaks are not allowed");
    EXPECT_EQ(refusal(config(), "back\rups"), "Invalid FTP path: line breaks are not allowed");
    EXPECT_EQ(refusal(with(json::json_pointer("/host"), "h\r\nx")),
              "Invalid FTP host: line breaks are not allowed");
    // The host becomes the URL's authority: no user info, port or path.
    for (const char* host : {"127.0.0.1/x/../y", "evil@host", "host:2121", "::1", "h#x"})
        EXPECT_EQ(refusal(with(json::json_pointer("/host"), host)), "Invalid FTP host") << host;
    // An IPv6 address needs its brackets: in the bare "::1" the colons would read as the start of
    // a port.
    EXPECT_EQ(refusal(with(json::json_pointer("/host"), "[::1]")), "");
    EXPECT_EQ(refusal(with(json::json_pointer("/auth/user"), "u\nDELE x")),
              "Invalid FTP user: line breaks are not allowed");
    // The length is given because a plain C string would end at the NUL and leave just "p". A NUL
    // is refused with the same words as a line break.
    EXPECT_EQ(refusal(with(json::json_pointer("/auth/password"), std::string("p\0q", 3))),
              "Invalid FTP password: line breaks are not allowed");
    EXPECT_EQ(refusal(with(json::json_pointer("/port"), 70000)), "Invalid FTP port");
    EXPECT_EQ(refusal(with(json::json_pointer("/port"), -1)), "Invalid FTP port");
    // A fractional number within the range is accepted, unlike the string "21" below.
    EXPECT_EQ(refusal(with(json::json_pointer("/port"), 2121.9)), "");
    // All missing members are named in one message. The port is not among them, as it may be left
    // out.
    EXPECT_EQ(refusal(json::object()),
              "Invalid JSON missing: '/auth', '/auth/password', '/auth/user', '/host', "
              "'/insecure'");
    EXPECT_NE(refusal(with(json::json_pointer("/insecure"), "no")), "");
    EXPECT_NE(refusal(with(json::json_pointer("/port"), "21")), "");
}

// Init has nothing to make on the server: uploads create directories.
TEST_F(TarTransportFtpConfig, MkdirAnswersAtOnce) {
    Ftp ftp(config(), "backups", "", "", 7, "backup.init", TarTransport::restore, [](const std::string&) {});
    int calls = 0;
    // Starts out set, so that finding it empty proves the callback assigned it.
    std::optional<bool> permanent = true;
    ftp.mkdir([&](bool ok, std::optional<bool> p) {
        // A failure would add 100, so a total of 1 means exactly one call, and a successful one.
        // No loop has run by then: the answer came from within mkdir().
        calls += ok ? 1 : 100;
        permanent = p;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(permanent.has_value());
    EXPECT_EQ(ftp.getFilelistFd(), -1);
    EXPECT_GE(ftp.getArchiveFd(), 0);
}

}  // namespace
