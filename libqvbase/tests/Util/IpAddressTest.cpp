/*
 * Pins down what the comparison with Python leaves out: exact error texts, construction from
 * socket addresses and raw words, the quirks of prefix parsing, and the rule that parsing never
 * looks up a name. That last rule is tested in a forked child whose seccomp filter kills it on a
 * socket or file open, with the exit status carrying the verdict back. Networks are also read
 * through an IpAddress reference, which must show the masked address.
 */
#include "Util/IpAddress.h"
#include "Util/IpNetwork.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

TEST(IpAddressTest, ErrorTextsNameTheInputAndTheCause) {
    EXPECT_EQ(qvtest::errorText([] { IpAddress a("localhost"); }),
              "getaddrinfo(localhost) failed: Name or service not known");
    EXPECT_EQ(qvtest::errorText([] { IpAddress a(std::string("1.2.3.256")); }),
              "getaddrinfo(1.2.3.256) failed: Name or service not known");
    // getaddrinfo alone would read this as octal 8.1.1.1
    EXPECT_EQ(qvtest::errorText([] { IpAddress a("010.1.1.1"); }),
              "getaddrinfo(010.1.1.1) failed: Name or service not known");
    // The explicit length 13 keeps the NUL and "junk" in the string. Code that went through
    // c_str() alone would see a valid 10.0.0.1.
    EXPECT_NE(qvtest::errorText([] { IpAddress a(std::string("10.0.0.1\0junk", 13)); }), "");
    EXPECT_NE(qvtest::errorText([] { IpNetwork n(std::string("10.0.0.1\0/8", 11)); }), "");
    EXPECT_EQ(qvtest::errorText([] { IpAddress a(static_cast<const sockaddr*>(nullptr)); }),
              "nullpointer IP address");
    // A well-formed address of a family that is neither IPv4 nor IPv6, so the family itself has to
    // be checked.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(qvtest::errorText([&] { IpAddress a(reinterpret_cast<const sockaddr*>(&un)); }),
              "address family not supported");
}

TEST(IpAddressTest, TakesSocketAddressesWithoutThePort) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    // Set to a nonzero value so that the comparison with the address parsed from text would fail
    // if the port were kept.
    in4.sin_port = htons(8080);
    inet_pton(AF_INET, "198.51.100.7", &in4.sin_addr);
    IpAddress a(reinterpret_cast<const sockaddr*>(&in4));
    EXPECT_EQ(std::string(a), "198.51.100.7");
    EXPECT_EQ(a, IpAddress("198.51.100.7"));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    in6.sin6_scope_id = 1;
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    IpAddress b(reinterpret_cast<const sockaddr*>(&in6));
    EXPECT_EQ(std::string(b), "fe80::1");
    EXPECT_EQ(b.getVersion(), 6);
    // A scope suffix in text is accepted and not kept.
    EXPECT_EQ(IpAddress("fe80::1%lo"), b);
}

TEST(IpAddressTest, VersionHighLowRoundTripsThroughGetRaw) {
    // The two words are the upper 64 bits in host byte order, and the lower 64 bits become zero. A
    // low word of 0x00010002 therefore prints as the groups 1:2.
    IpAddress v6(6, 0x20010db8u, 0);
    EXPECT_EQ(std::string(v6), "2001:db8::");
    // Starts at 1 so that a getRaw() that left it untouched would be noticed.
    unsigned hi = 0, lo = 1;
    v6.getRaw(&hi, &lo);
    EXPECT_EQ(hi, 0x20010db8u);
    EXPECT_EQ(lo, 0u);
    IpAddress v6b(6, 0x20010db8u, 0x00010002u);
    EXPECT_EQ(std::string(v6b), "2001:db8:1:2::");
    v6b.getRaw(&hi, &lo);
    EXPECT_EQ(lo, 0x00010002u);

    IpAddress v4(4, 0xc0a80001u, 0xffffffffu);  // low is ignored
    EXPECT_EQ(std::string(v4), "192.168.0.1");
    v4.getRaw(&hi, &lo);
    EXPECT_EQ(hi, 0xc0a80001u);
    EXPECT_EQ(lo, 0u);

    unsigned w[4] = {1, 1, 1, 1};
    v4.getRawNBO(&w[0], &w[1], &w[2], &w[3]);
    // getRawNBO() gives network byte order, hence htonl on the expected value. An IPv4 address
    // fills the first word and must zero the other three.
    EXPECT_EQ(w[0], htonl(0xc0a80001u));
    EXPECT_EQ(w[1] | w[2] | w[3], 0u);
    IpAddress("2001:db8::1").getRawNBO(&w[0], &w[1], &w[2], &w[3]);
    EXPECT_EQ(w[0], htonl(0x20010db8u));
    EXPECT_EQ(w[3], htonl(1u));
}

// Under a seccomp filter that kills the process on any socket or file open, a
// parse that tried a lookup (NSS, nscd, DNS, /etc/hosts) would not survive.
int exitOfChildWithoutNetworkOrFiles(const std::function<void()>& body) {
    // The child leaves through _exit on its normal paths, so it neither runs the remaining tests
    // nor flushes stdio buffers copied from the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // Jump counts are relative to the next instruction: SYS_socket is at index 1, and 1 + 1 +
        // 5 is 7, the kill. A further call put in front of the allow needs every earlier count
        // raised by one.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 5, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // An unprivileged process may install a filter only after giving up new privileges. Code
        // 99 keeps a failed setup from passing for a result of the body.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(99);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A kill by the filter is reported as SIGSYS, so it comes back as 128 + SIGSYS and cannot be
    // mistaken for the small codes of the bodies.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(IpAddressTest, RefusesHostNamesWithoutAnyLookup) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "seccomp filter written for x86-64 system call numbers";
#endif
    // The filter does catch a socket and a file open.
    EXPECT_EQ(exitOfChildWithoutNetworkOrFiles([] { (void)::socket(AF_INET, SOCK_DGRAM, 0); }), 128 + SIGSYS);
    EXPECT_EQ(exitOfChildWithoutNetworkOrFiles([] { (void)::open("/etc/hosts", O_RDONLY); }), 128 + SIGSYS);

    EXPECT_EQ(
        exitOfChildWithoutNetworkOrFiles([] {
            // Runs in the child, where a failed EXPECT would be lost to the parent. Exit codes
            // tell the steps apart: 2 for an accepted name, 3 and 4 for a wrong parse.
            for (const char* name : {"localhost", "ip6-localhost", "example.invalid", "127.0.0.1.nip.io"}) {
                try {
                    IpAddress a(name);
                    _exit(2);
                } catch (const std::runtime_error&) {
                }
            }
            if (std::string(IpAddress("127.0.0.1")) != "127.0.0.1") _exit(3);
            if (std::string(IpNetwork("2001:db8::/48")) != "2001:db8::") _exit(4);
        }),
        0);
}

TEST(IpAddressTest, NetworkAsAddressBehavesAsItsNetworkAddress) {
    IpNetwork n("10.1.2.3/8");
    const IpAddress& asAddress = n;
    EXPECT_EQ(std::string(asAddress), "10.0.0.0");
    EXPECT_EQ(asAddress, IpAddress("10.0.0.0"));
    EXPECT_EQ(n.bitmask(), 8);
    EXPECT_EQ(n.netmask(), "255.0.0.0");
    EXPECT_EQ(IpNetwork("2001:db8::1/64").netmask(), "ffff:ffff:ffff:ffff::");
    // Without a prefix the network is the single address, so the length is the full 128.
    EXPECT_EQ(IpNetwork("2001:db8::1").bitmask(), 128);
}

TEST(IpNetworkTest, PrefixLengthFollowsUnsignedDecimalConversion) {
    // strtoul turns -1 into the largest unsigned long and caps the long number there too, so both
    // fail the range check. The others have no digits, or something left after them.
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "10.0.0.0/ ",
                            "10.0.0.0/99999999999999999999999", "::/129", "10.0.0.0/8/8"})
        EXPECT_EQ(qvtest::errorText([&] { IpNetwork n(bad); }), "invalid bitmask") << bad;
    // Length 11 includes the final NUL, which must count as trailing text after the 8.
    EXPECT_EQ(qvtest::errorText([] { IpNetwork n(std::string("10.0.0.0/8\0", 11)); }), "invalid bitmask");
    // strtoul takes leading blanks and a sign
    EXPECT_EQ(IpNetwork("10.9.0.0/ 8").bitmask(), 8);
    EXPECT_EQ(IpNetwork("10.9.0.0/+16").bitmask(), 16);
    // The prefix is valid here, so the error comes from the address and names only the part before
    // the slash.
    EXPECT_EQ(qvtest::errorText([] { IpNetwork n("nohost/8"); }),
              "getaddrinfo(nohost) failed: Name or service not known");
}

TEST(IpNetworkTest, OffsetTooLargeNamesOffsetAndPrefix) {
    // A /24 leaves 8 host bits, so offsets run from 0 to 255; a /32 leaves none and accepts only
    // 0.
    EXPECT_EQ(qvtest::errorText([] { IpNetwork("192.168.1.0/24").getAddress(256); }),
              "offset 256 too large for bitmask 24");
    EXPECT_EQ(qvtest::errorText([] { IpNetwork("192.168.1.9/32").getAddress(1); }),
              "offset 1 too large for bitmask 32");
    // with 64 or more host bits every offset fits and lands in the last 64 bits
    EXPECT_EQ(std::string(IpNetwork("2001:db8:1:2::/64").getAddress(~0ul)),
              "2001:db8:1:2:ffff:ffff:ffff:ffff");
    // All 128 bits are host bits here, yet the offset has 64, so the upper half stays zero.
    EXPECT_EQ(std::string(IpNetwork("::/0").getAddress(~0ul)), "::ffff:ffff:ffff:ffff");
}

}  // namespace
