/*
 * Measures the throughput of HTML escaping, URL coding and Base64 coding on inputs made from 1 MiB
 * of data. The text functions share one mixed text and the Base64 ones share one block of random
 * bytes; both are built at first use from fixed seeds and kept, so runs work on the same data. The
 * decoders get their encoded input before the timed loop, and bytes per second refer to the input
 * of the function under test.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Util/Base64.h"
#include "Util/StringUtil.h"

namespace {

// 1 MiB of mixed text: mostly plain, with characters that need escaping.
const std::string& mixedText() {
    static const std::string text = [] {
        const char pool[] = "abcdefghijklmnopqrstuvwxyz0123456789 <>&\"'/?=%+";
        std::mt19937 gen(1);
        std::string s(1 << 20, '\0');
        // sizeof pool counts the closing NUL, so the - 1 keeps it from being drawn.
        for (auto& c : s) c = pool[gen() % (sizeof pool - 1)];
        return s;
    }();
    return text;
}

const std::string& randomBytes() {
    static const std::string bytes = [] {
        std::mt19937 gen(2);
        std::string s(1 << 20, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return bytes;
}

}  // namespace

static void BM_EscapeHtml(benchmark::State& state) {
    const auto& in = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(StringUtil::escapeHtml(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_EscapeHtml);

static void BM_UrlEncode(benchmark::State& state) {
    const auto& in = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(StringUtil::urlEncode(in, ""));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_UrlEncode);

static void BM_UrlDecode(benchmark::State& state) {
    const auto encoded = StringUtil::urlEncode(mixedText(), "");
    for (auto _ : state) benchmark::DoNotOptimize(StringUtil::urlDecode(encoded));
    // Counts the encoded text, which is longer than 1 MiB because an escaped character becomes
    // %XX.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * encoded.size());
}
BENCHMARK(BM_UrlDecode);

static void BM_Base64Encode(benchmark::State& state) {
    const auto& in = randomBytes();
    for (auto _ : state) benchmark::DoNotOptimize(Base64::encode(in, false, 76));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_Base64Encode);

static void BM_Base64Decode(benchmark::State& state) {
    const auto text = Base64::encode(randomBytes(), false, 76);
    // Lives outside the loop, so storage it already has can serve the next decode.
    std::vector<unsigned char> out;
    for (auto _ : state) {
        Base64::decode(text, out, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_Base64Decode);
