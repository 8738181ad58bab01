#pragma once

#include <list>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

class MailTransport;

// One Internet mail message: headers, a MIME body tree and its recipients.
// A message belongs to one thread at a time; it does no I/O except reading
// attached files while it is sent.
class Mail {
public:
    class MailException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // One node of the body. A part with children renders as a multipart part
    // with its own boundary; a leaf carries text, a file to attach or
    // attachment data held in memory.
    class MailPart {
    public:
        explicit MailPart(std::string contentType);

        // The reference stays valid as long as this part lives.
        MailPart& addChild(std::string contentType);
        const std::string& getContentType() const { return _contentType; }
        bool hasChildren() const { return !_children.empty(); }

        void setContent(std::string content) { _content = std::move(content); }
        void setContentType(std::string contentType) { _contentType = std::move(contentType); }
        void setInline(std::string contentId) { _inlineId = std::move(contentId); }
        // The file is read when the message is sent. Sets the content type from
        // the file name when none is set.
        void setContentFile(std::string path);
        // Attachment data held in memory under the given file name.
        void setContentFile(std::string fileName, const unsigned char* data, unsigned long length);
        void detectMime();

        // Throws Mail::MailException when an attached file cannot be read or a
        // header value of the part holds a line break.
        void render(std::ostream& out) const;

    private:
        std::string _inlineId;
        std::string _contentType;
        std::list<MailPart> _children;
        std::string _content;
        std::string _contentFile;
        std::string _encodedData;
        // Set for data held in memory, so that empty data never falls back to
        // reading a file of that name.
        bool _inMemory = false;
    };

    Mail();

    void setFrom(const std::string& address, const std::string& name);
    // Nothing is validated here; send() refuses addresses with line breaks.
    void addTo(const std::string& address, const std::string& name);
    void setOrganization(const std::string& organization) { _organization = organization; }
    void setSubject(const std::string& subject) { _subject = subject; }
    // Replaces the value of a header with exactly the same name.
    void setHeader(std::string name, std::string value);

    // The root part of the body; "text/plain" until changed.
    MailPart& body() { return _body; }
    const MailPart& body() const { return _body; }

    // The text itself, or one RFC 2047 encoded word when it holds bytes that
    // cannot stand in a header (non-ASCII, CR, LF, NUL) or, with `phrase`,
    // characters that would break a display name.
    std::string encode(const std::string& text, bool phrase) const;

    // Renders the message and hands it to the transport. Throws MailException
    // for a missing sender, recipient or subject, an address or extra header
    // holding a line break, or an attachment that cannot be read; nothing is
    // sent then. A sender without '@' throws std::out_of_range unless a
    // Message-ID header was set. Transport exceptions pass through.
    void send(MailTransport& transport) const;

private:
    std::string _fromAddress;
    std::string _fromName;
    std::map<std::string, std::string> _headers;
    std::string _organization;
    std::string _subject;
    std::list<std::pair<std::string, std::string>> _recipients;
    // The preamble of a multipart body is set while sending.
    mutable MailPart _body;
};
