#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// The account behind a TCP connection from this host: the kernel's socket
// table (NETLINK_SOCK_DIAG) names the owner of the peer's socket whenever
// the peer is a socket of this host's network namespace, whatever local
// address it connected from (loopback, or the host's own LAN address). Lets
// a TCP listener bound each local account as a UNIX listener does with the
// socket credentials.
//
// Threads: any; each call opens and closes its own netlink socket.
namespace LocalPeer {

// True for 127.0.0.0/8 and ::1 (and ::ffff:127.x.y.z), as inet_ntop writes them.
bool isLoopback(const std::string& address);

struct Lookup {
    enum Status {
        // The peer's socket is this host's: uid owns it.
        FOUND,
        // The kernel knows no such socket: another host (or a peer that
        // reset meanwhile, or lives in another network namespace).
        NOT_LOCAL,
        // The peer's socket is this host's but no process holds it any more
        // (closed, lingering or in TIME_WAIT): the table names root for
        // it, so its owner is unknown.
        CLOSED,
        // No answer from the kernel (netlink refused, as by a sandbox that
        // restricts address families); error says why.
        FAILED,
    };
    Status status = FAILED;
    uid_t uid = 0;
    std::string error;
};

// True when the kernel routes address to this host (a "local", "anycast"
// or "broadcast" route: the interfaces' addresses, the anycast addresses
// that forwarding adds, an administrator's local routes), and when the
// kernel does not answer; false for an address routed elsewhere or not at
// all. One route lookup.
bool isHostAddress(const std::string& address);

// Looks up the socket at peerAddr:peerPort that is connected to
// localAddr:localPort.
Lookup lookup(const std::string& peerAddr, const std::string& peerPort, const std::string& localAddr,
              const std::string& localPort);

// IPv4-mapped IPv6 addresses are looked up as the IPv4 sockets they are.
// The uid of lookup() when it found the socket, else nullopt.
std::optional<uid_t> uidOf(const std::string& peerAddr, const std::string& peerPort,
                           const std::string& localAddr, const std::string& localPort);

// The owner of a TCP socket of this host that listens on port (any
// address, either family); nullopt when none does or the kernel does not
// answer.
std::optional<uid_t> listenerUid(uint16_t port);

// Whether the kernel answers lookups here: empty when it does, else the
// reason.
std::string probe();

}  // namespace LocalPeer
