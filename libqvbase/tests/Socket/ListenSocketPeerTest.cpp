/*
 * Listens on a wildcard TCP port and on a Unix socket path, then compares the addresses
 * ListenSocket reports with what the external ss program sees the kernel listening on.
 */
#include "Socket/ListenSocket.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

namespace {

TEST(ListenSocketPeerTest, StarListensOnIpv4AndIpv6AndUnixSocketsShow) {
    QV_REQUIRE_PROGRAM("ss");
    std::string port = std::to_string(qvtest::freeLoopbackPort());
    ListenSocket tcp("*", port);
    qvtest::TempDir dir;
    std::string path = dir.file("ss.sock");
    ListenSocket local(path, 0600, "", "");
    EventLoop loop;
    tcp.listen(
        loop, [](Socket&&) {}, nullptr);
    local.listen(
        loop, [](Socket&&) {}, nullptr);

    auto addresses = tcp.getAddresses();
    // Sorted so that the check does not depend on which address family comes first; "0" sorts
    // before "[", which puts the IPv4 entry ahead of the IPv6 one.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"0.0.0.0:" + port, "[::]:" + port}));

    auto ss = qvtest::run({"ss", "-ltnH", "sport = :" + port});
    ASSERT_EQ(ss.exitCode, 0) << ss.err;
    EXPECT_NE(ss.out.find("0.0.0.0:" + port), std::string::npos) << ss.out;
    EXPECT_NE(ss.out.find("[::]:" + port), std::string::npos) << ss.out;
    auto sx = qvtest::run({"ss", "-lxH"});
    EXPECT_NE(sx.out.find(path), std::string::npos) << sx.out;
    tcp.close();
    local.close();
    local.remove();
}

}  // namespace
