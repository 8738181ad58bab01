// What routing a panel command to its owner costs on the loop thread, by the
// member that names its account: "username" (taken as given), "account" of a
// database command (is it a customer's account?) for root, for a system
// account and for a name no account has, each named again (judged once, then
// kept while the account files stay as they were), and a new name each time
// (its lookup asked of the lookup thread, never waited for: the name counts
// in the group meanwhile).

#include "Socket/Qvcp/QvcpRequest.h"
#include "client/CommandOwner.h"
#include "client/commands/CustomerAccount.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void routeOne(benchmark::State& state, const std::string& cmd, const std::string& data) {
    for (auto _ : state) {
        // A request of its own each time: a request keeps its parsed data.
        QvcpRequest request(nullptr);
        request.setCmd(cmd);
        request.setFormat(QvcpPacket::JSON);
        request.setData(data);
        benchmark::DoNotOptimize(CommandOwner::ofPanelCommand(request));
    }
}

void BM_OwnerOfUsername(benchmark::State& state) {
    routeOne(state, "QV.files.get", R"({"username":"w1","path":"/"})");
}
void BM_OwnerOfAccountRoot(benchmark::State& state) {
    routeOne(state, "QV.db.delete", R"({"server":"s1","name":"d","account":"root"})");
}
void BM_OwnerOfAccountSystem(benchmark::State& state) {
    routeOne(state, "QV.db.delete", R"({"server":"s1","name":"d","account":"nobody"})");
}
void BM_OwnerOfAccountOfNoOne(benchmark::State& state) {
    routeOne(state, "QV.db.delete", R"({"server":"s1","name":"d","account":"qv-no-such-account"})");
}

void BM_OwnerOfAccountEachNew(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) {
        QvcpRequest request(nullptr);
        request.setCmd("QV.db.delete");
        request.setFormat(QvcpPacket::JSON);
        request.setData(R"({"server":"s1","name":"d","account":"qv-no-such-)" + std::to_string(++n) +
                        R"("})");
        benchmark::DoNotOptimize(CommandOwner::ofPanelCommand(request));
    }
}

// The lookup alone, for each kind of name.
void BM_JudgeAccount(benchmark::State& state) {
    const char* names[] = {"root", "nobody", "qv-no-such-account"};
    const std::string name = names[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(CustomerAccount::judge(name));
}

}  // namespace

BENCHMARK(BM_JudgeAccount)->DenseRange(0, 2);
BENCHMARK(BM_OwnerOfUsername);
BENCHMARK(BM_OwnerOfAccountRoot);
BENCHMARK(BM_OwnerOfAccountSystem);
BENCHMARK(BM_OwnerOfAccountOfNoOne);
BENCHMARK(BM_OwnerOfAccountEachNew);
