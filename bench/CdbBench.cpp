/*
 * Times key lookups in a constant database file that it writes itself, byte by byte, and then
 * opens through Cdb. A function-local static builds the file and opens the reader on first use,
 * before the timed loop, and removes both when the process ends. The loop then walks a fixed
 * sample of keys in turn.
 */
#include "Util/Cdb.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int keyCount = 100000;

std::string key(int i) {
    return "static/page-" + std::to_string(i) + ".html";
}

// Appends the value lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

uint32_t hash(const std::string& k) {
    uint32_t h = 5381;
    for (unsigned char c : k) h = (h * 33) ^ c;
    return h;
}

// Writes the database directly: records, then one table per bucket with
// twice as many slots as entries, then the header in front.
std::string buildFile(const std::string& dir) {
    std::string body;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> buckets(256);
    for (int i = 0; i < keyCount; ++i) {
        std::string k = key(i), v(200 + i % 300, 'v');
        uint32_t h = hash(k);
        // The header takes 2048 bytes (256 buckets of two 4-byte numbers), so record offsets start
        // there. No real offset is 0, which lets 0 mark an empty slot below.
        buckets[h & 255].push_back({h, uint32_t(2048 + body.size())});
        put32(body, uint32_t(k.size()));
        put32(body, uint32_t(v.size()));
        body += k + v;
    }
    std::string header;
    std::string tables;
    for (const auto& b : buckets) {
        uint32_t slots = uint32_t(b.size() * 2);
        std::vector<std::pair<uint32_t, uint32_t>> table(slots, {0, 0});
        for (const auto& [h, pos] : b) {
            // The low 8 bits already chose the bucket, so the start slot comes from the bits above
            // them. Half the slots stay empty, so the probe ends.
            uint32_t s = (h >> 8) % slots;
            while (table[s].second != 0) s = (s + 1) % slots;
            table[s] = {h, pos};
        }
        put32(header, uint32_t(2048 + body.size() + tables.size()));
        put32(header, slots);
        for (const auto& [h, pos] : table) {
            put32(tables, h);
            put32(tables, pos);
        }
    }
    std::string path = dir + "/bench.cdb";
    std::ofstream(path, std::ios::binary) << header << body << tables;
    return path;
}

struct Fixture {
    std::string dir;
    std::string path;
    std::unique_ptr<Cdb> cdb;
    Fixture() {
        char tmpl[] = "/tmp/qvbench.XXXXXX";
        dir = mkdtemp(tmpl);
        path = buildFile(dir);
        cdb = std::make_unique<Cdb>(path);
    }
    ~Fixture() {
        // Drops the reader before its file is unlinked.
        cdb.reset();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

// Lookups of present keys in a 100,000-key file, including the change check.
static void BM_CdbFind(benchmark::State& state) {
    Cdb& cdb = *fixture().cdb;
    std::vector<std::string> keys;
    // Every 97th key makes 1,031 keys spread over the whole file.
    for (int i = 0; i < keyCount; i += 97) keys.push_back(key(i));
    size_t i = 0;
    for (auto _ : state) {
        auto v = cdb.find(keys[i]);
        benchmark::DoNotOptimize(v.data());
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CdbFind);
