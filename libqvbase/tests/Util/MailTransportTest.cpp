/*
 * Tests two ways of sending mail: over SMTP with libcurl, and by running a sendmail-like program.
 * The SMTP cases need no server; they check the connection count per host, the state after a
 * failed send, the URL, and the log made from libcurl debug data fed in by hand. The sendmail
 * cases let the transport run a small shell script, then compare what the script recorded or the
 * text of the exception. Host limits are set by a static call, not on an instance, so the cases
 * use different host names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Util/MailTransportSendmail.h"
#include "Util/MailTransportSmtp.h"
#include "support/TestSupport.h"

namespace {

// The connection arrives in a unique_ptr parameter, so this empty callback destroys it on return.
MailTransportSmtp::callback_t ignore() {
    return [](unsigned long, bool, std::unique_ptr<MailTransportSmtp::SmtpConnection>) {};
}

// Construction alone takes a place in the host's count, without any send. Tests therefore steer
// the count by holding or resetting the returned pointer.
std::unique_ptr<MailTransportSmtp> transport(
    const std::string& host, MailTransportSmtp::TlsModes tls = MailTransportSmtp::STARTTLS_REQUIRED) {
    return std::make_unique<MailTransportSmtp>(1, host, "25", "", "", MailTransportSmtp::AUTH_ANY, tls,
                                               ignore());
}

TEST(MailTransportSmtpTest, RefusesTheFourthConnectionToOneHost) {
    auto a = transport("limit.test"), b = transport("limit.test"), c = transport("limit.test");
    try {
        // Reaching the next line means the constructor did not throw, as a, b and c already hold
        // the three places.
        transport("limit.test");
        FAIL();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "Maximum concurrent connections reached for SMTP host limit.test");
    }
    auto other = transport("other.test");  // counted per host
    // Reset first: a plain assignment would build the new transport while the old b still counted,
    // and so meet the limit again.
    b.reset();
    EXPECT_NO_THROW(b = transport("limit.test"));

    MailTransportSmtp::setHostConnectionLimit("single.test", 1);
    auto only = transport("single.test");
    EXPECT_THROW(transport("single.test"), std::overflow_error);
    only.reset();
    EXPECT_NO_THROW(transport("single.test"));
}

TEST(MailTransportSmtpTest, FailedStartReleasesTheConnection) {
    // No loop is bound in this binary's tests, so starting fails.
    MailTransportSmtp::setHostConnectionLimit("start.test", 1);
    auto t = transport("start.test");
    std::string message = "Subject: x\r\n\r\nbody";
    // The transport counts as used from here on, although nothing was sent.
    EXPECT_THROW(t->send("a@example.test", {"b@example.test"}, std::move(message)), std::runtime_error);
    // t is still alive and the limit is 1, so this succeeds only if the failed send gave the place
    // back.
    EXPECT_NO_THROW(transport("start.test"));  // the count went with it
    try {
        t->enableLog();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Email already sent");
    }
    std::string again = "x";
    EXPECT_THROW(t->send("a@example.test", {"b@example.test"}, std::move(again)), std::runtime_error);
}

TEST(MailTransportSmtpTest, BuildsUrlFromTlsMode) {
    // STARTTLS begins on an unencrypted connection, so this mode keeps the smtp scheme; SMTPS
    // gives smtps. The port comes from the argument in both.
    MailTransportSmtp::SmtpConnection plain(1, "h.test", "587", "", "", MailTransportSmtp::AUTH_ANY,
                                            MailTransportSmtp::STARTTLS_OPTIONAL, ignore());
    MailTransportSmtp::SmtpConnection tls(1, "h.test", "465", "", "", MailTransportSmtp::AUTH_ANY,
                                          MailTransportSmtp::SMTPS, ignore());
    EXPECT_EQ(plain.getUrl(), "smtp://h.test:587");
    EXPECT_EQ(tls.getUrl(), "smtps://h.test:465");
}

TEST(MailTransportSmtpTest, LogRecordsDialogueAndKeepsLastPermanentError) {
    MailTransportSmtp::SmtpConnection c(1, "log.test", "25", "", "", MailTransportSmtp::AUTH_ANY,
                                        MailTransportSmtp::STARTTLS_OPTIONAL, ignore());
    // Calls the debug callback directly, with a pointer and a length as libcurl does, so no
    // transfer is needed.
    auto feed = [&c](curl_infotype type, std::string text) {
        c.curlCb_logReader(type, text.data(), text.size());
    };
    feed(CURLINFO_TEXT, "Connected\n");
    // A 334 reply asks for login data, so the client's next line is logged as redacted. The MAIL
    // FROM line after it appears in full again.
    feed(CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n");
    feed(CURLINFO_HEADER_OUT, "dXNlcg==\r\n");
    feed(CURLINFO_HEADER_OUT, "MAIL FROM:<a@b>\r\n");
    feed(CURLINFO_HEADER_IN, "550 No such user\r\n");
    // Neither this line nor the 451 replaces the stored error: one has a hyphen after its code,
    // the other is a temporary failure.
    feed(CURLINFO_HEADER_IN, "550-continued\r\n");
    feed(CURLINFO_HEADER_IN, "451 later\r\n");
    // Message data is left out of the log altogether.
    feed(CURLINFO_DATA_OUT, "secret body\r\n");
    EXPECT_EQ(
        c.getLog(),
        "** Connected\n<< 334 VXNlcm5hbWU6\n>> ~~ REDACTED ~~\n>> MAIL FROM:<a@b>\n<< 550 No such user\n"
        "<< 550-continued\n<< 451 later\n");
    EXPECT_STREQ(c.getError(), "550 No such user");
}

class SendmailTest : public ::testing::Test {
protected:
    // A stand-in program that records its arguments and input.
    std::string program(const std::string& tail) {
        // The script writes one argument per line, then reads its input to the end, and only then
        // runs tail. The transport can thus deliver the whole message before the program exits or
        // dies.
        std::string path = dir.write("sendmail", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("args") +
                                                     "'\ncat > '" + dir.file("input") + "'\n" + tail + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    qvtest::TempDir dir;
};

TEST_F(SendmailTest, PipesTheMessageToTheProgram) {
    MailTransportSendmail t(program("exit 0"));
    std::string message = "Subject: x\r\n\r\n.\r\nbody with \0 byte";
    // Added on its own so that the message ends in a zero byte, which must reach the program too.
    message.push_back('\0');
    std::string copy = message;
    t.send("a@example.test", {"ignored@example.test"}, std::move(copy));
    // With -t the program takes the recipients from the message headers, so the address passed to
    // send() is not among the arguments. With -oi a line holding a single dot does not end the
    // message.
    EXPECT_EQ(qvtest::readFile(dir.file("args")), "-oi\n-t\n-f\na@example.test\n");
    EXPECT_EQ(qvtest::readFile(dir.file("input")), message);
}

TEST_F(SendmailTest, ReportsExitCodesSignalsAndStartFailures) {
    // In the second case $$ is the script's own process id, so the shell kills itself.
    struct Case {
        std::string tail, suffix;
    } cases[] = {{"exit 75", " returned with exit code 75"}, {"kill -9 $$", " terminated by signal 9"}};
    for (const auto& c : cases) {
        std::string path = program(c.tail);
        MailTransportSendmail t(path);
        try {
            t.send("a@example.test", {}, std::string("m"));
            FAIL() << c.tail;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), path + c.suffix);
        }
    }
    // Construction is outside the try block: a missing program is reported by send(), not by the
    // constructor.
    MailTransportSendmail missing(dir.file("absent"));
    try {
        missing.send("a@example.test", {}, std::string("m"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "Can't run " + dir.file("absent") + ": No such file or directory");
    }
}

// Since the program is spawned without a shell, a bare name such as
// "sendmail" was no longer looked up on the PATH.
TEST_F(SendmailTest, ProgramNameWithoutSlashIsFoundOnThePath) {
    std::string dirPath = program("exit 0");
    dirPath.resize(dirPath.rfind('/'));
    const char* old = getenv("PATH");
    // Copied, because the setenv() below may invalidate the pointer from getenv().
    const std::string saved = old ? old : "";
    // The test directory goes first, so its script is found before any sendmail installed on the
    // system.
    setenv("PATH", (dirPath + ":" + saved).c_str(), 1);
    MailTransportSendmail found("sendmail");
    EXPECT_NO_THROW(found.send("a@example.test", {}, std::string("via path")));
    MailTransportSendmail absent("qv-no-such-sendmail");
    EXPECT_EQ(qvtest::errorText([&] { absent.send("a@example.test", {}, std::string("m")); }),
              "Can't run qv-no-such-sendmail: No such file or directory");
    // The environment belongs to the whole process, so the saved value is put back for later
    // tests.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(qvtest::readFile(dir.file("input")), "via path");
}

TEST_F(SendmailTest, RefusesSendersThatAreNotPlainAddresses) {
    std::string path = program("exit 0");
    MailTransportSendmail t(path);
    // Nothing, a leading dash that could be read as an option, a blank, a line break that would
    // add a header, and a quoted local part.
    for (std::string from : {"", "-X/tmp/log", "a@b c", "a@b\r\nBcc: x", "\"q\"@b"}) {
        try {
            t.send(from, {}, std::string("m"));
            FAIL() << from;
        } catch (const std::runtime_error& e) {
            // rfind() with position 0 can match only at the start, so this checks the prefix and
            // leaves the rest of the text open.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid sender address: ", 0), 0u);
        }
    }
    EXPECT_NE(::access(dir.file("args").c_str(), F_OK), 0);  // never started
}

}  // namespace
