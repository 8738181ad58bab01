#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The account behind a TCP connection from this host: the kernel's socket
// table (NETLINK_SOCK_DIAG) names the owner of the peer's socket when the
// peer connected over a loopback address. Lets a TCP listener bound each
// local account as a UNIX listener does with the socket credentials.
//
// Threads: any; each call opens and closes its own netlink socket.
namespace LoopbackPeer {

// True for 127.0.0.0/8 and ::1 (and ::ffff:127.x.y.z), as inet_ntop writes them.
bool isLoopback(const std::string& address);

// The uid owning the socket at peerAddr:peerPort that is connected to
// localAddr:localPort; nullopt when the peer is not on a loopback address or
// the kernel does not know the socket (it closed meanwhile, or lives in
// another network namespace).
std::optional<uid_t> uidOf(const std::string& peerAddr, const std::string& peerPort,
                           const std::string& localAddr, const std::string& localPort);

}  // namespace LoopbackPeer
