/*
 * Checks what a TlsContext accepts as configuration and what it passes on to the SSL objects made
 * from it. No handshake takes place: the tests create a connection on one end of a socket pair and
 * read its settings back through the OpenSSL API. Errors are compared by their text, where an
 * empty text means that nothing was thrown.
 */
#include "Socket/TlsContext.h"

#include "Util/TlsException.h"
#include "support/TestSupport.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(TlsContextTest, AlpnProtocolsMustBe1To255Bytes) {
    TlsContext ctx(TlsContext::SERVER);
    EXPECT_EQ(qvtest::errorText([&] { ctx.alpn({"qvcp/1", ""}); }), "Invalid ALPN protocol string");
    EXPECT_EQ(qvtest::errorText([&] { ctx.alpn({std::string(256, 'a')}); }), "Invalid ALPN protocol string");
    // 255 is the longest name that fits, since ALPN stores each length in a single byte; 256 above
    // is the first that does not.
    EXPECT_EQ(qvtest::errorText([&] { ctx.alpn({std::string(255, 'a'), "qvcp/1"}); }), "");
}

TEST(TlsContextTest, BadCaDataKeepsThePreviousVerification) {
    TlsContext ctx(TlsContext::CLIENT);
    const uint8_t junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
    // rfind() with position 0 is a prefix test, so the OpenSSL details after the fixed text may
    // vary.
    EXPECT_EQ(qvtest::errorText([&] { ctx.ca(junk, sizeof junk); }).rfind("d2i_X509() failed", 0), 0u);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SSL* ssl = ctx.newConnection(sv[0]);
    // The failed ca() call must leave no trace: a connection made afterwards still verifies
    // nothing.
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_NONE);
    SSL_free(ssl);
    ctx.ca(nullptr, 0);  // an empty store still turns verification on
    ssl = ctx.newConnection(sv[0]);
    // Demanding the certificate: this client context's sockets may serve.
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    SSL_free(ssl);
    close(sv[0]);
    close(sv[1]);
}

TEST(TlsContextTest, ConnectionRoleFollowsTheMode) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A GENERIC context starts its connections in the server role, like SERVER.
    for (auto [mode, server] : {std::pair{TlsContext::SERVER, true}, std::pair{TlsContext::CLIENT, false},
                                std::pair{TlsContext::GENERIC, true}}) {
        TlsContext ctx(mode);
        SSL* ssl = ctx.newConnection(sv[0]);
        EXPECT_EQ(SSL_is_server(ssl) == 1, server) << mode;
        EXPECT_EQ(SSL_CTX_get_min_proto_version(SSL_get_SSL_CTX(ssl)), TLS1_2_VERSION);
        SSL_free(ssl);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(TlsContextTest, KeyLogPathErrors) {
    TlsContext ctx(TlsContext::CLIENT);
    ctx.setKeyLog("");  // nothing to turn off: harmless
    qvtest::TempDir dir;
    std::string path = dir.file("missing/keys.log");
    EXPECT_EQ(qvtest::errorText([&] { ctx.setKeyLog(path); }),
              "Can't open '" + path + "': No such file or directory");
}

TEST(TlsContextTest, InstanceCount) {
    // The count is compared with its value at the start, so contexts that are alive elsewhere in
    // the program do not matter.
    int before = TlsContext::_instanceCount;
    {
        TlsContext a(TlsContext::SERVER), b(TlsContext::CLIENT);
        EXPECT_EQ(TlsContext::_instanceCount, before + 2);
    }
    EXPECT_EQ(TlsContext::_instanceCount, before);
}

}  // namespace
