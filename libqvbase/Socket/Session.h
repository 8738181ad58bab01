#pragma once

#include <string>

class Request;

// A user session built from a request. The base class has no user.
// Used by one thread at a time; it must not outlive its request.
class Session {
public:
    explicit Session(const Request& request);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The stored language, asked from the request while none is stored.
    virtual const std::string& getLanguage() const;
    // Ignored unless the language is one of the catalogues' languages.
    virtual void setLanguage(const std::string& language);
    virtual const std::string& getUserName() const;
    virtual const std::string& getGroupName() const;

protected:
    const Request& _request;
    mutable std::string _language;
};
