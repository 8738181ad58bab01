/*
 * Tests what the reports contain and when they are sent. Resource figures are compared with direct
 * readings of /proc; the sending tests put a ProtocolClient on one end of a socket pair, register
 * it with ServerLink and read the packets off the other end. Statistics files are dated against a
 * clock the test owns, so file ages are exact to the second. The mail and web reports remember the
 * last file version in globals, which the fixture clears, so the order of runs within a test
 * decides what gets sent.
 */
#include "client/reports/Reports.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "client/link/ServerLink.h"
#include "client/reports/ResourceSample.h"
#include "common/host/HostInfo.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace Reports;

namespace {

// The value of a "Name:   N kB" line of /proc/meminfo, in bytes.
uint64_t reportsMeminfoBytes(const std::string& name) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
        // Drops the rest of the line, usually the unit, so that the next read starts at a name
        // even after lines that have no unit. An unknown name ends in 0.
        std::getline(in, unit);
        if (key == name + ":") return kb * 1024;
    }
    return 0;
}

double reportsLoad1() {
    std::ifstream in("/proc/loadavg");
    // Stays -1 if the file cannot be opened, which no real load average matches.
    double load = -1;
    in >> load;
    return load;
}

// The user time of the host-wide "cpu" line of /proc/stat.
uint64_t reportsAggregateUser() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    uint64_t user = 0;
    // The aggregate line comes first in /proc/stat, before cpu0 and the rest, and its first figure
    // is user time in ticks.
    stat >> cpu >> user;
    return cpu == "cpu" ? user : 0;
}

// Holds the client link, the panel's end of the socket pair and the clock. Connecting is a
// separate step, so a test can also send reports while there is no connection.
class ReportLinkTest : public qvcptest::QvcpLoopTest {
protected:
    ReportLinkTest()
        : link(
              "QVCP", loop,
              [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  return connection;
              },
              nullptr) {
        link.setDisconnectCb([](ProtocolClient&) { return false; });
        ServerLink::setClient(&link);
        // The stamps outlive a test. Most files here are dated 10 s before the same starting
        // clock, 1799999990, so a stamp left by one test would make the next test's file look
        // unchanged.
        lastSmtpStatsMtime = 0;
        lastWebStatsMtime = 0;
    }
    ~ReportLinkTest() override {
        // Runs before the members are destroyed, so ServerLink does not keep a pointer to a dead
        // link.
        ServerLink::setClient(nullptr);
        if (panel >= 0) close(panel);
    }

    void connect() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        // The link's socket takes fds[0]; the test keeps fds[1] and closes it in the destructor.
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        reader = std::make_unique<qvcptest::PeerReader>(panel);
    }

    // The next packet the panel gets; every report goes out with version 1
    // and no task id.
    qvcptest::Packet next() {
        qvcptest::Packet p;
        bool got = false;
        // Once got is true, take is not called again, so a later evaluation cannot overwrite p or
        // swallow the packet after it.
        EXPECT_TRUE(runUntil([&] { return got = got || reader->take(p); }));
        // The version sits in bits 3 to 5 of the first header byte: 0x08 >> 3 is 1.
        EXPECT_EQ((uint8_t(p.header[0]) >> 3) & 7, 1) << p.cmd;
        EXPECT_EQ(p.task, 0u) << p.cmd;
        return p;
    }

    // A statistics file dated `age` seconds before the test's clock.
    std::string dated(const std::string& name, const std::string& content, long age) {
        const std::string path = dir.write(name, content);
        // Has to follow the write, which sets the modification time itself. An age of 10 on the
        // starting clock gives @1799999990.
        EXPECT_EQ(qvtest::run({"touch", "-d", "@" + std::to_string(now - age), path}).exitCode, 0);
        return path;
    }

    // One mail run: the delays it armed.
    std::vector<double> smtpRun(const std::string& path) {
        std::vector<double> delays;
        // The first argument stands in for arming a timer: it only records the delay, so no test
        // waits for one.
        sendSmtpReport([&](double d) { delays.push_back(d); }, path, [this] { return now; });
        return delays;
    }
    void webRun(const std::string& path) {
        sendWebReport(path, [this] { return now; });
    }

    ProtocolClient link;
    int panel = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
    qvtest::TempDir dir;
    // Stands still unless a test moves it forward.
    time_t now = 1800000000;
};

}  // namespace

TEST(ResourceSampleTest, FiguresAreTheKernelsInBytesAndTicks) {
    // Load and user time are read on both sides of the sample, because they can move while it is
    // taken. User time must fall between its two readings; the load must match one of them.
    const double loadBefore = reportsLoad1();
    const uint64_t userBefore = reportsAggregateUser();
    json s = sampleResources();
    const uint64_t userAfter = reportsAggregateUser();
    const double loadAfter = reportsLoad1();

    EXPECT_TRUE(
        std::regex_match(s["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(s["mem_total"], reportsMeminfoBytes("MemTotal"));
    EXPECT_EQ(s["swap_total"], reportsMeminfoBytes("SwapTotal"));
    // Free memory counts buffers and the page cache.
    EXPECT_GE(s["mem_free"].get<uint64_t>(), reportsMeminfoBytes("MemFree"));
    EXPECT_TRUE(s["load"].is_number_float());
    // /proc/loadavg rounds to two decimals.
    const double load = s["load"].get<double>();
    // Rounding to two decimals shifts a value by at most 0.005; the extra 0.001 absorbs
    // floating-point error.
    EXPECT_TRUE(std::abs(load - loadBefore) <= 0.006 || std::abs(load - loadAfter) <= 0.006)
        << load << " " << loadBefore << " " << loadAfter;
    // The aggregate line, not one CPU's.
    EXPECT_GE(s["cpu_user"].get<uint64_t>(), userBefore);
    EXPECT_LE(s["cpu_user"].get<uint64_t>(), userAfter);
    for (const char* m :
         {"cpu_user", "cpu_nice", "cpu_system", "cpu_idle", "cpu_wait", "cpu_irq", "cpu_sirq"})
        EXPECT_TRUE(s[m].is_number_unsigned()) << m;
    EXPECT_TRUE(s["net"].is_null() || s["net"].is_object());
    // contains gives false on a null value as well, so this holds whether or not net is an object.
    EXPECT_FALSE(s["net"].contains("lo"));
}

TEST(ResourceSampleTest, HostFqdnKeepsOneHandleUntilFreed) {
    std::unique_ptr<hostinfo_handle, void (*)(hostinfo_handle*)> h(hostinfo_new(), hostinfo_free);
    char* name = hostinfo_fqdn(h.get());
    // Copied before the C string is released, with an empty string standing for no name.
    const std::string expected = name ? name : "";
    hostinfo_free_string(name);

    EXPECT_EQ(hostFqdn(), expected);
    EXPECT_EQ(hostFqdn(), expected);
    freeHostInfoHandle();
    freeHostInfoHandle();  // a second release finds nothing
    // After the release a new handle can be set up, and the name must read the same as before.
    initHostInfoHandle();
    EXPECT_EQ(hostFqdn(), expected);
    freeHostInfoHandle();
}

TEST_F(ReportLinkTest, EachReportArrivesUnqueuedWithVersionOneAndNoTask) {
    connect();
    sendStatReport();
    qvcptest::Packet p = next();
    EXPECT_EQ(p.cmd, "STATS");
    EXPECT_TRUE(p.parsed().contains("mem_total"));

    sendDiskReport();
    p = next();
    EXPECT_EQ(p.cmd, "DISKSTATS");
    // Free space moves with other writers: the paths and sizes must agree.
    auto shape = [](json disks) {
        for (auto& d : disks) d.erase("free");
        return disks;
    };
    EXPECT_EQ(shape(p.parsed()), shape(diskReportData()));

    // A file with nothing but a header still makes a report.
    smtpRun(dated("smtp.stats", "# header\n", 10));
    EXPECT_EQ(next().cmd, "SMTPSTATS");
    webRun(dated("accesslog.stats", "v1\n", 10));
    EXPECT_EQ(next().cmd, "APACHESTATS");
}

TEST_F(ReportLinkTest, ReportsMadeWhileDownOrUnauthenticatedNeverArrive) {
    const std::string smtp = dated("smtp.stats", "# header\n", 10);
    sendStatReport();  // no connection yet
    sendDiskReport();
    connect();
    link.setAuthRequired(true);
    sendStatReport();  // connected, not authenticated
    smtpRun(smtp);
    link.setAuthenticated(true);
    sendDiskReport();
    // A stream keeps its order, so a STATS or SMTPSTATS sent too early would show up here first.
    // An early DISKSTATS would look just like the right one, which is why nothing may be left
    // afterwards.
    EXPECT_EQ(next().cmd, "DISKSTATS");
    qvcptest::Packet more;
    EXPECT_FALSE(reader->take(more)) << more.cmd;
}

TEST_F(ReportLinkTest, MailReportFollowsTheFileVersion) {
    connect();
    qvtest::LogCapture log;
    // Only a, b and max are well formed: six has five figures, eight has seven, nodigits has a
    // letter for a count, and huge holds 2^64, one more than 64 bits can carry. The value for max
    // is the largest that fits. Runs of spaces count as one separator.
    const std::string path = dated("smtp.stats",
                                   "# account in_count in_bytes out_count out_bytes errors ok\n"
                                   "a@example.org 1 100 2 200 0 3\n"
                                   "six@example.org 1 2 3 4 5\n"
                                   "eight@example.org 1 2 3 4 5 6 7\n"
                                   "\n"
                                   "b@example.org   5    500  6  600   0  11\n"
                                   "nodigits@example.org x 1 2 3 4 5\n"
                                   "huge@example.org 1 18446744073709551616 2 3 4 5\n"
                                   "max@example.org 0 18446744073709551615 0 0 0 0\n",
                                   10);
    // 900 is the regular interval. The second delay aims at 915 s after the file was written: it
    // is 10 s old, so 915 - 10 = 905.
    EXPECT_EQ(smtpRun(path), (std::vector<double>{900, 905}));
    qvcptest::Packet p = next();
    EXPECT_EQ(p.cmd, "SMTPSTATS");
    // ts is the file's modification time, 1800000000 - 10, not the time of sending. The error and
    // success counts are left out.
    EXPECT_EQ(p.parsed(), json::parse(R"({"ts": 1799999990, "data": [
        {"addr": "a@example.org", "m_in": 1, "b_in": 100, "m_out": 2, "b_out": 200},
        {"addr": "b@example.org", "m_in": 5, "b_in": 500, "m_out": 6, "b_out": 600},
        {"addr": "max@example.org", "m_in": 0, "b_in": 18446744073709551615, "m_out": 0, "b_out": 0}]})"));

    // The same version again: nothing sent, checked again in 5 minutes.
    EXPECT_EQ(smtpRun(path), (std::vector<double>{900, 300}));
    EXPECT_TRUE(
        log.contains("DEBUG SMTP stats file '" + path + "' hasn't changed - checking again in 5 minutes."));

    // Too old: ignored, next check after the full interval.
    const std::string old = dated("old.stats", "x@example.org 1 1 1 1 1 1\n", 1201);
    EXPECT_EQ(smtpRun(old), (std::vector<double>{900}));
    EXPECT_TRUE(log.contains("DEBUG SMTP stats file '" + old + "' too old (1201 seconds) - ignoring."));

    // Written more than 915 s ago but still fresh: the computed delay would
    // be negative.
    const std::string late = dated("late.stats", "# header only\n", 1000);
    // 915 - 1000 would be -85, so 300 is armed instead. This file is older than the last one
    // reported and is still sent: a different date makes a new version, not a later one.
    EXPECT_EQ(smtpRun(late), (std::vector<double>{900, 300}));
    p = next();
    EXPECT_EQ(p.parsed(), json::parse(R"({"ts": 1799999000, "data": []})"));

    EXPECT_EQ(smtpRun(dir.file("missing.stats")), (std::vector<double>{900}));
    // No log line may begin with ERR, so the missing file must not be logged as an error.
    for (auto& l : log.got) EXPECT_EQ(l.rfind("ERR", 0), std::string::npos) << l;
}

// qvlogparse puts what the names it had no room for counted on a comment
// line after its header, which the panel never saw.
TEST_F(ReportLinkTest, MailReportCarriesTheTotalOfDroppedNames) {
    connect();
    const std::string header =
        "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
        "<successfull count>\n";
    // The six totals stand in the same order as an account's figures; the last two, errors and
    // successes, are not reported. The malformed variants must yield neither a total nor an
    // account.
    const struct {
        const char* name;
        std::string text;
        json dropped;  // null: no member
    } cases[] = {
        {"after the header",
         header + "# 41632 names dropped for room, their totals: 7 4900 41635 29144500 2 0\n"
                  "a@example.org 1 100 2 200 0 3\n",
         json::parse(R"({"names": 41632, "m_in": 7, "b_in": 4900, "m_out": 41635, "b_out": 29144500})")},
        // Anywhere else it is no total, and never an account.
        {"after an account",
         header + "a@example.org 1 100 2 200 0 3\n# 5 names dropped for room, their totals: 1 1 1 1 1 1\n",
         nullptr},
        {"a count missing",
         header + "# 5 names dropped for room, their totals: 1 1 1 1 1\na@example.org 1 100 2 200 0 3\n",
         nullptr},
        {"names not a number",
         header + "# x5 names dropped for room, their totals: 1 1 1 1 1 1\na@example.org 1 100 2 200 0 3\n",
         nullptr},
        // strtoull took "-1" for 2^64 - 1.
        {"a negative count",
         header + "# 5 names dropped for room, their totals: -1 1 1 1 1 1\na@example.org 1 100 2 200 0 3\n",
         nullptr},
        {"a signed count",
         header + "# 5 names dropped for room, their totals: +1 1 1 1 1 1\na@example.org 1 100 2 200 0 3\n",
         nullptr},
    };
    long age = 10;
    for (const auto& c : cases) {
        // Each case gets its own date, one second older than the last. With equal dates the second
        // case would count as unchanged, and next() would wait for a packet that is not sent.
        smtpRun(dated(std::string(c.name) + ".stats", c.text, age++));
        qvcptest::Packet p = next();
        ASSERT_EQ(p.cmd, "SMTPSTATS") << c.name;
        const json got = p.parsed();
        const json account = {
            {"addr", "a@example.org"}, {"m_in", 1}, {"b_in", 100}, {"m_out", 2}, {"b_out", 200}};
        EXPECT_EQ(got.at("data"), json::array({account})) << c.name;
        // A missing member is turned into null, so cases that expect null require that no total
        // was reported.
        EXPECT_EQ(got.contains("dropped") ? got.at("dropped") : json(nullptr), c.dropped) << c.name;
    }
}

// A sender whose name started with "#", or held a space in its quoted local
// part, sent mail the panel never saw: the agent took the line for a
// comment, or for one of too many pieces. And "-1" passed as 2^64 - 1.
TEST_F(ReportLinkTest, MailReportHidesNoSenderTheParserCounts) {
    connect();
    // Quotes hold a name together, and both spaces in "a  b" must survive. The third name reads
    // like a line of totals but begins with a quote, so it is an account. Without quotes the space
    // makes one piece too many, and -1 and 1x are not plain digits.
    const std::string path = dated("names.stats",
                                   "# account in_count in_bytes out_count out_bytes errors ok\n"
                                   "#sales@example.org 0 0 9 900 0 9\n"
                                   "\"a  b\"@example.org 0 0 7 700 0 7\n"
                                   "\"# 1 names dropped for room, their totals:\"@example.org 0 0 1 1 0 1\n"
                                   "not quoted@example.org 0 0 5 500 0 5\n"
                                   "neg@example.org -1 0 0 0 0 0\n"
                                   "part@example.org 1x 0 0 0 0 0\n",
                                   10);
    smtpRun(path);
    const qvcptest::Packet p = next();
    ASSERT_EQ(p.cmd, "SMTPSTATS");
    EXPECT_EQ(p.parsed(), json::parse(R"({"ts": 1799999990, "data": [
        {"addr": "#sales@example.org", "m_in": 0, "b_in": 0, "m_out": 9, "b_out": 900},
        {"addr": "\"a  b\"@example.org", "m_in": 0, "b_in": 0, "m_out": 7, "b_out": 700},
        {"addr": "\"# 1 names dropped for room, their totals:\"@example.org", "m_in": 0, "b_in": 0,
         "m_out": 1, "b_out": 1}]})"));
}

TEST_F(ReportLinkTest, WebReportTakesVersionsAtLeastFiveMinutesApart) {
    connect();
    qvtest::LogCapture log;
    // The first line names the format, and the columns are out, in and hits. The __SUMMARY__ and
    // default lines are well formed but are not reported as domains.
    std::string path = dated("accesslog.stats",
                             "v1\n"
                             "example.org 10 20 3\n"
                             "__SUMMARY__ 100 200 30\n"
                             "default 1 2 3\n"
                             "three.example 1 2\n"
                             "bad.example 1 x 3\n"
                             "spaced.example   7  8   9\n",
                             10);
    webRun(path);
    qvcptest::Packet p = next();
    EXPECT_EQ(p.cmd, "APACHESTATS");
    EXPECT_EQ(p.parsed(), json::parse(R"([{"domain": "example.org", "out": 10, "in": 20, "hits": 3},
                                           {"domain": "spaced.example", "out": 7, "in": 8, "hits": 9}])"));
    EXPECT_TRUE(log.contains("DEBUG " + path + ": invalid format: 'three.example 1 2'"));
    EXPECT_TRUE(log.contains("DEBUG " + path + ": invalid format: 'bad.example 1 x 3'"));

    // 299 s after the last version: not reported; 300 s: reported.
    now += 289;
    dated("accesslog.stats", "v1\nskipped.example 1 1 1\n", 0);
    webRun(path);
    now += 1;
    dated("accesslog.stats", "v1\nnext.example 1 1 1\n", 0);
    webRun(path);
    p = next();
    EXPECT_EQ(p.parsed(), json::parse(R"([{"domain": "next.example", "out": 1, "in": 1, "hits": 1}])"));

    // Too old at the check.
    now += 1000;
    // Dated 609 s after the last reported version, so the spacing rule cannot be what holds it
    // back; only its age of 391 s can.
    dated("accesslog.stats", "v1\n", 391);
    webRun(path);
    EXPECT_TRUE(log.contains("DEBUG Web statistics file " + path + " too old - ignoring..."));

    // A bad first line warns once for its version.
    dated("accesslog.stats", "v2\nexample.org 1 1 1\n", 10);
    webRun(path);
    // The second run meets the same version, so the warning must not be repeated.
    webRun(path);
    int warnings = 0;
    for (auto& l : log.got) warnings += l == "WARNING " + path + ": unknown/invalid file format";
    EXPECT_EQ(warnings, 1);

    now += 300;
    dated("accesslog.stats", "v1\n", 0);
    webRun(path);
    // A valid file without domains is still reported, as an empty array.
    EXPECT_EQ(next().parsed(), json::array());
}
