#pragma once

#include "support/TestSupport.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zptest {

// The key both peers know: name, raw secret and the secret in Base64.
extern const char* const kKeyName;
extern const char* const kSecret;
extern const char* const kSecretBase64;

sockaddr_in loopback(uint16_t port);

using Child = qvtest::ChildProcess;

// Moves the calling thread into a new network namespace with only lo, up.
// Children it starts afterwards (named, dig, nsupdate) share it, so a named
// there may take 127.0.0.1 port 53. Needs root; false with the reason in why.
bool enterPrivateNetwork(std::string& why);

// A private named on a free loopback port with two primary zones, zp.test
// and ns.test, both updatable with the key (kSecret, hmac-md5) and
// transferable.
class NamedServer {
public:
    // port 0: a free one.
    explicit NamedServer(std::string keyName = kKeyName, uint16_t port = 0);
    ~NamedServer();

    // False (with the reason in error()) when named could not be started.
    bool start();
    const std::string& error() const { return _error; }
    uint16_t port() const { return _port; }
    sockaddr_in address() const { return loopback(_port); }

    // dig +short for one name and type, one answer per line.
    std::vector<std::string> dig(const std::string& name, const std::string& type);
    // The zone's records from a transfer, without the SOA, with the zone
    // name replaced by "ZONE", sorted.
    std::vector<std::string> records(const std::string& zone);
    // Runs nsupdate -y hmac-md5:... with the script; its exit code.
    qvtest::CommandResult nsupdate(const std::string& script);

private:
    bool startOnce();

    qvtest::TempDir _dir;
    std::string _keyName;
    uint16_t _fixedPort = 0;
    uint16_t _port = 0;
    std::unique_ptr<Child> _named;
    std::string _error;
};

// tests/dnsresponder.py: answers every request in one scripted way (see the
// script) and logs each request it got.
class DnsResponder {
public:
    explicit DnsResponder(const std::string& mode);
    bool started() const { return _port != 0; }
    sockaddr_in address() const { return loopback(_port); }
    // One line per request: "udp" or "tcp", a space, the opcode name.
    std::vector<std::string> requests();

private:
    qvtest::TempDir _dir;
    std::unique_ptr<Child> _child;
    uint16_t _port = 0;
};

}  // namespace zptest
