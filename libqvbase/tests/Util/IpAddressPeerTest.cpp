// Cross-checks parsing, printing, masks, ordering, containment and offsets
// against Python's ipaddress module over one table of inputs.
#include "Util/IpAddress.h"
#include "Util/IpNetwork.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads one tab-separated case per line and prints exactly one line for each, in input order,
// which is what lets the C++ side pair the answers. Only "addr" and "net" turn a ValueError into
// ERR. A malformed address in another kind ends the script with an error and fails the whole test,
// so such inputs belong in the first two groups. strict=False drops host bits instead of refusing
// them.
const char* const kPython = R"PY(
import sys, ipaddress as ip
def addr(s):
    try:
        a = ip.ip_address(s)
    except ValueError:
        return "ERR"
    if a.version == 6 and a.ipv4_mapped:
        return "6 ::ffff:%s" % a.ipv4_mapped  # inet_ntop's mixed notation
    return "%d %s" % (a.version, a)
def net(s):
    try:
        n = ip.ip_network(s, strict=False)
    except ValueError:
        return "ERR"
    return "%s %d %s" % (n.network_address, n.prefixlen, n.netmask)
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    k, *a = line.split("\t")
    if k == "addr":
        out = addr(a[0])
    elif k == "net":
        out = net(a[0])
    elif k == "in":
        out = str(int(ip.ip_address(a[1]) in ip.ip_network(a[0], strict=False)))
    elif k == "cmp":
        x, y = ip.ip_address(a[0]), ip.ip_address(a[1])
        out = "%d %d" % ((x.version, int(x)) < (y.version, int(y)), x == y)
    elif k == "mask":
        x = ip.ip_address(a[0])
        out = str(ip.ip_network("%s/%d" % (x, min(int(a[1]), x.max_prefixlen)), strict=False).network_address)
    elif k == "at":
        n, o = ip.ip_network(a[0], strict=False), int(a[1])
        out = str(n.network_address + o) if o < n.num_addresses else "ERR"
    print(out)
)PY";

// The fields are joined with tabs and newlines for Python, so they must contain neither. For
// "addr" and "net" b stays empty.
struct Case {
    std::string kind, a, b;
};

// Offsets sit on both sides of the network size: a /9 has 2^23 = 8388608 addresses, so 8388607 is
// the last valid offset and 8388608 is an error. An IPv6 /100 has 2^28, so 268435456 is already
// outside. No offset may exceed 18446744073709551615, because std::stoul would then throw
// out_of_range, which ours() does not catch.
const std::vector<Case> kCases = {
    // parsing and printing
    {"addr", "192.168.0.1", ""},
    {"addr", "0.0.0.0", ""},
    {"addr", "255.255.255.255", ""},
    {"addr", "1.2.3.256", ""},
    {"addr", "1.2.3", ""},
    {"addr", "1.2.3.4.5", ""},
    {"addr", "127.1", ""},
    {"addr", "010.1.1.1", ""},
    {"addr", "0x7f.0.0.1", ""},
    {"addr", "1", ""},
    {"addr", "", ""},
    {"addr", "localhost", ""},
    {"addr", " 1.2.3.4", ""},
    {"addr", "1.2.3.4 ", ""},
    {"addr", "-1.2.3.4", ""},
    {"addr", "2001:db8::1", ""},
    {"addr", "2001:DB8:0:0:0:0:0:1", ""},
    {"addr", "::", ""},
    {"addr", "::1", ""},
    {"addr", "::ffff:192.0.2.1", ""},
    {"addr", "2001:db8:0:1:0:0:0:1", ""},
    {"addr", "2001:db8:0:0:1:0:0:1", ""},
    {"addr", "1:0:2:0:3:0:4:0", ""},
    {"addr", "1:2:3:4:5:6:7:8", ""},
    {"addr", "1:2:3:4:5:6:7:8:9", ""},
    {"addr", "1::2::3", ""},
    {"addr", ":::1", ""},
    {"addr", "2001:db8::g", ""},
    {"addr", "12345::", ""},
    {"addr", "[::1]", ""},
    // networks
    {"net", "10.1.2.3/8", ""},
    {"net", "10.1.2.3", ""},
    {"net", "192.168.1.77/24", ""},
    {"net", "192.168.1.77/0", ""},
    {"net", "192.168.1.77/32", ""},
    {"net", "192.168.1.77/31", ""},
    {"net", "10.0.0.0/33", ""},
    {"net", "10.0.0.0/", ""},
    {"net", "10.0.0.0/8x", ""},
    {"net", "10.0.0.0/x", ""},
    {"net", "2001:db8::1/64", ""},
    {"net", "2001:db8::1", ""},
    {"net", "2001:db8:ffff::1/35", ""},
    {"net", "2001:db8::1/0", ""},
    {"net", "2001:db8::1/127", ""},
    {"net", "2001:db8::1/129", ""},
    {"net", "localhost/8", ""},
    // containment
    {"in", "10.1.2.3/8", "10.255.255.255"},
    {"in", "10.1.2.3/8", "11.0.0.0"},
    {"in", "10.1.2.3/8", "9.255.255.255"},
    {"in", "10.1.2.3/8", "::ffff:10.0.0.1"},
    {"in", "0.0.0.0/0", "203.0.113.9"},
    {"in", "0.0.0.0/0", "::"},
    {"in", "192.168.1.7/32", "192.168.1.7"},
    {"in", "192.168.1.7/32", "192.168.1.8"},
    {"in", "2001:db8::/32", "2001:db8:ffff::1"},
    {"in", "2001:db8::/32", "2001:db9::"},
    {"in", "2001:db8::1", "2001:db8::1"},
    {"in", "2001:db8::1", "2001:db8::"},
    {"in", "::/0", "10.0.0.1"},
    // ordering and equality
    {"cmp", "10.0.0.1", "10.0.0.2"},
    {"cmp", "10.0.0.2", "10.0.0.1"},
    {"cmp", "10.0.0.1", "10.0.0.1"},
    {"cmp", "9.255.255.255", "10.0.0.0"},
    {"cmp", "255.255.255.255", "::"},
    {"cmp", "::", "0.0.0.0"},
    {"cmp", "192.0.2.1", "::ffff:192.0.2.1"},
    {"cmp", "::ffff:192.0.2.1", "192.0.2.1"},
    {"cmp", "2001:db8::1", "2001:db8::1:0"},
    {"cmp", "ff00::", "2001:db8::"},
    // masks
    {"mask", "10.1.2.3", "24"},
    {"mask", "10.1.2.3", "0"},
    {"mask", "10.1.2.3", "13"},
    {"mask", "10.1.2.3", "32"},
    {"mask", "10.1.2.3", "200"},
    {"mask", "2001:db8:abcd:1234::1", "200"},
    {"mask", "2001:db8:abcd:1234::1", "35"},
    {"mask", "2001:db8:abcd:1234::1", "64"},
    // offsets
    {"at", "192.168.1.0/24", "0"},
    {"at", "192.168.1.0/24", "255"},
    {"at", "192.168.1.0/24", "256"},
    {"at", "192.168.1.5/32", "0"},
    {"at", "192.168.1.5/32", "1"},
    {"at", "0.0.0.0/0", "4294967295"},
    {"at", "0.0.0.0/0", "4294967296"},
    {"at", "10.0.0.0/9", "8388607"},
    {"at", "10.0.0.0/9", "8388608"},
    {"at", "2001:db8::/64", "18446744073709551615"},
    {"at", "2001:db8::/64", "4294967296"},
    {"at", "2001:db8::/96", "4294967295"},
    {"at", "2001:db8::/96", "4294967296"},
    {"at", "2001:db8::/100", "268435456"},
    {"at", "2001:db8::/0", "123456789012345"},
    {"at", "2001:db8::/128", "1"},
};

// Our answer in the same form as the Python script's.
std::string ours(const Case& c) {
    try {
        if (c.kind == "addr") {
            IpAddress a(c.a);
            return std::to_string(a.getVersion()) + " " + std::string(a);
        }
        if (c.kind == "net") {
            IpNetwork n(c.a);
            // The string form of a network is its address without the prefix, so the length is
            // added separately to match the script's three fields.
            return std::string(n) + " " + std::to_string(n.bitmask()) + " " + n.netmask();
        }
        if (c.kind == "in") return IpNetwork(c.a).contains(IpAddress(c.b)) ? "1" : "0";
        if (c.kind == "cmp") {
            IpAddress x(c.a), y(c.b);
            // Has no counterpart in the script: it ties != to == for every pair. EXPECT works
            // here, whereas ASSERT would not compile in a function that returns a value.
            EXPECT_EQ(x != y, !(x == y)) << c.a << " " << c.b;
            return std::to_string(int(x < y)) + " " + std::to_string(int(x == y));
        }
        if (c.kind == "mask") {
            IpAddress a(c.a);
            // The cast keeps 8 bits, so b must stay at or below 255. A value of 200 on an IPv4
            // address is expected to act like 32, which the script gets with min().
            a.mask(static_cast<unsigned char>(std::stoul(c.b)));
            return std::string(a);
        }
        if (c.kind == "at") return std::string(IpNetwork(c.a).getAddress(std::stoul(c.b)));
    } catch (const std::runtime_error&) {
        // Only the fact of failure is compared, since Python words its errors differently.
        return "ERR";
    }
    // The script has no such answer, so a mistyped kind shows up as a mismatch.
    return "?";
}

TEST(IpAddressPeerTest, AgreesWithPythonIpaddress) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    std::string input;
    // Both tabs are written even for empty fields, so the empty address still makes a non-blank
    // line and gets its answer.
    for (const auto& c : kCases) input += c.kind + "\t" + c.a + "\t" + c.b + "\n";
    // The script goes in through -c, which leaves standard input free for the table.
    auto r = qvtest::run({"/usr/bin/python3", "-c", kPython}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string theirs;
    for (const auto& c : kCases) {
        // Stops at the first missing answer; going on would compare the remaining cases with stale
        // text.
        ASSERT_TRUE(std::getline(lines, theirs)) << "python stopped at " << c.kind << " " << c.a;
        EXPECT_EQ(ours(c), theirs) << c.kind << " '" << c.a << "' '" << c.b << "'";
    }
}

}  // namespace
