// The walk root makes to a directory before acting in it (report readers,
// key files, backups' bases): each step opened from its parent without
// following a link. Through one file system, and through three (/, /dev,
// /dev/shm), where each step's mount is placed in the mount table.

#include "common/process/TrustedDir.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

std::string makeTree(const std::string& base) {
    const std::string path = base + "/qvbench-trusted-" + std::to_string(getpid()) + "/a/b/c";
    std::filesystem::create_directories(path);
    return path;
}

void walk(benchmark::State& state, const std::string& base) {
    const std::string path = makeTree(base);
    for (auto _ : state) {
        TrustedDir dir = TrustedDir::open(path, "bench");
        benchmark::DoNotOptimize(dir.fd.get());
    }
    std::filesystem::remove_all(base + "/qvbench-trusted-" + std::to_string(getpid()));
}

void BM_TrustedDirOneFileSystem(benchmark::State& state) {
    walk(state, "/var/tmp");
}
void BM_TrustedDirAcrossMounts(benchmark::State& state) {
    walk(state, "/dev/shm");
}

}  // namespace

BENCHMARK(BM_TrustedDirOneFileSystem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrustedDirAcrossMounts)->Unit(benchmark::kMicrosecond);
