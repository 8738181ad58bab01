/*
 * Provides the DNS servers the tests talk to: a real named and a scripted Python responder, each
 * run as a child process and reached over loopback. The named side writes its configuration and
 * zone files into a temporary directory, starts the program and polls it until it answers; dig,
 * transfers and nsupdate then use the port chosen at that time, so start() has to succeed before
 * them. The responder instead reports its port on its first output line, and its request lines
 * follow on the same stream.
 */
#include "DnsPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace zptest {

// The Base64 form must decode to the raw secret, since ZonePush signs with the raw bytes while
// named, nsupdate and the responder get the encoded text; change both together.
const char* const kKeyName = "tsigkey";
const char* const kSecret = "secretsecretsecret";
const char* const kSecretBase64 = "c2VjcmV0c2VjcmV0c2VjcmV0";

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The thread stays in the new namespace even when bringing lo up fails afterwards.
bool enterPrivateNetwork(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    // A new namespace starts with lo down. The current flags are read first, so that setting
    // IFF_UP keeps the others.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags |= IFF_UP;
        up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    // The reason is taken before close(), which could overwrite errno.
    if (!up) why = std::string("bringing lo up: ") + strerror(errno);
    if (s >= 0) close(s);
    return up;
}

NamedServer::NamedServer(std::string keyName, uint16_t port)
    : _keyName(std::move(keyName)), _fixedPort(port) {}

NamedServer::~NamedServer() {
    _named.reset();
}

bool NamedServer::start() {
    // The free port may be taken between the probe and named's bind.
    for (int i = 0; i < 3; ++i)
        if (startOnce()) return true;
    return false;
}

bool NamedServer::startOnce() {
    _named.reset();
    // With no fixed port each try probes for another free one; a fixed port is simply tried again.
    _port = _fixedPort ? _fixedPort : uint16_t(qvtest::freeLoopbackPort(true));
    const std::string d = _dir.path();
    // The pid, session key and managed key files go into the temporary directory, and the empty
    // controls block opens no control channel, so several servers can run side by side without
    // sharing system paths or the control port.
    std::ostringstream conf;
    conf << "options {\n"
         << "  directory \"" << d << "\";\n"
         << "  pid-file \"" << d << "/named.pid\";\n"
         << "  session-keyfile \"" << d << "/session.key\";\n"
         << "  managed-keys-directory \"" << d << "\";\n"
         << "  listen-on port " << _port << " { 127.0.0.1; };\n"
         << "  listen-on-v6 { none; };\n"
         << "  recursion no;\n  allow-query { any; };\n  dnssec-validation no;\n  notify no;\n"
         << "  check-integrity no;\n};\n"
         << "controls { };\n"
         << "key \"" << _keyName << "\" { algorithm hmac-md5; secret \"" << kSecretBase64 << "\"; };\n";
    // Both zone files have the same text with relative names, so ns1 becomes ns1.zp.test in one
    // and ns1.ns.test in the other. The zones start as twins, which lets a test compare them after
    // equal changes.
    for (const char* zone : {"zp.test", "ns.test"}) {
        conf << "zone \"" << zone << "\" {\n  type primary;\n  file \"" << d << "/" << zone << ".db\";\n"
             << "  allow-update { key \"" << _keyName << "\"; };\n  allow-transfer { 127.0.0.1; };\n};\n";
        _dir.write(std::string(zone) + ".db",
                   "$TTL 300\n@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n"
                   "  IN NS ns1\nns1 IN A 127.0.0.1\n");
    }
    _dir.write("named.conf", conf.str());
    _named = std::make_unique<Child>(
        std::vector<std::string>{"named", "-g", "-4", "-n", "1", "-c", _dir.file("named.conf")},
        _dir.file("named.log"));
    // Ready once it answers for its zone; bounded, and a dead named ends it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (std::chrono::steady_clock::now() < deadline) {
        auto soa = qvtest::run({"dig", "+short", "+time=1", "+tries=1", "-p", std::to_string(_port),
                                "@127.0.0.1", "zp.test", "SOA"});
        // The exit code alone does not prove readiness, because dig also returns 0 for an error
        // answer; the SOA text shows that the zone is loaded.
        if (soa.exitCode == 0 && soa.out.find("ns1.zp.test.") != std::string::npos) return true;
        if (!_named->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _error = qvtest::readFile(_dir.file("named.log"));
    _named.reset();
    return false;
}

std::vector<std::string> NamedServer::dig(const std::string& name, const std::string& type) {
    auto r = qvtest::run(
        {"dig", "+short", "+time=2", "+tries=1", "-p", std::to_string(_port), "@127.0.0.1", name, type});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

std::vector<std::string> NamedServer::records(const std::string& zone) {
    auto r = qvtest::run({"dig", "+nocmd", "+nostats", "+nocomments", "+noquestion", "+time=2", "+tries=1",
                          "-p", std::to_string(_port), "@127.0.0.1", zone, "AXFR"});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        // Splitting into words and joining them with single blanks removes dig's column padding. A
        // transfer begins and ends with the SOA, and both copies are dropped.
        std::istringstream f(l);
        std::string owner, ttl, cls, type, rest, word;
        if (!(f >> owner >> ttl >> cls >> type) || type == "SOA") continue;
        while (f >> word) rest += (rest.empty() ? "" : " ") + word;
        std::string row = owner + " " + ttl + " " + type + " " + rest;
        // The loop ends because "ZONE" does not contain the zone name. "srv.zp.test." becomes
        // "srv.ZONE.", in record data as well as in owner names.
        for (size_t p; (p = row.find(zone)) != std::string::npos;) row.replace(p, zone.size(), "ZONE");
        lines.push_back(row);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The server line goes in front and a last "send" behind, so a script leaves its final batch
// unsent; earlier batches need their own "send".
qvtest::CommandResult NamedServer::nsupdate(const std::string& script) {
    return qvtest::run({"nsupdate", "-y", "hmac-md5:" + _keyName + ":" + kSecretBase64},
                       "server 127.0.0.1 " + std::to_string(_port) + "\n" + script + "send\n");
}

DnsResponder::DnsResponder(const std::string& mode) {
    _child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ZONEPUSH_TEST_DIR) + "/dnsresponder.py",
                                 mode, kKeyName, kSecretBase64},
        _dir.file("responder.log"));
    std::string line = _child->readLine(qvtest::kReadyWaitMs);
    // "PORT 40001" gives 40001. Any other first line, or none in time, leaves the port at 0 and
    // started() false.
    if (line.rfind("PORT ", 0) == 0) _port = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

std::vector<std::string> DnsResponder::requests() {
    // Each request's line is written before its answer, so it is there now.
    std::vector<std::string> lines;
    // An empty result ends the list. Lines are used up as they are read, so a second call returns
    // only later requests.
    for (std::string l; !(l = _child->readLine(100)).empty();) lines.push_back(l);
    return lines;
}

}  // namespace zptest
