#pragma once

#include <list>
#include <string>

// Submits one finished message with its envelope. Failures are exceptions.
// Transports are destroyed through their own type.
class MailTransport {
public:
    virtual void send(const std::string& from, std::list<std::string> recipients, std::string&& message) = 0;

protected:
    MailTransport() = default;
    ~MailTransport() = default;
};
