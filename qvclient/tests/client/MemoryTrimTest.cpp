#include "client/MemoryTrim.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// The heap over the checks of one case ({in use, free}), and whether each
// check trims.
TEST(MemoryTrim, TrimsOnceFreedMemoryGrewAndTheUseNoLongerGrows) {
    using Heap = MemoryTrim::Heap;
    const struct {
        const char* name;
        std::vector<Heap> heap;
        std::vector<bool> trims;
    } cases[] = {
        {"steady", {{50, 5}, {50, 5}, {50, 5}}, {false, false, false}},
        {"growing", {{10, 5}, {40, 5}, {80, 40}}, {false, false, false}},
        {"burst over", {{10, 5}, {80, 5}, {20, 65}, {20, 65}}, {false, false, true, false}},
        {"burst between checks", {{10, 5}, {10, 60}, {10, 60}}, {false, true, false}},
        {"small dip", {{80, 5}, {75, 10}, {75, 10}}, {false, false, false}},
        {"holes used again, then a second burst",
         {{10, 5}, {10, 60}, {50, 20}, {10, 60}},
         {false, true, false, true}},
    };
    for (const auto& c : cases) {
        size_t index = 0, trimmed = 0;
        MemoryTrim trim(
            30, [&] { return c.heap[index]; }, [&] { ++trimmed; });
        for (index = 0; index < c.heap.size(); ++index) {
            const size_t before = trimmed;
            EXPECT_EQ(trim.check(), c.trims[index]) << c.name << " check " << index;
            EXPECT_EQ(trimmed - before, c.trims[index] ? 1u : 0u) << c.name;
        }
    }
}

// A heap whose bursts run between two checks: each burst fills the arenas'
// free holes (growing them when it needs more) and frees everything again,
// which leaves its pages resident until a trim gives them back.
struct BurstHeap {
    size_t inUse = 10, free = 5, residentFree = 5;
    void burst(size_t bytes) {
        free = std::max(free, bytes);
        residentFree = std::max(residentFree, bytes);
    }
    MemoryTrim::Heap read() const { return {inUse, free, inUse + residentFree}; }
    // A trimmed hole stays free in the arena's books.
    void trim() { residentFree = 0; }
};

// The worker used to trim after the first bursts only: a later burst that
// reused the holes already trimmed left the free figure where it was.
TEST(MemoryTrim, TrimsAfterEveryBurstThatHasEnded) {
    BurstHeap heap;
    size_t trims = 0;
    MemoryTrim trim(
        15, [&] { return heap.read(); },
        [&] {
            heap.trim();
            ++trims;
        });
    EXPECT_FALSE(trim.check());
    for (size_t bytes : {60, 80, 80, 80, 40}) {
        heap.burst(bytes);
        EXPECT_TRUE(trim.check()) << "burst of " << bytes;
        EXPECT_EQ(heap.read().privateRss, heap.inUse);
        // Quiet checks after it trim nothing.
        EXPECT_FALSE(trim.check());
        EXPECT_FALSE(trim.check());
    }
    EXPECT_EQ(trims, 5u);

    // Private memory that grows with the memory in use while the arenas
    // keep nothing free is not trimmed.
    BurstHeap busy;
    busy.free = busy.residentFree = 0;
    MemoryTrim quiet(
        15, [&] { return busy.read(); }, [&] { ++trims; });
    quiet.check();
    busy.inUse = 100;
    EXPECT_FALSE(quiet.check());
    EXPECT_FALSE(quiet.check());
    EXPECT_EQ(trims, 5u);
}

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Blocks freed between blocks still in use stay resident in their arenas
// until trimmed; the worker used to keep its peak after every flood, and
// after the first ones again once later floods filled the same holes.
TEST(MemoryTrim, ReturnsTheHolesEveryBurstLeftInEveryArena) {
    if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator replaces glibc's arenas";
    constexpr size_t kBlock = 64 << 10, kBlocks = 256;  // 16 MiB per thread
    std::vector<std::vector<void*>> kept(3);
    auto burst = [&kept](size_t slot) {
        std::vector<void*> freed;
        for (size_t i = 0; i < kBlocks; ++i) {
            void* big = std::malloc(kBlock);
            std::memset(big, 1, kBlock);
            freed.push_back(big);
            // Keeps the hole from the top; the first burst's stay for good.
            if (kept[slot].size() < kBlocks) kept[slot].push_back(std::malloc(64));
        }
        for (void* p : freed) std::free(p);
    };
    MemoryTrim trim(8u << 20);
    trim.check();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        // Threads of their own, as the job threads have arenas of their own.
        std::thread a(burst, 0), b(burst, 1);
        a.join();
        b.join();
        burst(2);
        const long before = residentKb();
        // The first check may still see the use grown by the blocks kept.
        EXPECT_TRUE(trim.check() || trim.check());
        const long after = residentKb();
        EXPECT_LT(after, before - 24 * 1024) << "before " << before << " kB, after " << after << " kB";
    }
    for (auto& slot : kept)
        for (void* p : slot) std::free(p);
}

}  // namespace
