#include "ClientChild.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A unit that refused netlink sockets left every loopback TCP peer one
// unknown account without a word in the log.
TEST(ClientChild, FailingPeerLookupsAreAnErrorWhenATcpListenerNeedsThem) {
    qvtest::LogCapture log;
    int probes = 0;
    auto refused = [&] {
        ++probes;
        return std::string("netlink socket: Address family not supported by protocol");
    };
    EXPECT_TRUE(ClientChild::checkPeerLookups(false, refused));
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(log.got.empty());
    EXPECT_FALSE(ClientChild::checkPeerLookups(true, refused));
    EXPECT_TRUE(log.contains(
        "ERR Peer lookups in the kernel's socket table fail (netlink socket: Address family not supported by "
        "protocol) -> local accounts on a TCP listener cannot be told apart, and root and postfix lose their "
        "reserve; allow AF_NETLINK"));
    log.got.clear();
    EXPECT_TRUE(ClientChild::checkPeerLookups(true, [] { return std::string(); }));
    EXPECT_TRUE(log.got.empty());
}

}  // namespace
