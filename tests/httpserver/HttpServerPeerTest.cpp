// The embedded HTTP server against real clients: curl (plain and TLS) and
// Python's http.client.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs one server child with a plain and a TLS listener, a static directory and an access log, all
// below a temporary directory. The server is declared last and so is destroyed first, before the
// directory holding its files.
class HttpServerPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"curl", "openssl"}) {
            // A missing program is a failure in CI, where it would otherwise hide lost coverage,
            // and a skip elsewhere. Both macros return from SetUp(), and the test body is then not
            // run.
            if (!qvtest::haveProgram(p)) {
                if (qvtest::inCi()) FAIL() << p << " missing";
                GTEST_SKIP() << p << " missing";
            }
        }
        cert = dir.path() + "/cert.pem";
        key = dir.path() + "/key.pem";
        // The certificate is self-signed, so clients must turn verification off, and the key is
        // written without a passphrase because the server reads it unattended.
        auto r =
            qvtest::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        accessLog = dir.path() + "/access.log";
        ASSERT_EQ(mkdir((dir.path() + "/www").c_str(), 0755), 0);
        std::ofstream(dir.path() + "/www/file.txt") << "public\n";
        // Lies beside www, one level above the served root, so a path that manages to climb once
        // would find it.
        std::ofstream(dir.path() + "/secret.txt") << "secret\n";
        server = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{QV_HTTPTEST, "--port=0", "--tls-port=0", "--tls-cert=" + cert,
                                     "--tls-key=" + key, "--access-log=" + accessLog, "--workers=3",
                                     "--server-software=qvhttptest", "--static=" + dir.path() + "/www"});
        // The line arrives only after both listeners are open, so the tests can connect at once
        // without retrying.
        std::string line = server->readLine(qvtest::kReadyWaitMs);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("listening http=(\\d+) https=(\\d+)"))) << line;
        port = m[1];
        tlsPort = m[2];
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }

    qvtest::TempDir dir;
    std::string cert, key, accessLog, port, tlsPort;
    std::unique_ptr<qvtest::ChildProcess> server;
};

// Masks the one header value that changes between runs. The header itself and both line ends stay,
// so its place among the other headers is still compared.
std::string fixDate(const std::string& s) {
    return std::regex_replace(s, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n");
}

TEST_F(HttpServerPeerTest, CurlGetsByteExactAnswers) {
    auto r = qvtest::run({"curl", "-s", "-i", url("/hello")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(
        fixDate(r.out),
        "HTTP/1.1 200 OK\r\nServer: qvhttptest\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, "
        "max=100\r\n"
        "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 6\r\n\r\n"
        "hello\n");

    // 127 bytes go out as they are, 128 compressed; curl decodes them.
    r = qvtest::run({"curl", "-s", "-i", "--compressed", url("/size/127")});
    EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(r.out.find("\r\n\r\n" + std::string(127, 'a')), std::string::npos);
    r = qvtest::run({"curl", "-s", "-i", "--compressed", url("/size/128")});
    EXPECT_NE(r.out.find("Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n\r\n" + std::string(128, 'a')), std::string::npos);

    // The -I option sends HEAD: the answer states the length of the 300 bytes it does not send. No
    // encoding was asked for, yet Vary appears because the size is past the compression limit.
    r = qvtest::run({"curl", "-s", "-I", url("/size/300")});
    EXPECT_EQ(
        fixDate(r.out),
        "HTTP/1.1 200 OK\r\nServer: qvhttptest\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, "
        "max=100\r\n"
        "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nDate: D\r\nVary: Accept-Encoding\r\n"
        "Content-Length: 300\r\n\r\n");

    // A 1.0 client gets its own version back in the status line and no keep-alive.
    r = qvtest::run({"curl", "-s", "-i", "--http1.0", url("/hello")});
    EXPECT_NE(r.out.find("HTTP/1.0 200 OK\r\nServer: qvhttptest\r\nConnection: close\r\n"),
              std::string::npos);

    // curl removes the chunk framing, so the three pieces show up joined directly behind the
    // headers.
    r = qvtest::run({"curl", "-s", "-i", url("/stream")});
    EXPECT_NE(r.out.find("Transfer-Encoding: chunked\r\n\r\none\ntwo\nthree\n"), std::string::npos) << r.out;

    // Pieces of a stream each big enough to be compressed: curl decodes the
    // whole answer.
    r = qvtest::run({"curl", "-s", "-i", "--compressed", url("/stream/4")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string pieces;
    for (int i = 0; i < 4; ++i) {
        std::string piece = "piece " + std::to_string(i) + " ";
        // Rebuilds what the server's /stream/{n} route makes: "piece 0 " has 8 characters, is
        // padded with x to 199, and the newline makes it 200. Four pieces give 800 bytes.
        piece.resize(199, 'x');
        pieces += piece + "\n";
    }
    EXPECT_NE(r.out.find("\r\n\r\n" + pieces), std::string::npos) << r.out;

    // curl waits for the interim answer before it sends the body.
    r = qvtest::run({"curl", "-s", "-v", "-H", "Expect: 100-continue", "--data-binary", "@-", "-H",
                     "Content-Type: text/plain", url("/echo/body")},
                    "payload");
    // With -v curl prints received headers to stderr, each after "< ", which leaves only the
    // echoed body on stdout.
    EXPECT_NE(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "payload");
}

TEST_F(HttpServerPeerTest, TlsListenerServesAndRedirectsPlainHttp) {
    // This route is answered from a worker thread, so the check also covers a TLS answer produced
    // away from the event loop.
    auto r = qvtest::run({"curl", "-s", "-k", "https://127.0.0.1:" + tlsPort + "/queued"});
    EXPECT_EQ(r.out, "queued\n") << r.err;
    r = qvtest::run({"curl", "-s", "-i", "http://127.0.0.1:" + tlsPort + "/hello"});
    EXPECT_NE(r.out.find("HTTP/1.0 400 Bad Request"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("plain HTTP to a TLS/SSL-enabled server port"), std::string::npos);
}

TEST_F(HttpServerPeerTest, StaticFilesStayInsideTheirRoot) {
    auto r = qvtest::run({"curl", "-s", url("/static/file.txt")});
    EXPECT_EQ(r.out, "public\n");
    // The first path encodes the dots, the second encodes the slash, and the third puts a zero
    // byte behind the name of an existing file.
    for (const char* path : {"/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt", "/static/file.txt%00"}) {
        // Without --path-as-is curl could tidy up dot segments itself before sending. The body is
        // dropped and the status code alone is printed, so r.out is exactly three digits.
        r = qvtest::run({"curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", url(path)});
        EXPECT_TRUE(r.out == "403" || r.out == "404") << path << " " << r.out;
    }
}

TEST_F(HttpServerPeerTest, PythonHttpClientSeesHandlersAndErrors) {
    // The script makes its own requests to the plain port; as well as a zero status it must print
    // its final "all ok".
    auto r = qvtest::run({"/usr/bin/python3", QV_HTTPTEST_CLIENT, port});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all ok"), std::string::npos) << r.out;
}

TEST_F(HttpServerPeerTest, AccessLogHasALinePerRequest) {
    // Puts a double quote into both the query and the agent name. Each must be logged as \x22,
    // since a bare quote would end the quoted log field early.
    qvtest::run({"curl", "-s", "-A", "agent\"x", url("/hello?q=\"")});
    // Finishing writes the line before the next request is read.
    qvtest::run({"curl", "-s", url("/hello")});
    std::string log = qvtest::readFile(accessLog);
    EXPECT_TRUE(
        std::regex_search(log, std::regex("127\\.0\\.0\\.1 - - \\[[^\\]]+\\] \"GET /hello\\?q=\\\\x22 "
                                          "HTTP/1\\.1\" 200 \\d+ \\d+ \"-\" \"agent\\\\x22x\"\n")))
        << log;
}

}  // namespace
