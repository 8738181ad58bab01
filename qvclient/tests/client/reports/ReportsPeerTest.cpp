/*
 * Checks the network part of the resource sample and the disk report against the running kernel,
 * using ip, mount and df to set up or confirm the facts. Tests that change interfaces or mounts
 * come in pairs: the outer one needs root and runs the inner suite under unshare, and the inner
 * one skips unless the environment variable named by the outer one is set. That keeps an ordinary
 * run from altering the host's own network or mounts. The df comparison only reads, so it needs no
 * namespace.
 */
#include "client/reports/Reports.h"
#include "client/reports/ResourceSample.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace Reports;

namespace {

// Must return void, because gtest's ASSERT macros leave the enclosing function with a plain
// return. A failing ip command thus marks the test failed and ends this helper, but not the test
// that called it.
void reportsPeerIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = qvtest::run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace

TEST(ResourceSampleNet, OnlyInterfacesWithOwnTrafficInAPrivateNetwork) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "ip"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-n"}, "ResourceSampleNetNamespace.*", "QV_SAMPLE_NETNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "network namespace");
}

TEST(ResourceSampleNetNamespace, VethLoopbackAndDownInterfacesAreLeftOut) {
    if (!getenv("QV_SAMPLE_NETNS")) GTEST_SKIP() << "runs inside the network namespace test";
    // A fresh namespace: only the loopback, and it is down.
    EXPECT_TRUE(sampleResources()["net"].is_null());

    reportsPeerIp({"link", "set", "lo", "up"});
    reportsPeerIp({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    reportsPeerIp({"link", "set", "v0", "up"});
    // Both ends are up by now, so being down cannot be what keeps the pair out of the sample.
    reportsPeerIp({"link", "set", "v1", "up"});
    EXPECT_TRUE(sampleResources()["net"].is_null()) << sampleResources()["net"];

    // A name that merely begins with veth does not make a container end; the
    // bridge driver's interface is reported. One that is down is not.
    reportsPeerIp({"link", "add", "vethbr0", "type", "bridge"});
    reportsPeerIp({"link", "add", "br1", "type", "bridge"});
    reportsPeerIp({"link", "set", "vethbr0", "up"});
    json net = sampleResources()["net"];
    ASSERT_TRUE(net.is_object()) << net;
    // A size of one rules out lo, v0, v1 and br1 together.
    EXPECT_EQ(net.size(), 1u) << net;
    ASSERT_TRUE(net.contains("vethbr0")) << net;
    EXPECT_TRUE(net["vethbr0"]["bytes_in"].is_number_unsigned());
    EXPECT_TRUE(net["vethbr0"]["bytes_out"].is_number_unsigned());
}

TEST(DiskReportPeer, SizesAgreeWithDf) {
    QV_REQUIRE_PROGRAM("df");
    json disks = diskReportData();
    ASSERT_TRUE(disks.is_array());
    ASSERT_FALSE(disks.empty());
    // -B1 makes df print bytes, the unit of the report, and the column list fixes the order in
    // which the loop below reads them.
    std::vector<std::string> argv{"df", "-B1", "--output=target,size,avail"};
    for (auto& d : disks) argv.push_back(d["path"].get<std::string>());
    auto r = qvtest::run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header;
    // The heading has to go first: its words would fail to parse as a size and end the loop before
    // any mount was read.
    std::getline(lines, header);
    std::map<std::string, std::pair<uint64_t, uint64_t>> df;
    std::string target;
    uint64_t size = 0, avail = 0;
    while (lines >> target >> size >> avail) df[target] = {size, avail};
    for (auto& d : disks) {
        const std::string path = d["path"];
        ASSERT_TRUE(df.count(path)) << path << "\n" << r.out;
        EXPECT_EQ(d["total"].get<uint64_t>(), df[path].first) << path;
        // Other writers share the disk: allow for what they wrote meanwhile.
        const int64_t drift = int64_t(d["free"].get<uint64_t>()) - int64_t(df[path].second);
        // 256LL << 20 is 268435456 bytes, so free space may differ by 256 MiB in either direction.
        // The total above gets no such margin.
        EXPECT_LE(std::llabs(drift), 256LL << 20) << path;
    }
}

TEST(DiskReportMounts, RepeatedMountPointInAPrivateNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount"}) QV_REQUIRE_PROGRAM(program);
    // Private propagation stops mounts made inside from spreading back to the host's namespace.
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "DiskReportMountNamespace.*", "QV_DISKREPORT_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST(DiskReportMountNamespace, BindMountsOverOnePathGiveOneEntry) {
    if (!getenv("QV_DISKREPORT_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";
    qvtest::TempDir dir;
    const std::string target = dir.file("m");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // The binds stack on one path, so the kernel's mount table holds that mount point three times.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qvtest::run({"mount", "--bind", dir.path(), target}).exitCode, 0);
    json disks = diskReportData();
    int seen = 0;
    for (auto& d : disks) seen += d["path"] == target;
    EXPECT_EQ(seen, 1) << disks;
}
