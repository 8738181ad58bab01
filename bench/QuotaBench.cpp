#include <benchmark/benchmark.h>

#include <sys/quota.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/reports/DiskQuota.h"
#include "client/reports/QuotaReport.h"

// "quota.request" with 1,000 entries against a 2,000-line mount table. The
// kernel here has no quotas: quotactl answers from memory, so what is timed
// is the agent's own work, above all reading the whole table once per entry
// and twice for an entry whose limit changes.
//
// Recorded (RelWithDebInfo, shared 8-core host at load 7-8): 4.95 s a request,
// about 200 entries/s; the table is read 1,500 times, 1.6 us a line, most of
// it the stat() of each listed mount point.

namespace {

struct QuotaBenchHost {
    std::string dir;
    std::string table;
    nlohmann::json request = nlohmann::json::array();

    QuotaBenchHost() {
        char tmpl[] = "/tmp/qvquotabench.XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string device = dir + "/disk";
        std::ofstream(device).close();
        table = dir + "/mounts";
        std::ofstream out(table);
        // Other file systems, mount points that are gone, and the one that
        // holds the directory last.
        const char* others[] = {"/proc", "/sys", "/dev", "/run"};
        for (int i = 0; i < 1999; ++i) {
            if (i % 2)
                out << "/dev/sd" << i << " " << others[i % 4] << " ext4 rw,relatime 0 0\n";
            else
                out << "/dev/vg/lv" << i << " /srv/gone" << i << " xfs rw,noquota 0 0\n";
        }
        out << device << " " << dir << " ext4 rw,grpquota 0 0\n";
        // Half the entries change the limit, half find it already set.
        for (int i = 0; i < 1000; ++i)
            request.push_back({{"group", "root"}, {"path", dir}, {"quota", i % 2 ? 1000 : 2000}});
    }
    ~QuotaBenchHost() {
        std::remove(table.c_str());
        std::remove((dir + "/disk").c_str());
        rmdir(dir.c_str());
    }
};

}  // namespace

static void BM_QuotaRequest1000Entries2000Mounts(benchmark::State& state) {
    QuotaBenchHost host;
    DiskQuota::System system;
    system.mountTable = host.table;
    uint64_t limit = 2000;
    system.quotactl = [&limit](int cmd, const char*, int, caddr_t addr) {
        const int sub = static_cast<int>(static_cast<unsigned>(cmd) >> SUBCMDSHIFT);
        auto* q = reinterpret_cast<dqblk*>(addr);
        if (sub == Q_GETQUOTA) {
            q->dqb_bhardlimit = limit;
            q->dqb_curspace = 1 << 20;
            q->dqb_curinodes = 10;
            q->dqb_valid = QIF_ALL;
        }
        return 0;
    };
    for (auto _ : state) {
        nlohmann::json report = collectQuotaReport(host.request, system);
        if (report.size() != 1000) state.SkipWithError("entries lost");
        benchmark::DoNotOptimize(report);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_QuotaRequest1000Entries2000Mounts)->Unit(benchmark::kMillisecond);
