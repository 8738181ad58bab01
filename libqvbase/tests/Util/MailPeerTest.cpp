/*
 * Builds one mail with nested parts, renders it, and checks how Python's email package reads it.
 * Mail::send hands the rendered text to Capture, qvtest::run passes that text to python3 on
 * standard input, and kParser prints what it decoded. The test assembles the same listing from its
 * own inputs, so the check is a single string comparison. Going through a second implementation
 * means that an encoding mistake cannot be hidden by a matching mistake in the reader.
 */
#include <gtest/gtest.h>

#include <random>

#include "Util/Hash.h"
#include "Util/Mail.h"
#include "Util/MailTransport.h"
#include "Util/StringUtil.h"
#include "support/TestSupport.h"

namespace {

struct Capture : MailTransport {
    std::string message;
    void send(const std::string&, std::list<std::string>, std::string&& m) override {
        message = std::move(m);
    }
};

// Parses the message with Python's own mail parser and prints, one item per
// line, what a mail reader would see: decoded headers, then each part of the
// tree as depth, type, file name, Content-ID and the hex of its decoded body.
const char* const kParser = R"PY(
import sys, email, email.policy, hashlib
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
out = []
def line(*a): out.append("|".join(str(x) for x in a))
line("from", *[(x.display_name, x.addr_spec) for x in msg["From"].addresses])
line("to", *[(x.display_name, x.addr_spec) for x in msg["To"].addresses])
line("subject", msg["Subject"])
line("organization", msg["Organization"])
line("date-parsed", msg["Date"].datetime is not None)
line("message-id", msg["Message-ID"] is not None)
def walk(part, depth):
    for d in part.defects:
        line("defect", type(d).__name__)
    if part.is_multipart():
        line(depth, part.get_content_type(), part.preamble)
        for p in part.iter_parts():
            walk(p, depth + 1)
    else:
        data = part.get_payload(decode=True)
        line(depth, part.get_content_type(), part.get_filename(), part["Content-ID"],
             data.hex() if len(data) < 100 else "sha256:" + hashlib.sha256(data).hexdigest())
walk(msg, 0)
sys.stdout.write("\n".join(out) + "\n")
)PY";

// Must give the same lower-case digits as Python's bytes.hex(). The loop variable is unsigned so
// that a byte such as 0xc3 gives the indexes 12 and 3, "c3", and not a negative index.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Counterpart of hexdigest() in kParser, which prints a digest in place of the hex once a body has
// 100 bytes or more. The digits have to be lower case to match.
std::string sha256(const std::string& s) {
    auto d = Hash::hash(s, Hash::SHA256);
    return StringUtil::toHex(d.data(), d.size(), false);
}

}  // namespace

TEST(MailPeer, PythonReadsTheMessageByteExact) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    qvtest::TempDir dir;
    // The fixed seed gives the same 5000 bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::string binary(5000, '\0');
    for (auto& c : binary) c = static_cast<char>(gen());
    const std::string pdf = dir.write("report.pdf", binary);
    // The length is explicit because a NUL sits at index 10: 10 + 1 + 1 + 6 = 18 bytes. Without it
    // the string would end after "in memory ".
    const std::string memory("in memory \x00\xff bytes", 18);

    Mail m;
    m.setFrom("sender@example.org", "J\xc3\xbcrgen <Admin>");
    m.addTo("a@example.net", "Doe, John");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \x9f escape.
    m.addTo("b@example.net",
            "Gr\xc3\xbc\xc3\x9f"
            "e Team");
    m.addTo("c@example.net", "");
    m.addTo("d@example.net", std::string(60, 'd') + "\xc3\xa9");
    m.setSubject(
        "Gr\xc3\xbc\xc3\x9f"
        "e: a_b (test) \"q\" =? \xe2\x82\xac");
    m.setOrganization("Example \xc3\x84G, Inc.");
    auto& body = m.body();
    body.setContentType("multipart/mixed");
    auto& alt = body.addChild("multipart/related");
    auto& text = alt.addChild("multipart/alternative");
    text.addChild("text/plain")
        .setContent(
            "Gr\xc3\xbc\xc3\x9f"
            "e\r\nline two");
    text.addChild("text/html")
        .setContent(
            "<p>Gr\xc3\xbc\xc3\x9f"
            "e <img src=\"cid:logo@x\"></p>");
    auto& logo = alt.addChild("image/png");
    // Eight bytes: 0x89, "PNG", CR, LF, 0x1a, LF. The setInline call that follows makes the part
    // appear with a Content-ID and without its file name, hence "None|<logo@x>" in the expected
    // text.
    logo.setContentFile("logo.png", reinterpret_cast<const unsigned char*>("\x89PNG\r\n\x1a\n"), 8);
    logo.setInline("logo@x");
    // The empty type leaves the choice to the file name: .pdf becomes application/pdf. Only the
    // last path component may show up in the message, not the temporary directory.
    body.addChild("").setContentFile(pdf);
    body.addChild("").setContentFile("data.bin", reinterpret_cast<const unsigned char*>(memory.data()),
                                     memory.size());

    Capture t;
    m.send(t);
    auto r = qvtest::run({"/usr/bin/python3", "-c", kParser}, t.message);
    ASSERT_EQ(0, r.exitCode) << r.err;

    // Lines follow the order in which kParser walks the tree, with the depth first. A defect
    // noticed by Python would print an extra "defect" line, so equality also proves that there
    // were none in the parts it walked.
    const std::string expected =
        "from|('J\xc3\xbcrgen <Admin>', 'sender@example.org')\n"
        "to|('Doe, John', 'a@example.net')|('Gr\xc3\xbc\xc3\x9f"
        "e Team', 'b@example.net')|"
        "('', 'c@example.net')|('" +
        std::string(60, 'd') +
        "\xc3\xa9', 'd@example.net')\n"
        "subject|Gr\xc3\xbc\xc3\x9f"
        "e: a_b (test) \"q\" =? \xe2\x82\xac\n"
        "organization|Example \xc3\x84G, Inc.\n"
        "date-parsed|True\n"
        "message-id|True\n"
        "0|multipart/mixed|This is a multi-part message in MIME format.\n"
        "1|multipart/related|None\n"
        "2|multipart/alternative|None\n"
        "3|text/plain|None|None|" +
        hex("Gr\xc3\xbc\xc3\x9f"
            "e\r\nline two") +
        "\n"
        "3|text/html|None|None|" +
        hex("<p>Gr\xc3\xbc\xc3\x9f"
            "e <img src=\"cid:logo@x\"></p>") +
        "\n"
        "2|image/png|None|<logo@x>|" +
        hex("\x89PNG\r\n\x1a\n") +
        "\n"
        "1|application/pdf|report.pdf|None|sha256:" +
        sha256(binary) +
        "\n"
        "1|application/octet-stream|data.bin|None|" +
        hex(memory) + "\n";
    EXPECT_EQ(expected, r.out);
}
