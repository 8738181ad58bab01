#include <dlfcn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Util/Date.h"
#include "Util/DateTimeZone.h"

// Loading the library builds every zone table; a short-lived program pays
// for that on each start. Each round loads a fresh copy under its own name
// (a library already loaded would not be initialised again).
static void BM_LibraryLoadWithZoneTables(benchmark::State& state) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DateTimeZone::isValidTzIdent), &info) || !info.dli_fname) {
        state.SkipWithError("cannot locate libqvbase");
        return;
    }
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qvbench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::path copy = dir / ("libqvbase-" + std::to_string(round++) + ".so");
        std::filesystem::copy_file(info.dli_fname, copy);
        state.ResumeTiming();
        void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) {
            state.SkipWithError(dlerror());
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(copy);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LibraryLoadWithZoneTables)->Iterations(20)->Unit(benchmark::kMillisecond);

static void BM_FormatInZone(benchmark::State& state) {
    DateTimeZone berlin("Europe/Berlin");
    Date d{uint16_t(2024), uint8_t(7), uint8_t(1), uint8_t(12), uint8_t(0), uint8_t(0)};
    for (auto _ : state) benchmark::DoNotOptimize(d.format(Date::FMT_RFC2822, berlin));
}
BENCHMARK(BM_FormatInZone);
