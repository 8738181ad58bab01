// Subdomain updates per second: DnsZoneHandler::updateSubdomain (one signed
// UPDATE replacing the A set of a name, the reply awaited) beside nsupdate -y
// sending the same change, once as one process per change (how a script
// would call it) and once as one process sending every change in turn.
//
//   dns_update_bench [COUNT]     (root; default 500 changes each)
#include "client/commands/DnsZoneHandler.h"

#include "DnsPeers.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string address(int i) {
    return "192.0.2." + std::to_string(1 + i % 250);
}

// One change for nsupdate; NamedServer::nsupdate adds the final "send".
std::string nsupdateChange(const std::string& host, int i, bool send) {
    return "update delete " + host + ".zp.test. A\nupdate add " + host + ".zp.test. 3600 IN A " + address(i) +
           (send ? "\nsend\n" : "\n");
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    std::string why;
    if (!zptest::enterPrivateNetwork(why)) {
        std::fprintf(stderr, "%s (run as root)\n", why.c_str());
        return 2;
    }
    zptest::NamedServer named("Quelvane", 53);
    if (!named.start()) {
        std::fprintf(stderr, "named: %s\n", named.error().c_str());
        return 2;
    }

    auto ours = [&](int n) {
        for (int i = 0; i < n; ++i) {
            json p = {{"key", zptest::kSecretBase64},
                      {"zone", "zp.test"},
                      {"host", "agent"},
                      {"data", {{"a", json::array({address(i)})}}}};
            DnsZoneHandler::updateSubdomain(p);
        }
    };
    ours(20);  // warm-up: the zone's journal exists, the caches are filled
    auto t = Clock::now();
    ours(count);
    const double oursRate = count / seconds(t);
    const auto check = named.dig("agent.zp.test", "A");
    if (check != std::vector<std::string>{address(count - 1)}) {
        std::fprintf(stderr, "the last update did not arrive\n");
        return 1;
    }

    // One nsupdate process per change: the process start dominates, so fewer.
    const int perProcess = std::min(count, 100);
    t = Clock::now();
    for (int i = 0; i < perProcess; ++i)
        if (named.nsupdate("zone zp.test\n" + nsupdateChange("proc", i, false)).exitCode != 0) {
            std::fprintf(stderr, "nsupdate failed\n");
            return 1;
        }
    const double processRate = perProcess / seconds(t);

    std::string script = "zone zp.test\n";
    for (int i = 0; i < count; ++i) script += nsupdateChange("batch", i, i + 1 < count);
    t = Clock::now();
    if (named.nsupdate(script).exitCode != 0) {
        std::fprintf(stderr, "nsupdate (one process) failed\n");
        return 1;
    }
    const double batchRate = count / seconds(t);

    std::printf("changes: %d (nsupdate per process: %d)\n", count, perProcess);
    std::printf("updateSubdomain:           %8.1f updates/s\n", oursRate);
    std::printf("nsupdate, one per process: %8.1f updates/s  (ratio ours/nsupdate %.2f)\n", processRate,
                oursRate / processRate);
    std::printf("nsupdate, one process:     %8.1f updates/s  (ratio ours/nsupdate %.2f)\n", batchRate,
                oursRate / batchRate);
    return 0;
}
