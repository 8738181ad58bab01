/*
 * Checks the parts of the server link that need no connection: how addresses and data ports are
 * derived, the bytes of the first packet, and the list of connected services. Most tests call a
 * free function and compare its result or exception with a fixed value. The packet test drains a
 * serialized packet through a writer that collects the bytes in memory. The service list is static
 * state, so its test removes what it added before it ends.
 */
#include "client/link/ServerLink.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/WriterInterface.h"

#include <sys/uio.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Takes every byte offered, so a queue never sees a partial write and its send loop comes to an
// end. Only data held in memory can be collected, since sendfile fails.
class ServerLinkBytes : public WriterInterface {
public:
    std::string got;
    ssize_t write(const void* d, size_t n) override {
        got.append(static_cast<const char*>(d), n);
        return ssize_t(n);
    }
    ssize_t writev(const iovec* v, int count) override {
        ssize_t total = 0;
        // Going through write() keeps the segments in their order, and the sum tells the queue
        // that all of them were consumed.
        for (int i = 0; i < count; ++i) total += write(v[i].iov_base, v[i].iov_len);
        return total;
    }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
};

}  // namespace

TEST(ServerLinkAddress, DefaultPortOnlyWhereNoneIsGiven) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"panel.example.org", "panel.example.org:788"},
        {"panel.example.org:1788", "panel.example.org:1788"},
        {"[2001:db8::1]:788", "[2001:db8::1]:788"},
        {"192.0.2.1", "192.0.2.1:788"},
        {"socket:/run/panel.sock", "socket:/run/panel.sock"},
        {"socket:/run/panel-#pid#.sock", "socket:/run/panel-#pid#.sock"},
        // Unbracketed IPv6: the last group is taken as the port.
        {"2001:db8::1", "2001:db8::1"},
        // An empty port gets the default; an address that needs them gets brackets.
        {"panel.example.org:", "panel.example.org:788"},
        {"2001:db8::1:", "[2001:db8::1]:788"},
        {"[2001:db8::1]:", "[2001:db8::1]:788"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parseServerAddress(value, 788), expected) << value;
}

TEST(ServerLinkAddress, PidMarkerReplacedEverywhere) {
    // Both markers in one path must change; the second case has no marker and comes back as it
    // was.
    EXPECT_EQ(replacePidMarker("socket:/tmp/#pid#/s-#pid#", 4242), "socket:/tmp/4242/s-4242");
    EXPECT_EQ(replacePidMarker("panel:788", 4242), "panel:788");
}

TEST(ServerLinkAuth, AuthPacketBytes) {
    QvcpPacket packet("AUTH", authData("host-7"), 1);
    ChunkQueue queue;
    packet.serialize(queue);
    ServerLinkBytes out;
    while (queue.size() > 0) queue.send(out);
    const std::string& bytes = out.got;
    const std::string data =
        R"({"host_id":"host-7","revision_int":30300000000,"version":"3.3.0","versionextra":"18139"})";
    // The 16 header bytes are zero except those set below. The 4 at index 2 is the length of
    // "AUTH". The data is 88 bytes long, so its length fits the single byte at index 4; a text of
    // 256 bytes or more would need the next byte too.
    std::string header(16, '\0');
    header[0] = 0x0C;  // final, version 1
    header[2] = 4;
    header[4] = char(data.size());
    header[12] = 0x02;  // JSON
    EXPECT_EQ(bytes, header + "AUTH" + data);
}

TEST(ServerLinkDataTarget, PortPlusOffset) {
    // The offset is added to the server's port, or to 788 where the address has none: 788 + 1 =
    // 789, 1000 + 5 = 1005. Brackets around IPv6 stay.
    EXPECT_EQ(dataConnectionTarget("panel.example.org", "1", 1).address, "panel.example.org:789");
    EXPECT_EQ(dataConnectionTarget("panel.example.org:1000", "5", 1).address, "panel.example.org:1005");
    EXPECT_EQ(dataConnectionTarget("[2001:db8::1]:788", "2", 1).address, "[2001:db8::1]:790");
    EXPECT_TRUE(dataConnectionTarget("panel.example.org", "1", 1).tls);
}

TEST(ServerLinkDataTarget, UnixServerGetsAbstractSocketWithoutTls) {
    DataTarget target = dataConnectionTarget("socket:/run/panel.sock", "1", 321);
    // The explicit length is needed because the text holds a zero byte: 7 for "socket:", 1 for the
    // zero and 30 for the name make 38. Without it the string would end after "socket:".
    EXPECT_EQ(target.address, std::string("socket:\0qvclient-internal-transfer-321", 38));
    EXPECT_FALSE(target.tls);
}

TEST(ServerLinkDataTarget, BadNumbersAndPortsRaise) {
    try {
        // 788 + 64748 = 65536, one above the highest port. The offset -788 further down gives port
        // 0, which is refused as well.
        dataConnectionTarget("panel.example.org", "64748", 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid port 65536 for QVCP data socket");
    }
    EXPECT_THROW(dataConnectionTarget("panel.example.org", "-788", 1), std::runtime_error);
    try {
        dataConnectionTarget("panel.example.org", "abc", 1);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
    // Too large for an int, so the conversion raises a different exception than text without
    // digits does. The last case has its bad number in the server address, not in the offset.
    EXPECT_THROW(dataConnectionTarget("panel.example.org", "99999999999", 1), std::out_of_range);
    EXPECT_THROW(dataConnectionTarget("panel.example.org:x", "1", 1), std::invalid_argument);
}

TEST(ServerLinkServices, NamesLowerCasedAndKeptInOrder) {
    // Named variables are needed: setServiceConnected lower-cases the caller's string in place, as
    // the check on policy shows.
    std::string policy = "Policy", backup = "BACKUP";
    setServiceConnected(policy, true);
    setServiceConnected(backup, true);
    setServiceConnected(backup, true);
    EXPECT_EQ(policy, "policy");
    // Adding "backup" twice leaves one entry, and the list is sorted by name although "policy"
    // came first.
    EXPECT_EQ(ServerLink::connectedServices(), (std::vector<std::string>{"backup", "policy"}));
    std::string again = "Policy";
    setServiceConnected(again, false);
    setServiceConnected(backup, false);
    EXPECT_TRUE(ServerLink::connectedServices().empty());
}
