#pragma once

#include <cstdint>
#include <string>

// Who is at the other end of a connection. Ids are -1 when unknown (always so
// for TCP peers); texts are empty when unknown.
class PeerInfoInterface {
public:
    virtual const std::string& getPeerAddr() const = 0;
    virtual const std::string& getPeerPort() const = 0;
    virtual int getPeerPid() const = 0;
    virtual uint32_t getPeerUid() const = 0;
    virtual uint32_t getPeerGid() const = 0;
    virtual const std::string& getServerAddr() const = 0;
    virtual const std::string& getServerPort() const = 0;

protected:
    // Not an owning interface: nobody deletes through it.
    ~PeerInfoInterface() = default;
};
