// Our counts beside pflogsumm's on the same postfix log.
#include "LPConfiguration.h"
#include "LogWatcher.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace {

using Table = std::map<std::string, uint64_t>;

class LineWatcher : public LogWatcher {
public:
    using LogWatcher::LogWatcher;
    json saveStatus() override { return nullptr; }
    void start() override {}
};

// One of pflogsumm's "<n>   <address>" sections.
Table section(const std::string& report, const std::string& title) {
    Table t;
    size_t at = report.find(title + "\n");
    if (at == std::string::npos) return t;
    std::istringstream in(report.substr(at));
    std::string line;
    std::getline(in, line);  // title
    std::getline(in, line);  // rule
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields(line);
        uint64_t n;
        std::string address;
        if (fields >> n >> address) t[address] = n;
    }
    return t;
}

// postfix-multi.log holds mails of several recipients, one of them deferred
// and retried: the example rules once counted such a mail once per recipient
// for every recipient.
TEST(PflogsummPeerTest, CountsMatchPflogsumm) {
    QV_REQUIRE_PROGRAM("pflogsumm");
    for (const char* fixture : {"postfix-single.log", "postfix-multi.log"}) {
        SCOPED_TRACE(fixture);
        std::string logPath = qvtest::sourceDir() + "/qvlogparse/tests/fixtures/" + fixture;
        // No -d: its date filter would drop the fixed dates.
        auto report = qvtest::run({"pflogsumm", logPath});
        ASSERT_EQ(report.exitCode, 0) << report.err;

        qvtest::TempDir dir;
        LPConfiguration cfg = readConfiguration(dir.write(
            "c.conf",
            "/log\n" + qvtest::readFile(qvtest::sourceDir() + "/qvlogparse/tests/fixtures/rules.conf")));
        LineWatcher w(cfg.logfiles()[0]);
        std::istringstream log(qvtest::readFile(logPath));
        for (std::string line; std::getline(log, line);) w.processLine(line.data(), line.size());

        Table outCount, outSize, inCount, inSize;
        for (const auto& [name, a] : w.sources()[0]->statistics.accounts) {
            if (a.outboundCount) outCount[name] = a.outboundCount, outSize[name] = a.outboundSize;
            if (a.inboundCount) inCount[name] = a.inboundCount, inSize[name] = a.inboundSize;
        }
        EXPECT_EQ(outCount, section(report.out, "Senders by message count"));
        EXPECT_EQ(inCount, section(report.out, "Recipients by message count"));
        EXPECT_EQ(outSize, section(report.out, "Senders by message size"));
        EXPECT_EQ(inSize, section(report.out, "Recipients by message size"));
        EXPECT_GE(outCount.size(), 2u);
        EXPECT_GE(inCount.size(), 3u);
    }
}

}  // namespace
