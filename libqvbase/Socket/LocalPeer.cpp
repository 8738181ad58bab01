#include "Socket/LocalPeer.h"

#include "Util/UniqueFd.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    port = uint16_t(v);
    return true;
}

// The address in the four words of an inet_diag_sockid; its family, or -1.
// An IPv4-mapped address is the IPv4 socket's: a dual-stack listener sees
// its IPv4 peers so.
int parseAddress(const std::string& text, __be32 out[4]) {
    std::memset(out, 0, 16);
    if (inet_pton(AF_INET, text.c_str(), out) == 1) return AF_INET;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return -1;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(out, &v6.s6_addr[12], 4);
        return AF_INET;
    }
    std::memcpy(out, &v6, 16);
    return AF_INET6;
}

}  // namespace

bool LocalPeer::isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// A netlink socket to the kernel. Each call goes on after EINTR; a receive
// waits at most 1 s: the kernel answers at once, the bound only guards
// against a surprise.
class KernelSocket {
public:
    explicit KernelSocket(int protocol) : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol)) {
        if (!valid()) return;
        timeval wait{1, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    bool valid() const { return fd.get() >= 0; }

    // Whether the whole request went to the kernel (errno set where not).
    bool send(const void* request, size_t size) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t n;
        do {
            n = ::sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (n < 0 && errno == EINTR);
        return n == ssize_t(size);
    }

    // The next answer's size in buffer; none where <= 0.
    ssize_t receive(void* buffer, size_t size) {
        ssize_t n;
        do {
            n = ::recv(fd.get(), buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    UniqueFd fd;
};

LocalPeer::Lookup failed(const std::string& what) {
    LocalPeer::Lookup r;
    r.status = LocalPeer::Lookup::FAILED;
    r.error = what + ": " + strerror(errno);
    return r;
}

LocalPeer::Lookup notLocal() {
    LocalPeer::Lookup r;
    r.status = LocalPeer::Lookup::NOT_LOCAL;
    return r;
}

}  // namespace

LocalPeer::Lookup LocalPeer::lookup(const std::string& peerAddr, const std::string& peerPort,
                                    const std::string& localAddr, const std::string& localPort) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } request;
    std::memset(&request, 0, sizeof request);
    inet_diag_sockid& id = request.req.id;
    // Addresses and ports that name no socket of this host.
    const int family = parseAddress(peerAddr, id.idiag_src);
    if (family < 0 || parseAddress(localAddr, id.idiag_dst) != family) return notLocal();
    uint16_t sport = 0, dport = 0;
    if (!parsePort(peerPort, sport) || !parsePort(localPort, dport)) return notLocal();
    // The peer's socket: its own address is the source, ours the destination.
    id.idiag_sport = htons(sport);
    id.idiag_dport = htons(dport);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump flag: the kernel looks up exactly this connection.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.req.sdiag_family = uint8_t(family);
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0U;

    KernelSocket nl(NETLINK_SOCK_DIAG);
    if (!nl.valid()) return failed("netlink socket");
    if (!nl.send(&request, sizeof request)) return failed("netlink request");
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = nl.receive(buffer, sizeof buffer);
    if (n <= 0) return failed("netlink answer");
    unsigned len = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            if (error == ENOENT) return notLocal();
            errno = error;
            return failed("socket table");
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        Lookup r;
        // No inode: closed by its process (orphaned, lingering, TIME_WAIT),
        // and the uid the kernel gives then is root's whoever owned it.
        if (msg->idiag_inode == 0) {
            r.status = Lookup::CLOSED;
            return r;
        }
        r.status = Lookup::FOUND;
        r.uid = uid_t(msg->idiag_uid);
        return r;
    }
    errno = EPROTO;
    return failed("socket table");
}

std::optional<uid_t> LocalPeer::uidOf(const std::string& peerAddr, const std::string& peerPort,
                                      const std::string& localAddr, const std::string& localPort) {
    const Lookup r = lookup(peerAddr, peerPort, localAddr, localPort);
    if (r.status != Lookup::FOUND) return std::nullopt;
    return r.uid;
}

std::optional<uid_t> LocalPeer::listenerUid(uint16_t port) {
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 req;
        } request;
        std::memset(&request, 0, sizeof request);
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.req.sdiag_family = uint8_t(family);
        request.req.sdiag_protocol = IPPROTO_TCP;
        request.req.idiag_states = 1U << 10;  // TCP_LISTEN
        KernelSocket nl(NETLINK_SOCK_DIAG);
        if (!nl.valid() || !nl.send(&request, sizeof request)) return std::nullopt;
        alignas(nlmsghdr) char buffer[16384];
        for (bool done = false; !done;) {
            const ssize_t n = nl.receive(buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            unsigned len = unsigned(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(msg->id.idiag_sport) == port) return uid_t(msg->idiag_uid);
            }
        }
    }
    return std::nullopt;
}

std::string LocalPeer::probe() {
    // Port 0 names no connected socket: a kernel that answers says so.
    const Lookup r = lookup("127.0.0.1", "0", "127.0.0.1", "0");
    if (r.status == Lookup::NOT_LOCAL) return std::string();
    if (r.status == Lookup::FOUND || r.status == Lookup::CLOSED) return std::string();
    return r.error;
}

bool LocalPeer::isHostAddress(const std::string& address) {
    __be32 wanted[4];
    const int family = parseAddress(address, wanted);
    if (family < 0) return false;
    const size_t length = family == AF_INET ? 4 : 16;
    // How the kernel would route a packet to the address: "local",
    // "anycast" and "broadcast" deliver it to this host. Unlike the
    // interfaces' list this sees the anycast addresses forwarding adds and
    // an administrator's local routes, and costs one lookup however many
    // addresses the host has.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(16)];
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = uint8_t(family);
    request.route.rtm_dst_len = uint8_t(length * 8);
    auto* dst =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    dst->rta_type = RTA_DST;
    dst->rta_len = uint16_t(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(dst), wanted, length);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);

    // Without an answer the address may be this host's: taken as one, so
    // that a peer is never served as another host for want of a lookup.
    KernelSocket nl(NETLINK_ROUTE);
    if (!nl.valid() || !nl.send(&request, request.header.nlmsg_len)) return true;
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = nl.receive(buffer, sizeof buffer);
    if (n <= 0) return true;
    unsigned len = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            // No route at all (unreachable, prohibited): not this host's.
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            return !(error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL);
        }
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
        const unsigned char type = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type;
        return type == RTN_LOCAL || type == RTN_ANYCAST || type == RTN_BROADCAST;
    }
    return true;
}
