/*
 * Sends mail through MailTransportSmtp to a real SMTP server written in Python and checks what
 * arrives. Each test gets its own server, certificate and temporary directory from SetUp; the
 * fixture's send then runs one delivery on the event loop until the callback has reported. The
 * server leaves the message and its envelope as files, which the tests compare with what was sent
 * and also have Python's email package decode. Further tests look at the dialogue log, a rejected
 * password and the optional TLS mode.
 */
#include "Util/MailTransportSmtp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CurlPeers.h"
#include "Util/Base64.h"
#include "Util/Mail.h"

namespace {

using nlohmann::json;

// Parses a saved message with Python's email package and describes it.
const char* const kDescribe = R"(
import base64, email, email.policy, json, sys
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
parts = []
for p in msg.walk():
    if p.is_multipart():
        continue
    parts.append({'type': p.get_content_type(), 'filename': p.get_filename(),
                  'payload': base64.b64encode(p.get_payload(decode=True)).decode()})
print(json.dumps({'subject': str(msg['subject']), 'from': msg['from'].addresses[0].display_name,
                  'to': [a.addr_spec for a in msg['to'].addresses], 'parts': parts,
                  'defects': len(msg.defects)}))
)";

// Keeps the rendered message instead of sending it.
class RenderOnly : public MailTransport {
public:
    // Drops the sender, because the fixture's send later supplies its own envelope. The test
    // compares the recipients kept here with the ones that envelope uses.
    void send(const std::string&, std::list<std::string> recipients, std::string&& message) override {
        to = std::move(recipients);
        text = std::move(message);
    }
    std::list<std::string> to;
    std::string text;
};

class SmtpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM("openssl");
        QV_REQUIRE_PROGRAM("python3");
        if (qvtest::run({"/usr/bin/python3", "-c", "import aiosmtpd"}).exitCode != 0) {
            // On a CI machine a missing module counts as a failure, as a skip there could go
            // unnoticed; elsewhere the tests are skipped.
            if (qvtest::inCi()) FAIL() << "python3-aiosmtpd missing";
            GTEST_SKIP() << "python3-aiosmtpd missing";
        }
        cert = curltest::makeCert(dir, "smtp");
        // The same certificate goes to the server and, as the CA store, to the client, which lets
        // the client verify the server without the system's CA list.
        caPem = cert.pem();
        ::mkdir(dir.file("out").c_str(), 0700);
        peer = std::make_unique<curltest::Peer>(
            std::vector<std::string>{"/usr/bin/python3", curltest::scriptPath("smtp_test_server.py"),
                                     cert.certPem, cert.keyPem, dir.file("out"), "tuser", "tpass"},
            dir.file("smtp.err"));
        // Cuts five characters from the front and one from the end of the server's first line.
        // From a line of 10 characters this keeps the four at indexes 5 to 8.
        port = peer->firstLine().substr(5, peer->firstLine().size() - 6);
    }

    // Holds copies of what the callback saw, so the tests can look at it after the connection is
    // gone. The call count reveals a callback that comes twice.
    struct Outcome {
        int calls = 0;
        bool success = false;
        std::string error, log;
    };

    // Sends one message and runs the loop until its callback.
    Outcome send(const std::string& password, MailTransportSmtp::authType auth, const std::string& message,
                 bool log = false, MailTransportSmtp::TlsModes tls = MailTransportSmtp::STARTTLS_REQUIRED) {
        Outcome out;
        // A fresh multi handle: no cached, already authenticated connection.
        cURLpp::init(&bound.loop, CURL_GLOBAL_ALL);
        // The id 7 is arbitrary; the callback checks that the same value comes back.
        MailTransportSmtp transport(
            7, "127.0.0.1", port, "tuser", password, auth, tls,
            [&out](unsigned long id, bool ok, std::unique_ptr<MailTransportSmtp::SmtpConnection> c) {
                EXPECT_EQ(id, 7u);
                ++out.calls;
                out.success = ok;
                // The connection is owned by the callback's parameter and destroyed on return, so
                // its error and log must be copied here.
                out.error = c->getError();
                out.log = c->getLog();
            });
        transport.setCaStore(reinterpret_cast<const unsigned char*>(caPem.data()), caPem.size(), cURLpp::PEM);
        if (log) transport.enableLog();
        // The transport takes the text as an rvalue. Moving from a copy leaves the caller's
        // message intact for the later comparison.
        std::string text = message;
        transport.send("a@example.test", {"b@example.test", "c@example.test"}, std::move(text));
        // The callback writes to the local variable out by reference, so the loop has to run until
        // it has been called before this function returns.
        EXPECT_TRUE(curltest::runUntil(bound.loop, [&] { return out.calls > 0; }));
        EXPECT_EQ(out.calls, 1);
        return out;
    }

    // Members are destroyed in reverse order, so the server object goes away before the directory
    // that holds its files.
    qvtest::TempDir dir;
    curltest::BoundLoop bound;
    curltest::Cert cert;
    std::string caPem;
    std::unique_ptr<curltest::Peer> peer;
    std::string port;
};

TEST_F(SmtpPeerTest, DeliversMessageByteExactWithStartTlsAndAuth) {
    std::string data;
    // All 256 byte values, so that damage to any of them in transit would show.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    std::string b64 = Base64::encode(data, false, 72);
    // Written by hand so that the test does not depend on Mail. The delimiter lines are the
    // boundary with two more dashes in front. The text line starting with a dot is the delicate
    // one: SMTP ends a message with a lone dot, so the client has to double a leading dot and the
    // server has to remove the extra one.
    std::string message =
        "From: \"Doe, John\" <a@example.test>\r\n"
        "To: b@example.test, c@example.test\r\n"
        "Subject: =?UTF-8?Q?Gr=c3=bc=c3=9fe?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"--------XYZ\"\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "This is a multi-part message in MIME format.\r\n"
        "----------XYZ\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Hello\r\n"
        ".a line that starts with a dot\r\n"
        "----------XYZ\r\n"
        "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n" +
        b64 +
        "\r\n"
        "----------XYZ--";
    Outcome out = send("tpass", MailTransportSmtp::AUTH_PLAIN, message);
    ASSERT_TRUE(out.success) << out.error;

    std::string saved = qvtest::readFile(dir.file("out/msg-1.eml"));
    EXPECT_EQ(saved, message + "\r\n");  // the server keeps the line end before the final dot
    // The envelope is checked apart from the headers: it comes from the arguments of
    // transport.send, not from the From and To lines in the text.
    json env = json::parse(qvtest::readFile(dir.file("out/msg-1.env")));
    EXPECT_EQ(env["from"], "a@example.test");
    EXPECT_EQ(env["to"], json({"b@example.test", "c@example.test"}));
    EXPECT_EQ(env["user"], "tuser");

    auto parsed = qvtest::run({"/usr/bin/python3", "-c", kDescribe, dir.file("out/msg-1.eml")});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    json doc = json::parse(parsed.out);
    EXPECT_EQ(doc["subject"], "Grüße");
    EXPECT_EQ(doc["from"], "Doe, John");
    EXPECT_EQ(doc["defects"], 0);
    // Two, because kDescribe skips the multipart container and lists the leaves.
    ASSERT_EQ(doc["parts"].size(), 2u);
    // The line break before the next delimiter belongs to the delimiter, so the decoded text ends
    // without one.
    EXPECT_EQ(doc["parts"][0]["payload"],
              Base64::encode(std::string("Hello\r\n.a line that starts with a dot")));
    EXPECT_EQ(doc["parts"][1]["filename"], "data.bin");
    EXPECT_EQ(doc["parts"][1]["payload"], Base64::encode(data));
}

TEST_F(SmtpPeerTest, ComposedMailArrivesByteExactAndParses) {
    // The length is explicit because the first byte is NUL, which would otherwise give an empty
    // string. Twelve bytes are the eleven written ones and the literal's closing NUL.
    const std::string data("\x00\x01 binary \xff", 12);
    Mail m;
    m.setFrom("a@example.test", "Doe, John");
    m.addTo("b@example.test",
            "Gr\xc3\xbc\xc3\x9f"
            "e");
    m.addTo("c@example.test", "");
    m.setSubject(
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac");
    m.body().setContentType("multipart/mixed");
    m.body().addChild("text/plain").setContent("Hello\r\n.a line that starts with a dot");
    m.body().addChild("").setContentFile("data.bin", reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size());
    // Two stages: Mail renders into this object, then the fixture delivers the captured text. That
    // keeps the exact text at hand for comparison with the saved file.
    RenderOnly rendered;
    m.send(rendered);
    EXPECT_EQ(rendered.to, (std::list<std::string>{"b@example.test", "c@example.test"}));

    Outcome out = send("tpass", MailTransportSmtp::AUTH_LOGIN, rendered.text);
    ASSERT_TRUE(out.success) << out.error;
    const std::string saved = qvtest::readFile(dir.file("out/msg-1.eml"));
    // Compares only the first rendered.text.size() bytes, since the server's copy may have a line
    // end added after the message.
    EXPECT_EQ(saved.substr(0, rendered.text.size()), rendered.text);

    auto parsed = qvtest::run({"/usr/bin/python3", "-c", kDescribe, dir.file("out/msg-1.eml")});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    json doc = json::parse(parsed.out);
    EXPECT_EQ(doc["subject"],
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac");
    EXPECT_EQ(doc["from"], "Doe, John");
    EXPECT_EQ(doc["defects"], 0);
    ASSERT_EQ(doc["parts"].size(), 2u);
    EXPECT_EQ(doc["parts"][0]["payload"],
              Base64::encode(std::string("Hello\r\n.a line that starts with a dot")));
    EXPECT_EQ(doc["parts"][1]["filename"], "data.bin");
    EXPECT_EQ(doc["parts"][1]["payload"], Base64::encode(data));
}

TEST_F(SmtpPeerTest, DialogueLogHidesCredentials) {
    // Each login method puts the credentials on the wire in a different shape, so each one is
    // checked.
    for (auto auth :
         {MailTransportSmtp::AUTH_LOGIN, MailTransportSmtp::AUTH_PLAIN, MailTransportSmtp::AUTH_ANY}) {
        Outcome out = send("tpass", auth, "Subject: x\r\n\r\nbody", true);
        ASSERT_TRUE(out.success) << out.error;
        EXPECT_NE(out.log.find(">> ~~ REDACTED ~~"), std::string::npos) << out.log;
        // The password is searched for in three forms: plain, in base64 on its own as LOGIN sends
        // it, and inside the PLAIN token. That token is NUL, user, NUL, password, 1 + 5 + 1 + 5 =
        // 12 bytes, and needs the explicit length because it starts with NUL.
        EXPECT_EQ(out.log.find("tpass"), std::string::npos) << out.log;
        EXPECT_EQ(out.log.find(Base64::encode(std::string("tpass"))), std::string::npos) << out.log;
        EXPECT_EQ(out.log.find(Base64::encode(std::string("\0tuser\0tpass", 12))), std::string::npos)
            << out.log;
        // Hiding credentials must not empty the log: the client's other commands (">>") and the
        // server's replies ("<<") are still expected.
        EXPECT_NE(out.log.find(">> STARTTLS"), std::string::npos) << out.log;
        EXPECT_NE(out.log.find("<< 250"), std::string::npos) << out.log;
    }
    // LOGIN sends the two values on separate lines, so a second redacted line must follow the
    // first.
    Outcome login = send("tpass", MailTransportSmtp::AUTH_LOGIN, "Subject: x\r\n\r\nbody", true);
    size_t first = login.log.find(">> ~~ REDACTED ~~");
    EXPECT_NE(login.log.find(">> ~~ REDACTED ~~", first + 1), std::string::npos)
        << login.log;  // user and password
}

TEST_F(SmtpPeerTest, WrongPasswordFailsWithTheServersReply) {
    Outcome out = send("wrong", MailTransportSmtp::AUTH_PLAIN, "Subject: x\r\n\r\nbody", true);
    EXPECT_FALSE(out.success);
    // 535 is the SMTP reply code for rejected credentials. The error has to begin with the
    // server's own reply and not with a general transfer error.
    EXPECT_EQ(out.error.substr(0, 4), "535 ") << out.error;
    EXPECT_EQ(out.log.find("wrong"), std::string::npos);
}

TEST_F(SmtpPeerTest, OptionalStartTlsIsUsedWhenOffered) {
    // The log argument is spelled out just to reach the one after it. The other tests use the
    // default, STARTTLS_REQUIRED.
    Outcome out = send("tpass", MailTransportSmtp::AUTH_PLAIN, "Subject: x\r\n\r\nbody", false,
                       MailTransportSmtp::STARTTLS_OPTIONAL);
    EXPECT_TRUE(out.success) << out.error;
}

}  // namespace
