/*
 * Turns a Mail object into one message text and passes it to a transport. send() checks the
 * fields, writes the message headers and then lets the body tree render itself recursively, each
 * part adding its own headers and content. Header lines are written with the line break in front,
 * which lets render() continue the header block that send() left open. The whole text is complete
 * before the transport is called, so an exception while rendering means that nothing is submitted.
 */
#include "Util/Mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "Util/Base64.h"
#include "Util/Date.h"
#include "Util/MailTransport.h"
#include "Util/StringUtil.h"
#include "Util/UUID.h"

namespace {

const char* const kBoundaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
const char* const kCrlf = "\r\n";

// Bytes that must never reach a header line raw: they would end the line or
// the header block.
bool breaksLine(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

bool hasLineBreak(const std::string& s) {
    for (char c : s)
        if (breaksLine(c)) return true;
    return false;
}

void refuseLineBreak(const std::string& value, const char* what) {
    if (hasLineBreak(value)) throw Mail::MailException(std::string(what) + " contains a line break");
}

bool qSpecial(unsigned char c) {
    return std::strchr("_\"@(),./:;<=>?[]", c) != nullptr;
}

std::string readAttachment(const std::string& path) {
    auto fail = [&path](int err) {
        return Mail::MailException("Cannot read attachment '" + path + "': " + std::strerror(err));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close() may change errno.
            int err = errno;
            ::close(fd);
            throw fail(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------
// MailPart

Mail::MailPart::MailPart(std::string contentType) : _contentType(std::move(contentType)) {}

// A std::list does not move its elements, so references handed out earlier survive further
// children.
Mail::MailPart& Mail::MailPart::addChild(std::string contentType) {
    return _children.emplace_back(std::move(contentType));
}

void Mail::MailPart::setContentFile(std::string path) {
    _contentFile = std::move(path);
    _inMemory = false;
    if (_contentType.empty()) detectMime();
}

// The path overload runs first, because it clears _inMemory and fills an empty content type from
// the name; the flag is set after it. The data is encoded here, so the caller's buffer is not
// needed after the call.
void Mail::MailPart::setContentFile(std::string fileName, const unsigned char* data, unsigned long length) {
    setContentFile(std::move(fileName));
    _encodedData = Base64::encode(data, length, false, 72);
    _inMemory = true;
}

// Replaces the content type even when one is set; setContentFile() therefore calls it only for an
// empty one.
void Mail::MailPart::detectMime() {
    static const std::pair<const char*, const char*> table[] = {
        {".gif", "image/gif"}, {".jpg", "image/jpeg"},    {".pdf", "application/pdf"},
        {".png", "image/png"}, {".svg", "image/svg+xml"}, {".txt", "text/plain"},
    };
    for (const auto& [ending, type] : table) {
        if (StringUtil::endsWith(_contentFile, ending)) {
            _contentType = type;
            return;
        }
    }
    _contentType = "application/octet-stream";
}

// Writes the headers, content and children of this part. It starts with a line break, which ends
// the header or boundary line the caller left open. A non-empty file name makes the part a file
// sent as base64; otherwise _content is written as it stands. The checks come before any output.
void Mail::MailPart::render(std::ostream& out) const {
    const auto slash = _contentFile.rfind('/');
    const std::string fileName = slash == std::string::npos ? _contentFile : _contentFile.substr(slash + 1);
    refuseLineBreak(_contentType, "Content type");
    refuseLineBreak(_inlineId, "Content-ID");
    refuseLineBreak(fileName, "Attachment file name");

    std::string boundary;
    out << kCrlf << "Content-Type: " << _contentType;
    if (!_children.empty()) {
        // Each multipart node draws its own boundary, so nested parts can be told apart and text
        // is unlikely to contain one by chance.
        boundary = "--------" + StringUtil::createRandomString(16, kBoundaryAlphabet);
        out << "; boundary=" << quoted(boundary);
    } else if (!_inlineId.empty() || fileName.empty()) {
        // An inline image, for example, gets neither a charset nor a name.
        if (_contentType == "text/plain" || _contentType == "text/html") out << "; charset=UTF-8";
    } else {
        out << "; name=" << quoted(fileName);
    }

    if (fileName.empty()) {
        out << kCrlf << "Content-Transfer-Encoding: 8bit";
    } else {
        if (_inlineId.empty())
            out << kCrlf << "Content-Disposition: attachment; filename=" << quoted(fileName);
        else
            out << kCrlf << "Content-Disposition: inline" << kCrlf << "Content-ID: <" << _inlineId << ">";
        out << kCrlf << "Content-Transfer-Encoding: base64";
    }
    // Ends the last header line. The blank line before the body comes from the next break: the one
    // before _content, before the file data or before the first child's boundary.
    out << kCrlf;

    if (fileName.empty()) {
        if (!_content.empty()) out << kCrlf << _content;
    } else {
        out << kCrlf;
        if (_inMemory || !_encodedData.empty())
            out << _encodedData;
        else
            out << Base64::encode(readAttachment(_contentFile), false, 72);
    }

    if (!_children.empty()) {
        for (const auto& child : _children) {
            out << kCrlf << "--" << boundary;
            child.render(out);
        }
        out << kCrlf << "--" << boundary << "--";
    }
}

// ---------------------------------------------------------------------------
// Mail

Mail::Mail() : _body("text/plain") {}

void Mail::setFrom(const std::string& address, const std::string& name) {
    _fromAddress = address;
    _fromName = name;
}

void Mail::addTo(const std::string& address, const std::string& name) {
    _recipients.emplace_back(address, name);
}

void Mail::setHeader(std::string name, std::string value) {
    _headers[std::move(name)] = std::move(value);
}

std::string Mail::encode(const std::string& text, bool phrase) const {
    if (text.empty()) return text;
    // In a display name these characters could be read as address syntax or as part of an encoded
    // word, so the whole name becomes Base64.
    bool useB = phrase && text.find_first_of("<=>\\") != std::string::npos;
    if (!useB) {
        std::string::size_type count = 0;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 127 || breaksLine(c)) ++count;
        if (count == 0) return text;
        // Integer division, with count at least 1 here: 60 bytes of which 2 need encoding give 30
        // and choose Base64, 58 with 2 give 29 and choose the Q form.
        useB = text.size() / count > 29;
    }
    if (useB) return "=?UTF-8?B?" + Base64::encode(text) + "?=";

    std::string out = "=?UTF-8?Q?";
    // A space becomes '_' and other unsafe bytes become '=' and two hex digits, so "a (1)" turns
    // into "a_=281=29". '_', '=' and '?' are escaped too, because they have a meaning in the Q
    // form itself.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '_';
        } else if (c >= 33 && c <= 126 && !qSpecial(c)) {
            out += ch;
        } else {
            out += '=';
            out += StringUtil::toHex(&c, 1, false);
        }
    }
    return out + "?=";
}

void Mail::send(MailTransport& transport) const {
    if (_fromAddress.empty()) throw MailException("Missing sender address ('From:')");
    if (_recipients.empty()) throw MailException("Missing recipient address ('To:')");
    if (_subject.empty()) throw MailException("Missing subject");
    // Names and text go through encode(); what cannot be encoded without
    // changing its meaning is refused.
    refuseLineBreak(_fromAddress, "Sender address");
    for (const auto& r : _recipients) refuseLineBreak(r.first, "Recipient address");
    for (const auto& [name, value] : _headers) {
        refuseLineBreak(name, "Header name");
        refuseLineBreak(value, ("Header " + name).c_str());
    }

    auto entry = [this](const std::string& address, const std::string& name) {
        if (name.empty()) return address;
        std::string phrase = encode(name, true);
        // Only a name left unencoded can hold a comma here, since Base64 has none and the Q form
        // escapes it. The quotes keep the comma in "Doe, Jane" from splitting the recipient list.
        if (phrase.find(',') != std::string::npos) phrase = quoted(phrase);
        return phrase + " <" + address + ">";
    };

    std::ostringstream out;
    out << "From: " << entry(_fromAddress, _fromName);
    if (!_organization.empty()) out << kCrlf << "Organization: " << encode(_organization, false);

    bool hasMessageId = false;
    // The map tells upper and lower case apart but mail header names do not, so a message-id in
    // any spelling suppresses the generated one.
    for (const auto& h : _headers) {
        std::string lower = h.first;
        StringUtil::toLower(lower);
        if (lower == "message-id") hasMessageId = true;
    }
    if (!hasMessageId)
        out << kCrlf << "Message-ID: <" << UUIDv4().toString() << _fromAddress.substr(_fromAddress.find('@'))
            << ">";

    std::list<std::string> envelope;
    std::string line = "To:";
    bool first = true;
    // Folds the To: header. An entry, its comma included, joins the line while the sum with a
    // separating space stays within 80: a line of 60 characters takes an entry of 19 but not one
    // of 20. A new line starts with a space, which marks it as a continuation. The first entry
    // stays beside "To:" at any length.
    for (auto it = _recipients.begin(); it != _recipients.end(); ++it) {
        std::string e = entry(it->first, it->second);
        if (std::next(it) != _recipients.end()) e += ',';
        envelope.push_back(it->first);
        if (first) {
            line += ' ' + e;
            first = false;
        } else if (line.size() + 1 + e.size() <= 80) {
            line += ' ' + e;
        } else {
            out << kCrlf << line;
            line = ' ' + e;
        }
    }
    out << kCrlf << line;

    if (_body.hasChildren()) out << kCrlf << "MIME-Version: 1.0";
    out << kCrlf << "Date: " << Date::localtime(Date::FMT_RFC2822, "C");
    out << kCrlf << "Subject: " << encode(_subject, false);
    for (const auto& [name, value] : _headers) out << kCrlf << name << ": " << value;

    // The preamble replaces whatever content the root part had and stays in the message after
    // sending.
    if (StringUtil::startsWith(_body.getContentType(), "multipart/"))
        _body.setContent("This is a multi-part message in MIME format.");
    // The root part adds its headers to the same block and then ends it, so all other headers must
    // be written by now.
    _body.render(out);

    transport.send(_fromAddress, std::move(envelope), std::move(out).str());
}
