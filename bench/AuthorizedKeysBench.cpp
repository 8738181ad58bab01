// One entry rewritten in a 10,000-line authorized_keys through KeyFileRewrite
// (read, copy, rename, both files locked), beside `sed -i` deleting that line
// (its process start included: that is what a shell script would pay). The
// drop is the like-for-like pair; the replacement shows what an edit costs.

#include "client/commands/AuthorizedKey.h"
#include "client/commands/KeyFileRewrite.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kKeyLines = 10000;
constexpr int kTarget = kKeyLines / 2;

std::string keysBenchKey(int i) {
    return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(1000000 + i) + "qvbenchkeyblob user" +
           std::to_string(i) + "@host";
}

// A directory with the original file, removed at exit.
struct KeysBenchFiles {
    std::string dir;
    std::string original;
    std::string file;
    KeysBenchFiles() {
        char name[] = "/tmp/qvbench-keys-XXXXXX";
        dir = mkdtemp(name) ? name : "";
        original = dir + "/original";
        file = dir + "/authorized_keys";
        std::ofstream out(original);
        for (int i = 0; i < kKeyLines; ++i) out << keysBenchKey(i) << "\n";
    }
    ~KeysBenchFiles() { std::filesystem::remove_all(dir); }
    void reset() const {
        std::filesystem::copy_file(original, file, std::filesystem::copy_options::overwrite_existing);
    }
};

const KeysBenchFiles& keysBenchFiles() {
    static const KeysBenchFiles files;
    return files;
}

void BM_KeyFileRewriteDropOneEntry(benchmark::State& state) {
    const auto& files = keysBenchFiles();
    const std::string id = AuthorizedKey::fromLine(keysBenchKey(kTarget), "").id();
    for (auto _ : state) {
        state.PauseTiming();
        files.reset();
        state.ResumeTiming();
        KeyFileRewrite rewrite(files.file);
        if (!rewrite.replaceEntry(id, "")) state.SkipWithError("entry not found");
        rewrite.commit();
    }
}
BENCHMARK(BM_KeyFileRewriteDropOneEntry)->Unit(benchmark::kMicrosecond);

void BM_KeyFileRewriteReplaceOneEntry(benchmark::State& state) {
    const auto& files = keysBenchFiles();
    files.reset();
    // Two forms of the entry in turn, so the file keeps its size.
    const AuthorizedKey forms[2] = {AuthorizedKey::fromLine(keysBenchKey(kTarget), ""),
                                    AuthorizedKey::fromLine("no-pty " + keysBenchKey(kTarget), "laptop")};
    size_t current = 0;
    for (auto _ : state) {
        KeyFileRewrite rewrite(files.file);
        if (!rewrite.replaceEntry(forms[current].id(), forms[1 - current].toLine()))
            state.SkipWithError("entry not found");
        rewrite.commit();
        current = 1 - current;
    }
}
BENCHMARK(BM_KeyFileRewriteReplaceOneEntry)->Unit(benchmark::kMicrosecond);

void BM_SedDeleteOneLine(benchmark::State& state) {
    const auto& files = keysBenchFiles();
    const std::string script = "/" + std::to_string(1000000 + kTarget) + "qvbenchkeyblob/d";
    std::vector<std::string> args = {"sed", "-i", "-e", script, files.file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        files.reset();
        state.ResumeTiming();
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "sed", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("sed failed");
            break;
        }
    }
}
BENCHMARK(BM_SedDeleteOneLine)->Unit(benchmark::kMicrosecond);

}  // namespace
