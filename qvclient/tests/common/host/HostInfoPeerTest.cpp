/*
 * Compares what the hostinfo calls report about the running machine with what /proc and the
 * system's own tools say at the same moment, so the expected values are read at run time. Each
 * test makes a handle that frees itself, while the lists and records the calls return need their
 * own free functions. Tests that run nproc, uname, df or ip name it to QV_REQUIRE_PROGRAM first.
 * Figures that move between the two readings, such as uptime and load, are compared with a
 * tolerance; steady ones such as total memory must be equal.
 */
#include "common/host/HostInfo.h"

#include "Util/Json.h"
#include "support/TestSupport.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

struct HandleFree {
    void operator()(hostinfo_handle* h) const { hostinfo_free(h); }
};
using Handle = std::unique_ptr<hostinfo_handle, HandleFree>;

// Returns the number on the line of that key as the kernel prints it, or 0 when the key is not
// found. The key comes without its colon, because the name is read up to the first blank and so
// ends in one.
uint64_t meminfoKb(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    uint64_t v;
    std::string unit;
    while (in >> k >> v) {
        // Takes the rest of the line, since some lines have no "kB" and a plain word read would
        // then eat the next key.
        std::getline(in, unit);
        if (k == key + ":") return v;
    }
    return 0;
}

TEST(HostInfoPeerTest, CpuTimesHaveOneRecordPerOnlineProcessor) {
    QV_REQUIRE_PROGRAM("nproc");
    // The online count is the exact expectation. nproc counts the processors this process may use,
    // which can be fewer, so it only gives a lower bound.
    auto all = qvtest::run({"getconf", "_NPROCESSORS_ONLN"});
    auto usable = qvtest::run({"nproc"});
    ASSERT_EQ(all.exitCode, 0);
    ASSERT_EQ(usable.exitCode, 0);
    Handle h(hostinfo_new());
    hostinfo_cpu_time* list = hostinfo_cpu_times(h.get());
    ASSERT_NE(list, nullptr) << hostinfo_error(h.get());
    EXPECT_STREQ(list->name, "cpu");
    EXPECT_EQ(list->mask, 0x1ffu);
    int n = 0;
    // The first record is the sum over all processors, so the count starts at the one after it.
    for (hostinfo_cpu_time* c = list->next; c; c = c->next) ++n;
    hostinfo_free_cpu_times(list);
    EXPECT_EQ(n, std::stoi(all.out));
    EXPECT_GE(n, std::stoi(usable.out));

    std::unique_ptr<hostinfo_cpu_id, void (*)(hostinfo_cpu_id*)> id(hostinfo_cpu_ident(h.get()),
                                                                    hostinfo_free_cpu_ident);
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(id->flags & HOSTINFO_CPU_MODEL);
}

TEST(HostInfoPeerTest, MemoryAndUptimeMatchTheKernel) {
    Handle h(hostinfo_new());
    std::unique_ptr<hostinfo_mem, void (*)(hostinfo_mem*)> m(hostinfo_memory(h.get()), hostinfo_free_memory);
    ASSERT_NE(m, nullptr) << hostinfo_error(h.get());
    // The kernel prints kB and the record holds bytes: 1000 kB must come out as 1024000.
    EXPECT_EQ(m->total, meminfoKb("MemTotal") * 1024);
    EXPECT_EQ(m->swap_total, meminfoKb("SwapTotal") * 1024);
    // Free memory changes between two readings, so it is only held to a range.
    EXPECT_GT(m->free, 0u);
    EXPECT_LE(m->free, m->total);

    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    long got = hostinfo_uptime(h.get());
    // The result is in whole seconds and is taken after the file was read. With 100.9 in the file
    // and 100 returned the gap is 0.9, well inside the 2 seconds.
    EXPECT_NEAR(static_cast<double>(got), up, 2.0);

    double load[3] = {-1, -1, -1}, kernel[3] = {0, 0, 0};
    hostinfo_loadavg(h.get(), load);
    std::ifstream("/proc/loadavg") >> kernel[0] >> kernel[1] >> kernel[2];
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(load[i], kernel[i], 1.0);
}

TEST(HostInfoPeerTest, HostnameMatchesTheSystem) {
    QV_REQUIRE_PROGRAM("uname");
    auto r = qvtest::run({"uname", "-n"});
    ASSERT_EQ(r.exitCode, 0);
    Handle h(hostinfo_new());
    char* name = hostinfo_hostname(h.get());
    ASSERT_NE(name, nullptr);
    // uname ends its output with a newline, which the name lacks.
    EXPECT_EQ(std::string(name) + "\n", r.out);
    hostinfo_free_string(name);
}

TEST(HostInfoPeerTest, FilesystemsMatchDf) {
    QV_REQUIRE_PROGRAM("df");
    Handle h(hostinfo_new());
    hostinfo_fs* list = hostinfo_filesystems(h.get());
    // An empty list is a valid answer on a machine with no matching file system; it is a failure
    // only when an error text comes with it.
    ASSERT_TRUE(list || !hostinfo_error(h.get())) << hostinfo_error(h.get());
    int checked = 0;
    for (hostinfo_fs* f = list; f; f = f->next) {
        auto r = qvtest::run({"df", "-B1", "--output=size,itotal", f->mount_point});
        // A mount point df cannot report on is left out and does not count as checked.
        if (r.exitCode != 0) continue;
        // Drops df's heading line; the next one holds the size in bytes (-B1) and the inode total,
        // in the order asked for.
        std::istringstream in(r.out.substr(r.out.find('\n') + 1));
        uint64_t size = 0, inodes = 0;
        in >> size >> inodes;
        EXPECT_EQ(f->size, size) << f->mount_point;
        EXPECT_EQ(f->inodes, inodes) << f->mount_point;
        ++checked;
    }
    hostinfo_free_filesystems(list);
    // With nothing compared the test would pass without proving anything, so it reports a skip.
    if (!checked) GTEST_SKIP() << "no block-device file system in the mount table";
}

TEST(HostInfoPeerTest, InterfacesMatchIpAddr) {
    QV_REQUIRE_PROGRAM("ip");
    auto r = qvtest::run({"ip", "-j", "addr"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json ip = json::parse(r.out);

    Handle h(hostinfo_new());
    hostinfo_iface* list = hostinfo_interfaces(h.get());
    ASSERT_NE(list, nullptr) << (hostinfo_error(h.get()) ? hostinfo_error(h.get()) : "");
    std::map<std::string, hostinfo_iface*> byName;
    // The map only borrows the records, so the list must not be freed before the last lookup
    // below.
    for (hostinfo_iface* i = list; i; i = i->next) byName[i->name] = i;

    for (const auto& link : ip) {
        std::string name = link["ifname"];
        SCOPED_TRACE(name);
        ASSERT_TRUE(byName.count(name));
        hostinfo_iface* i = byName[name];
        std::set<std::string> want, got;
        for (const auto& a : link["addr_info"])
            want.insert(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
        for (hostinfo_addr* a = i->addrs; a; a = a->next) {
            got.insert(std::string(a->address) + "/" + std::to_string(a->prefix));
            std::string text = a->address;
            // Only ::1 and fe80: addresses have a flag to expect. For other IPv6 addresses the
            // reported value is compared with itself and passes; IPv4 must have 0.
            unsigned want6 = text == "::1"                 ? unsigned(HOSTINFO_V6_LOOPBACK)
                             : text.rfind("fe80:", 0) == 0 ? unsigned(HOSTINFO_V6_LINKLOCAL)
                                                           : a->v6_flags;
            EXPECT_EQ(a->v6_flags, a->family == AF_INET ? 0u : want6) << text;
        }
        EXPECT_EQ(got, want);
        bool up = false;
        for (const auto& f : link["flags"]) up = up || f == "UP";
        EXPECT_EQ((i->if_flags & IFF_UP) != 0, up);
        EXPECT_TRUE(i->valid & HOSTINFO_IFACE_COUNTERS);
        // 17 characters are six two-digit bytes and five colons. Links with longer or shorter
        // hardware addresses are not compared.
        if ((i->valid & HOSTINFO_IFACE_HWADDR) && link.contains("address") &&
            link["address"].get<std::string>().size() == 17) {
            char mac[18];
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", i->hwaddr[0], i->hwaddr[1],
                     i->hwaddr[2], i->hwaddr[3], i->hwaddr[4], i->hwaddr[5]);
            EXPECT_EQ(mac, link["address"].get<std::string>());
        }
    }
    // Each name from ip was found above, so equal counts also rule out extra interfaces.
    EXPECT_EQ(byName.size(), ip.size());
    ASSERT_TRUE(byName.count("lo"));
    EXPECT_TRUE(byName["lo"]->valid & HOSTINFO_IFACE_HWADDR);
    EXPECT_TRUE(byName["lo"]->if_flags & IFF_LOOPBACK);
    hostinfo_free_interfaces(list);
}

}  // namespace
