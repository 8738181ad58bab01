/*
 * Compares the text printed by diagnoseOs, diagnoseUptimeText and diagnoseQuota, and the JSON
 * built by buildAppInfo, with fixed expectations. The system checks point a host-info handle at
 * fixtures or temporary files, swap the buffers of std::cout and std::cerr during a run, and cut
 * the captured text into sections. Values that depend on the machine, such as load or uptime, are
 * only searched for a fixed beginning. The quota check installs its own quotactl function, which
 * has to be removed again after the run.
 */
#include "client/reports/Diagnostics.h"

#include "Util/Versions.h"
#include "client/link/ClientVersion.h"
#include "common/host/HostInfo.h"
#include "common/host/Quota.h"
#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/quota.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using json = nlohmann::json;
using namespace Reports;

namespace {

// What the report writes on standard output and standard error meanwhile.
class DiagOutput {
public:
    // The string streams are declared before the saved pointers, so they already exist when their
    // buffers are handed to std::cout and std::cerr here.
    DiagOutput() : _out(std::cout.rdbuf(out.rdbuf())), _err(std::cerr.rdbuf(err.rdbuf())) {}
    // The destructor body runs before the members are destroyed, so the global streams have their
    // own buffers back before the string buffers go away.
    ~DiagOutput() {
        std::cout.rdbuf(_out);
        std::cerr.rdbuf(_err);
    }
    std::ostringstream out;
    std::ostringstream err;

private:
    std::streambuf* _out;
    std::streambuf* _err;
};

std::string diagFixture(const std::string& name) {
    return qvtest::sourceDir() + "/qvclient/tests/common/host/fixtures/" + name;
}

// The lines of `text` from the one starting with `from` up to the one
// starting with `to` (not included).
std::string diagSection(const std::string& text, const std::string& from, const std::string& to) {
    // A missing heading yields a "(no ...)" marker, so the failed comparison names the section
    // that was not found.
    const size_t begin = text.find(from);
    if (begin == std::string::npos) return "(no " + from + ")";
    // The search starts at `begin`, so an earlier occurrence of `to` does not count. Without a
    // later one the rest of the text is returned.
    const size_t end = text.find(to, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

struct DiagHandle {
    DiagHandle() : h(hostinfo_new(), hostinfo_free) {}
    void use(hostinfo_file which, const std::string& path) {
        hostinfo_use_file(h.get(), which, path.c_str());
    }
    // Owns the handle and releases it with hostinfo_free, also when an assertion leaves the test
    // early.
    std::unique_ptr<hostinfo_handle, void (*)(hostinfo_handle*)> h;
};

}  // namespace

TEST(DiagnoseOsTest, CpuSectionsOverFixtures) {
    qvtest::TempDir dir;
    DiagHandle h;
    h.use(HOSTINFO_FILE_STAT, diagFixture("proc-stat"));
    h.use(HOSTINFO_FILE_CPUINFO, diagFixture("cpuinfo-x86-2socket"));
    // Only pseudo file systems: no list, and no error text either.
    h.use(HOSTINFO_FILE_MTAB, dir.write("mtab", "proc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"));
    h.use(HOSTINFO_FILE_MEMINFO, dir.write("meminfo",
                                           "MemTotal:       1000 kB\nMemFree:         100 kB\n"
                                           "Buffers:          20 kB\nCached:           30 kB\n"
                                           "SwapTotal:         0 kB\nSwapFree:          0 kB\n"));
    DiagOutput o;
    diagnoseOs(h.h.get());
    const std::string out = o.out.str();
    // Only the heading is left, since neither proc nor tmpfs is listed as a file system.
    EXPECT_EQ(diagSection(out, "FILE SYSTEMS:", "CPUs:"), "FILE SYSTEMS:\n");
    // Each CPU line stops at the last counter it has: cpu0 ends at sirq, cpu1 at steal, cpu2 at
    // guest.
    EXPECT_EQ(diagSection(out, "CPUs:", "LOAD AVERAGE:"),
              "CPUs:\n"
              "  CPU: 'cpu' user=10 nice=20 system=30 idle=40 wait=50 irq=60 sirq=70 steal=80 guest=95\n"
              "  CPU: 'cpu0' user=1 nice=2 system=3 idle=4 wait=5 irq=6 sirq=7\n"
              "  CPU: 'cpu1' user=1 nice=2 system=3 idle=4 wait=5 irq=6 sirq=7 steal=8\n"
              "  CPU: 'cpu2' user=1 nice=2 system=3 idle=4 wait=5 irq=6 sirq=7 steal=8 guest=9\n"
              "  CPU: 'cpu3' user=1 nice=2 system=3 idle=4 wait=5 irq=6 sirq=7 steal=8 guest=19\n"
              "CPU IDENTIFICATION:\n"
              "  Physical CPUs: 2\n"
              "  CPU Vendor: GenuineIntel\n"
              "  CPU Model: Intel(R) Xeon(R) Gold 5118 CPU @ 2.30GHz\n"
              "  Physical Core Count: 4\n"
              "  Cache: 16896 KB\n"
              "  Intel Hyperthreading is enabled!\n"
              "    Logical (HT) Core Count: 4\n");
    // Sizes are printed in bytes, and free memory includes buffers and cache: 1000 kB gives
    // 1024000, and 100 + 20 + 30 = 150 kB gives 153600.
    EXPECT_EQ(diagSection(out, "MEMORY:", "INTERFACES:"),
              "MEMORY:\n"
              "  Total Memory: 1024000\n"
              "   Free Memory: 153600\n"
              "    Total Swap: 0\n"
              "     Free Swap: 0\n");
    // The whole stream is compared, so an error from any other section would fail the test too.
    EXPECT_EQ(o.err.str(), "  ERROR: (null)\n");
    // The loopback is listed with its addresses and flags.
    EXPECT_NE(out.find("  Name: 'lo'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("       FLAGS: UP LOOPBACK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nHOSTNAME:\n  Hostname: '"), std::string::npos) << out;
    EXPECT_NE(out.find("\nUPTIME:\n  Uptime: "), std::string::npos) << out;
}

TEST(DiagnoseOsTest, ArmIdentificationsAndFailingSources) {
    const struct {
        const char* fixture;
        const char* section;
    } cases[] = {
        // The library counts one physical CPU per implementer line and knows
        // neither cores nor cache there: those lines are left out.
        {"cpuinfo-arm64",
         "CPU IDENTIFICATION:\n"
         "  Physical CPUs: 4\n"
         "  CPU Vendor: ARM\n"
         "  CPU Model: Cortex-A72\n"},
        {"cpuinfo-armv7",
         "CPU IDENTIFICATION:\n"
         "  Physical CPUs: 2\n"
         "  CPU Vendor: ARM\n"
         "  CPU Model: ARMv7 Processor rev 4 (v7l)\n"},
    };
    for (auto& c : cases) {
        // A new handle for each case keeps the path set for one fixture from reaching the next.
        DiagHandle h;
        h.use(HOSTINFO_FILE_CPUINFO, diagFixture(c.fixture));
        DiagOutput o;
        diagnoseOs(h.h.get());
        EXPECT_EQ(diagSection(o.out.str(), "CPU IDENTIFICATION:", "LOAD AVERAGE:"), c.section) << c.fixture;
    }

    DiagHandle h;
    h.use(HOSTINFO_FILE_STAT, "/nonexistent/stat");
    h.use(HOSTINFO_FILE_CPUINFO, "/nonexistent/cpuinfo");
    h.use(HOSTINFO_FILE_MEMINFO, "/nonexistent/meminfo");
    DiagOutput o;
    diagnoseOs(h.h.get());
    const std::string out = o.out.str();
    // A source that cannot be read leaves its heading without lines, and the report goes on with
    // the next section.
    EXPECT_NE(out.find("CPUs:\nLOAD AVERAGE:\n  Load: 1min="), std::string::npos) << out;
    EXPECT_NE(out.find("MEMORY:\nINTERFACES:\n"), std::string::npos) << out;
    const std::string err = o.err.str();
    // rfind with position 0 can match only at the start, so this is a prefix test: the stat error
    // has to come first.
    EXPECT_EQ(err.rfind("  ERROR: fopen(/nonexistent/stat) failed: No such file or directory\n", 0), 0u)
        << err;
    // The leading line break demands a further error line after the first one.
    EXPECT_NE(err.find("\n  ERROR: "), std::string::npos) << err;
    EXPECT_NE(err.find("/nonexistent/meminfo"), std::string::npos) << err;
}

TEST(DiagnoseOsTest, UptimeText) {
    // Days are not padded, while hours, minutes and seconds take two digits: 273906 seconds are 3
    // days and 14706 seconds, that is 04:05:06. Zero days are still written, and 400 days are not
    // turned into larger units.
    EXPECT_EQ(diagnoseUptimeText(3 * 86400 + 4 * 3600 + 5 * 60 + 6), "3 days, 04:05:06");
    EXPECT_EQ(diagnoseUptimeText(59), "0 days, 00:00:59");
    EXPECT_EQ(diagnoseUptimeText(400 * 86400 + 23 * 3600 + 59 * 60 + 59), "400 days, 23:59:59");
}

namespace {

// Answers only Q_GETQUOTA for id 0, the id of group root; other requests fail with EINVAL. The
// sub-command sits above the quota type in `cmd`, and the unsigned cast keeps the shift from
// copying the sign bit into it.
int diagQuotaCtl(int cmd, const char*, int id, char* addr) {
    if (int(unsigned(cmd) >> SUBCMDSHIFT) != Q_GETQUOTA || id != 0) {
        errno = EINVAL;
        return -1;
    }
    dqblk d{};
    d.dqb_valid = QIF_ALL;
    // The kernel counts space in bytes, so 2048 * 1024 is reported as kb_used=2048.
    d.dqb_curspace = 2048 * 1024;
    d.dqb_curinodes = 17;
    memcpy(addr, &d, sizeof d);
    return 0;
}

}  // namespace

TEST(DiagnoseQuotaTest, ErrorOnThisKernelAndOkThroughTheCall) {
    quota_info info{};
    const char* error = nullptr;
    // The real call is tried first, because its outcome on this machine decides which text
    // diagnoseQuota has to print below.
    const bool works = quota_get(QUOTA_KIND_GROUP, "root", "/var/www", &info, &error) == 0;
    {
        DiagOutput o;
        diagnoseQuota();
        // Real usage varies from machine to machine, so a success is compared only up to the first
        // number, a failure in full.
        if (works)
            EXPECT_EQ(o.out.str().rfind("QUOTA for group 'root' at path /var/www: OK - kb_used=", 0), 0u);
        else
            EXPECT_EQ(o.out.str(),
                      std::string("QUOTA for group 'root' at path /var/www: ERROR - ") + error + "\n");
    }
    quota_set_ctl(diagQuotaCtl);
    DiagOutput o;
    diagnoseQuota();
    // Removed before the comparison, so that later tests do not meet the fixed answers.
    quota_set_ctl(nullptr);
    EXPECT_EQ(o.out.str(), "QUOTA for group 'root' at path /var/www: OK - kb_used=2048, inodes_used=17\n");
}

TEST(AppInfoTest, EightMembersWithTheBuildAsText) {
    const json info = buildAppInfo("client");
    // The size check catches an additional member, which the single comparisons below would not
    // notice.
    EXPECT_EQ(info.size(), 8u) << info;
    EXPECT_EQ(info["name"], "Quelvane");
    EXPECT_EQ(info["app"], "client");
    EXPECT_EQ(info["version"], "3.3.0");
    EXPECT_EQ(info["buildId"], std::string(ClientVersion::build));
    EXPECT_EQ(info["libqvbase"], json({{"version", libqvbase::Versions::getVersion()},
                                       {"commit", libqvbase::Versions::getCommitHash()}}));
    // libcurl's text is left for the crash report to fill in when it is sent.
    const auto libs = libqvbase::Versions::getLibVersionsDeferred();
    EXPECT_EQ(libs.at("cURL"), "");
    // This has to stop the test on a mismatch, because the loop below indexes the JSON array by
    // position without a bounds check.
    ASSERT_EQ(info["libs"].size(), libs.size());
    size_t i = 0;
    for (const auto& [name, version] : libs) {
        EXPECT_EQ(info["libs"][i], json({{"name", name}, {"version", version}}));
        ++i;
    }
    EXPECT_EQ(info["distFamily"], "deb");
    EXPECT_EQ(info["arch"], "x86_64");
}
