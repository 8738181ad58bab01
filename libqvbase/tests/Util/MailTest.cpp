/*
 * Checks the text that Mail produces, and what it refuses to produce, without a network. Tests
 * fill a Mail, call send with a Capture as the transport, and then compare the recorded envelope
 * and message with literal strings. Header encoding and the rendering of a single part are also
 * called directly. For refused mails the tests look at two things: the exception, and a call count
 * of zero, which shows that nothing had reached the transport. Many comparisons depend on the
 * exact header order, so a change to that order in Mail breaks several tests at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "Util/Mail.h"
#include "Util/MailTransport.h"
#include "support/TestSupport.h"

namespace {

// The counter separates "send was never called" from "an empty message was sent", which the empty
// strings alone could not tell apart. A second send overwrites the other fields.
struct Capture : MailTransport {
    int calls = 0;
    std::string from;
    std::list<std::string> recipients;
    std::string message;
    void send(const std::string& f, std::list<std::string> r, std::string&& m) override {
        ++calls;
        from = f;
        recipients = std::move(r);
        message = std::move(m);
    }
};

// The least that send accepts: sender, one recipient and subject. The sender needs an "@" because
// the generated Message-ID takes its domain from there.
Mail basicMail() {
    Mail m;
    m.setFrom("sender@example.org", "");
    m.addTo("rcpt@example.net", "");
    m.setSubject("Hello");
    return m;
}

// The value of the first header line called `name` after the From line.
std::string header(const std::string& msg, const std::string& name) {
    // The leading line break ties the match to the start of a line, so a name inside a value is
    // not found. It also means that the very first header cannot be found. The comparison is
    // case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    auto pos = msg.find(key);
    if (pos == std::string::npos) return "<none>";
    pos += key.size();
    // Stops at the first line break, so a folded header would yield just its first line.
    return msg.substr(pos, msg.find("\r\n", pos) - pos);
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

}  // namespace

TEST(Mail, EncodesHeaderText) {
    Mail m;
    // With the two bytes of the u-umlaut this makes 71 bytes. The 69 x's are 23 groups of three,
    // each "eHh4", and the last two bytes become "w7w=". Short text with non-ASCII bytes uses the
    // Q form instead, as the neighbouring cases show.
    const std::string long69(69, 'x');
    struct Case {
        std::string text;
        // Selects the stricter rules for display names: "a<b" stays as it is when false, but is
        // encoded when true.
        bool phrase;
        // In the Q form a space turns into "_", so a real underscore has to be written as "=5f" to
        // stay distinguishable. The hex digits are lower case.
        std::string expected;
    } cases[] = {
        {"", true, ""},
        {"Plain subject", false, "Plain subject"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         false, "=?UTF-8?Q?Gr=c3=bc=c3=9fe?="},
        {long69 + "\xc3\xbc", false, "=?UTF-8?B?" + repeat("eHh4", 23) + "w7w=?="},
        {"a<b", true, "=?UTF-8?B?YTxi?="},
        {"a<b", false, "a<b"},
        {"back\\slash", true, "=?UTF-8?B?YmFja1xzbGFzaA==?="},
        {"a_b c\t\xc3\xa4", false, "=?UTF-8?Q?a=5fb_c=09=c3=a4?="},
        {"(x)@\"y\",./:;<=>?[]\xc3\xa4", false,
         "=?UTF-8?Q?=28x=29=40=22y=22=2c=2e=2f=3a=3b=3c=3d=3e=3f=5b=5d=c3=a4?="},
        // Line breaks never stay raw, ASCII or not.
        {"Hi\r\nBcc: x@y", false, "=?UTF-8?Q?Hi=0d=0aBcc=3a_x=40y?="},
        {"Doe\nJohn", true, "=?UTF-8?Q?Doe=0aJohn?="},
        {std::string(60, 'a') + "\n", false, "=?UTF-8?B?" + repeat("YWFh", 20) + "Cg==?="},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, m.encode(c.text, c.phrase)) << c.text;
}

// Each case leaves out exactly one of the three required fields, so the error text must name that
// field.
TEST(Mail, RefusesIncompleteMessages) {
    struct Case {
        std::string from, to, subject, error;
    } cases[] = {
        {"", "r@x", "s", "Missing sender address ('From:')"},
        {"f@x", "", "s", "Missing recipient address ('To:')"},
        {"f@x", "r@x", "", "Missing subject"},
    };
    for (const auto& c : cases) {
        Mail m;
        m.setFrom(c.from, "");
        // For the second case the recipient list has to stay empty; adding an empty address would
        // test something else.
        if (!c.to.empty()) m.addTo(c.to, "");
        m.setSubject(c.subject);
        Capture t;
        try {
            m.send(t);
            ADD_FAILURE() << "sent without " << c.error;
        } catch (const Mail::MailException& e) {
            EXPECT_EQ(c.error, e.what());
        }
        EXPECT_EQ(0, t.calls);
    }
    // Without an "@" in the sender no domain can be cut out for the Message-ID, and that surfaces
    // as std::out_of_range and not as a MailException.
    Mail noDomain = basicMail();
    noDomain.setFrom("nodomain", "");
    Capture t;
    EXPECT_THROW(noDomain.send(t), std::out_of_range);
    // A Message-ID given by the caller removes the need for a domain, so the same mail now goes
    // out. The name is matched without regard to case. The final count of 1 also shows that the
    // failed attempt did not reach the transport.
    noDomain.setHeader("Message-Id", "<given@x>");
    noDomain.send(t);
    EXPECT_EQ(1, t.calls);
}

TEST(Mail, SinglePartMessageLayout) {
    Mail m = basicMail();
    m.setFrom("sender@example.org", "Doe, John");
    m.setOrganization("\xc3\x84rger GmbH");
    // Set in reverse order and with one name twice: the output must list the extra headers sorted
    // by name, with the later X-Alpha value replacing the earlier one.
    m.setHeader("X-Zeta", "last");
    m.setHeader("X-Alpha", "first");
    m.setHeader("X-Alpha", "replaced");
    Capture t;
    m.send(t);
    ASSERT_EQ(1, t.calls);
    EXPECT_EQ("sender@example.org", t.from);
    EXPECT_EQ(std::list<std::string>{"rcpt@example.net"}, t.recipients);
    const std::string& msg = t.message;
    // Position 0 means that the message starts with From, without a leading line break. The comma
    // in the name calls for quotes, while the non-ASCII organization is encoded.
    EXPECT_EQ(
        0u,
        msg.find("From: \"Doe, John\" <sender@example.org>\r\nOrganization: =?UTF-8?Q?=c3=84rger_GmbH?=\r\n"
                 "Message-ID: <"));
    EXPECT_NE(std::string::npos, msg.find("@example.org>\r\nTo: rcpt@example.net\r\nDate: "));
    // A single-part mail carries no MIME-Version; the multipart test expects one between To and
    // Date.
    EXPECT_EQ(std::string::npos, msg.find("MIME-Version"));
    EXPECT_NE(std::string::npos,
              msg.find("\r\nSubject: Hello\r\nX-Alpha: replaced\r\nX-Zeta: last\r\nContent-Type: text/plain; "
                       "charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"));
    EXPECT_TRUE(msg.size() >= 2 && msg.compare(msg.size() - 2, 2, "\r\n") == 0)
        << "empty text ends the headers";
    // The value is "<", then a 36-character UUID, then "@", which puts "@example.org>" at index
    // 37.
    EXPECT_EQ(1u + 36, header(msg, "Message-ID").find("@example.org>")) << "<uuid@domain>";

    m.body().setContent("Body text");
    // The same mail is sent again, so send must leave it reusable. The caller's spelling of the
    // name is kept and suppresses the generated "Message-ID:" line.
    m.setHeader("MESSAGE-ID", "<mine@x>");
    m.setHeader("Date", "Thu, 01 Jan 1970 00:00:00 +0000");
    m.send(t);
    EXPECT_EQ(std::string::npos, t.message.find("Message-ID:"));
    EXPECT_NE(std::string::npos, t.message.find("\r\nMESSAGE-ID: <mine@x>"));
    EXPECT_NE(std::string::npos, t.message.find("\r\nDate: Thu, 01 Jan 1970"));
    EXPECT_NE(std::string::npos, t.message.find("\r\nDate: ", t.message.find("\r\nDate: ") + 1));
    // 17 is the length of "8bit", two line breaks and "Body text": 4 + 4 + 9. The message ends
    // with the body, with nothing appended.
    EXPECT_EQ("8bit\r\n\r\nBody text", t.message.substr(t.message.size() - 17));
}

// Folding happens between entries only: an address of 92 characters gets a line of its own and is
// not split. Duplicate recipients are kept in the header as well as in the envelope.
TEST(Mail, FoldsTheToHeader) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rcpts;
        std::string expected;
    } cases[] = {
        {{{"a@x", ""}, {"b@x", "Doe, John"}, {"c@x", "C"}}, "To: a@x, \"Doe, John\" <b@x>, C <c@x>"},
        {{{"a@x", ""}, {"a@x", ""}}, "To: a@x, a@x"},
        // 4 + 36 + 1 + 36 = 77 fits; the third entry would pass 80.
        {{{std::string(34, 'a') + "@x", ""}, {std::string(34, 'b') + "@x", ""}, {"c@x", ""}},
         "To: " + std::string(34, 'a') + "@x, " + std::string(34, 'b') + "@x,\r\n c@x"},
        {{{"a@x", ""}, {std::string(90, 'l') + "@x", ""}, {"b@x", ""}},
         "To: a@x,\r\n " + std::string(90, 'l') + "@x,\r\n b@x"},
    };
    for (const auto& c : cases) {
        Mail m;
        m.setFrom("f@x", "");
        m.setSubject("s");
        // The envelope holds bare addresses in the order they were added, whatever the display
        // names or folds in the header.
        std::list<std::string> expectedEnvelope;
        for (const auto& [a, n] : c.rcpts) {
            m.addTo(a, n);
            expectedEnvelope.push_back(a);
        }
        Capture t;
        m.send(t);
        // Adding 2 skips the line break before "To:". The slice runs up to Date, the next header
        // in these mails, so that continuation lines are included; stopping at the first line
        // break would lose them.
        auto start = t.message.find("\r\nTo: ") + 2;
        auto end = t.message.find("\r\nDate: ");
        EXPECT_EQ(c.expected, t.message.substr(start, end - start));
        EXPECT_EQ(expectedEnvelope, t.recipients);
    }
}

// The type comes from the file name's ending alone, and the comparison is case-sensitive: ".JPG"
// is unknown and falls back to application/octet-stream.
TEST(Mail, DetectsMimeTypeFromFileName) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/tmp/report.pdf", "application/pdf"},
        {"a.gif", "image/gif"},
        {"a.jpg", "image/jpeg"},
        {"photo.JPG", "application/octet-stream"},
        {"a.png", "image/png"},
        {"a.svg", "image/svg+xml"},
        {"notes.txt", "text/plain"},
        {"archive.tar", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        Mail::MailPart p("");
        // This overload takes the bytes from memory, so the path serves as a name and needs no
        // file on disk.
        p.setContentFile(c.path, reinterpret_cast<const unsigned char*>("x"), 1);
        EXPECT_EQ(c.type, p.getContentType()) << c.path;
    }
    // A type given up front wins over the one the file name suggests.
    Mail::MailPart typed("text/csv");
    typed.setContentFile("/tmp/report.pdf");
    EXPECT_EQ("text/csv", typed.getContentType());

    Mail::MailPart p("");
    p.setContentFile("/tmp/report.pdf", reinterpret_cast<const unsigned char*>("abc"), 3);
    // A rendered part starts with a line break, which completes the boundary line before it, and
    // ends right after its content. "abc" becomes "YWJj", and /tmp/ is dropped from the name.
    std::ostringstream out;
    p.render(out);
    EXPECT_EQ(
        "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
        "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj",
        out.str());
}

TEST(Mail, RendersNestedPartsWithFreshBoundaries) {
    Mail m = basicMail();
    auto& body = m.body();
    body.setContentType("multipart/mixed");
    auto& alt = body.addChild("multipart/alternative");
    alt.addChild("text/plain").setContent("plain");
    alt.addChild("text/html").setContent("<p>html</p>");
    auto& img = body.addChild("image/png");
    // The four bytes encode to "iVBORw==". As the part is made inline afterwards, its headers show
    // a Content-ID and no file name.
    img.setContentFile("logo.png", reinterpret_cast<const unsigned char*>("\x89PNG"), 4);
    img.setInline("logo@x");
    EXPECT_TRUE(body.hasChildren());

    Capture t;
    m.send(t);
    // A copy, because the second send overwrites t.message.
    const std::string first = t.message;
    EXPECT_NE(std::string::npos, first.find("\r\nMIME-Version: 1.0\r\nDate: "));
    EXPECT_NE(std::string::npos,
              first.find("\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\n"
                         "Content-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                         "iVBORw==\r\n--"));
    auto b = first.find("boundary=\"");
    ASSERT_NE(std::string::npos, b);
    // boundary=" is 10 characters long and the value 24. The first hit belongs to the outermost
    // multipart, whose header comes before those of its children.
    const std::string boundary = first.substr(b + 10, 24);
    EXPECT_EQ("--------", boundary.substr(0, 8));
    EXPECT_NE(std::string::npos,
              first.find("8bit\r\n\r\nThis is a multi-part message in MIME format.\r\n--" + boundary +
                         "\r\nContent-Type: multipart/alternative; boundary=\""));
    // The closing line adds six characters to the boundary: a line break, two dashes before and
    // two after. Nothing follows it.
    EXPECT_EQ("\r\n--" + boundary + "--", first.substr(first.size() - boundary.size() - 6));
    m.send(t);
    EXPECT_EQ(std::string::npos, t.message.find(boundary)) << "each send makes new boundaries";
}

TEST(Mail, LineBreaksAreEncodedOrRefused) {
    // Encoded: display names, subject and organization.
    {
        Mail m = basicMail();
        m.setFrom("sender@example.org", "Eve\r\nBcc: victim@x");
        m.addTo("b@x", "Mallory\nCc: other@x");
        m.setSubject("Hi\r\nBcc: victim@x");
        m.setOrganization("Org\r\nX-Evil: 1");
        Capture t;
        m.send(t);
        ASSERT_EQ(1, t.calls);
        // Searching for the bare line feed covers both "\r\n" and "\n" as the start of a forged
        // header line.
        EXPECT_EQ(std::string::npos, t.message.find("\nBcc:"));
        EXPECT_EQ(std::string::npos, t.message.find("\nCc:"));
        EXPECT_EQ(std::string::npos, t.message.find("\nX-Evil:"));
        EXPECT_EQ(std::list<std::string>({"rcpt@example.net", "b@x"}), t.recipients);
    }
    // Refused: addresses, extra headers, attachment names, content ids and types.
    std::vector<std::function<void(Mail&)>> attacks = {
        [](Mail& m) { m.setFrom("a@x\r\nBcc: v@x", ""); },
        [](Mail& m) { m.addTo("b@x\nBcc: v@x", ""); },
        [](Mail& m) { m.setHeader("X-Tag", "v\r\nBcc: v@x"); },
        [](Mail& m) { m.setHeader("X-Tag\r\nBcc", "v@x"); },
        [](Mail& m) { m.setHeader("X-Tag", std::string("a\0b", 3)); },
        [](Mail& m) {
            m.body().setContentType("multipart/mixed");
            m.body().addChild("").setContentFile("x\r\nBcc: v@x.txt",
                                                 reinterpret_cast<const unsigned char*>("x"), 1);
        },
        [](Mail& m) {
            m.body().setContentType("multipart/mixed");
            auto& p = m.body().addChild("image/png");
            // Type and file name are valid here, so the refusal can come only from the content id
            // set next.
            p.setContentFile("a.png", reinterpret_cast<const unsigned char*>("x"), 1);
            p.setInline("id\r\nBcc: v@x");
        },
        [](Mail& m) { m.body().setContentType("text/plain\r\nBcc: v@x"); },
    };
    for (size_t i = 0; i < attacks.size(); ++i) {
        Mail m = basicMail();
        // Runs outside EXPECT_THROW, so the setters have to accept the value; it is send that must
        // refuse it, before it calls the transport.
        attacks[i](m);
        Capture t;
        EXPECT_THROW(m.send(t), Mail::MailException) << i;
        EXPECT_EQ(0, t.calls) << i;
    }
}

TEST(Mail, UnreadableAttachmentFailsTheMessage) {
    qvtest::TempDir dir;
    const std::string secret = dir.write("secret.txt", "data");
    chmod(secret.c_str(), 0);
    // Three ways for reading to fail: no such file, a directory, and a file without read
    // permission.
    const std::string paths[] = {dir.file("missing.pdf"), dir.path(), secret};
    for (const auto& path : paths) {
        if (path == secret && geteuid() == 0) continue;  // root reads it anyway
        Mail m = basicMail();
        m.body().setContentType("multipart/mixed");
        m.body().addChild("text/plain").setContent("see attachment");
        // Naming an unreadable file is not an error yet. The file is read during send, and the
        // exception has to come from there with the path in its text.
        m.body().addChild("").setContentFile(path);
        Capture t;
        try {
            m.send(t);
            ADD_FAILURE() << "sent with " << path;
        } catch (const Mail::MailException& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(path)) << e.what();
        }
        EXPECT_EQ(0, t.calls);
    }
    // Empty data held in memory is an empty attachment, never a file of that name.
    Mail m = basicMail();
    m.body().setContentType("multipart/mixed");
    // The name is that of the existing file, so a mistaken read would show: it would either fail
    // on the permissions or, for root, put "ZGF0YQ==" into the message.
    m.body().addChild("").setContentFile(dir.file("secret.txt"), nullptr, 0);
    Capture t;
    m.send(t);
    // The three line breaks are the end of the header, the blank line, and the one that belongs to
    // the boundary. There is no content between them.
    EXPECT_NE(std::string::npos, t.message.find("base64\r\n\r\n\r\n--"));
}
