#pragma once

#include <list>
#include <string>

#include "Util/MailTransport.h"

// Hands messages to a local sendmail-compatible program, run with an argument
// vector (no shell): path -oi -t -f sender. A path without a slash is looked
// up on the PATH. The program takes the recipients from the message headers.
class MailTransportSendmail final : public MailTransport {
public:
    explicit MailTransportSendmail(std::string path);
    ~MailTransportSendmail() = default;

    // Blocks the calling thread until the program ends. Throws for a sender
    // that is not a plain address ("Invalid sender address: ..."), "Can't
    // run <path>: <error>" when the program cannot be started, and the
    // program's exit code or signal when it fails.
    void send(const std::string& from, std::list<std::string> recipients, std::string&& message) override;

    // A non-empty address without white space, control characters or quotes
    // that does not start with '-'.
    static bool isPlainAddress(const std::string& address);

private:
    std::string _path;
};
