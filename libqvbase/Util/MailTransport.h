#pragma once

#include <list>
#include <string>

// Submits one finished message. Implementations say which thread may call
// them; failures are exceptions.
class MailTransport {
public:
    virtual void send(const std::string& from, std::list<std::string> recipients, std::string&& message) = 0;

protected:
    // A transport is destroyed through its own type, never through this one.
    ~MailTransport() = default;
};
