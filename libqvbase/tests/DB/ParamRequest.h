/*
 * Answers a request's questions without a live connection: parameter lookups go to a map fixed at
 * construction, while the peer, server and language details are constants. operator[] does the
 * lookup and getParam passes through it, so the two agree; hasParam asks the map directly.
 */
#pragma once

// A request whose parameters are a fixed map, for the SQL builders' tests.

#include "Socket/Request.h"
#include "Util/StringUtil.h"

#include <map>
#include <string>

namespace qvtest {

class ParamRequest : public Request {
public:
    explicit ParamRequest(std::map<std::string, std::string> params)
        : Request(nullptr), params(std::move(params)) {}
    const std::string& getPeerAddr() const override { return StringUtil::emptyString; }
    const std::string& getPeerPort() const override { return StringUtil::emptyString; }
    int getPeerPid() const override { return -1; }
    uint32_t getPeerUid() const override { return 0; }
    uint32_t getPeerGid() const override { return 0; }
    const std::string& getServerAddr() const override { return StringUtil::emptyString; }
    const std::string& getServerPort() const override { return StringUtil::emptyString; }
    std::string getLanguage() const override { return "en"; }
    const std::string& operator[](const std::string& name) const override {
        auto it = params.find(name);
        // A found value is returned by reference into the map, so it must not be used after this
        // object is gone.
        return it == params.end() ? StringUtil::emptyString : it->second;
    }
    // The second argument is ignored, so an absent name gives what operator[] gives.
    const std::string& getParam(const std::string& name, const char*) const override { return (*this)[name]; }
    bool hasParam(const std::string& name) const override { return params.count(name) != 0; }
    void abort() override {}

    std::map<std::string, std::string> params;
};

}  // namespace qvtest
