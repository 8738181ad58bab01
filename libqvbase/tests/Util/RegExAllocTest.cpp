// Counts heap allocations made by the calling thread, to show that plain
// matches allocate nothing once the thread has matched before. Under the
// sanitizers the allocator's hook counts; otherwise this binary interposes
// malloc, which the PCRE2 library then calls.
#include "Util/RegEx.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include "support/Sanitizers.h"

namespace {
thread_local unsigned long threadAllocations = 0;
}

#ifdef QV_TEST_ASAN
#include <sanitizer/allocator_interface.h>

namespace {
void countAllocation(const volatile void*, size_t) {
    ++threadAllocations;
}
void ignoreFree(const volatile void*) {}
struct InstallHooks {
    InstallHooks() { __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree); }
} installHooks;
}  // namespace
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) noexcept {
    ++threadAllocations;
    return __libc_malloc(n);
}
#endif

namespace {

TEST(RegExAllocTest, PlainMatchesAllocateNothingAfterTheThreadsFirst) {
    RegEx words("^(\\w+)\\s+(\\w+)(?:\\s+(\\w+))?$", RegEx::CASELESS);
    RegEx digits("[0-9]{3,}", 0);
    unsigned long first = 0, later = 0;
    bool right = true;
    std::thread t([&] {
        unsigned long before = threadAllocations;
        right &= words.match(std::string("warm up now"), 0);
        right &= digits.match(std::string("x1234"), 0);
        first = threadAllocations - before;
        const std::string subjects[] = {"alpha beta", "alpha beta gamma", "one", "ab 12345 cd",
                                        "",           "x y z w"};
        before = threadAllocations;
        for (int i = 0; i < 1000; ++i) {
            const std::string& s = subjects[i % 6];
            right &= words.match(s, 0) == (i % 6 < 2 || i % 6 == 3);
            right &= digits.match(s.data(), s.size(), 0) == (i % 6 == 3);
        }
        later = threadAllocations - before;
    });
    t.join();
    EXPECT_TRUE(right);
    EXPECT_GT(first, 0u);  // the counting works: the first match made the thread's match data
    EXPECT_EQ(later, 0u);
}

}  // namespace
