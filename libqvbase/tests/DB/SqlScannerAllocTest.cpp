// A scanner that cannot get memory for its input buffer fails the parse with
// "memory exhausted" instead of ending the process. This binary interposes
// malloc to refuse the scanner's buffer; the sanitizers' allocator cannot be
// made to refuse, so there the test is skipped.
#include "DB/SqlParseState.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "support/Sanitizers.h"

#ifndef QV_TEST_ASAN
namespace {
// The size flex asks for its input buffer: 16384 bytes and two end markers.
constexpr size_t scannerBufferSize = 16384 + 2;
thread_local bool refuseScannerBuffer = false;
}  // namespace

extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) noexcept {
    if (refuseScannerBuffer && n == scannerBufferSize) return nullptr;
    return __libc_malloc(n);
}
#endif

namespace {

TEST(SqlScannerAllocTest, ScannerOutOfMemoryFailsTheParse) {
#ifdef QV_TEST_ASAN
    GTEST_SKIP() << "the sanitizer allocator cannot be made to refuse";
#else
    SqlParseState state;
    refuseScannerBuffer = true;
    int rc = sqlParse(&state, "SELECT a FROM t");
    refuseScannerBuffer = false;
    EXPECT_EQ(rc, -1);
    ASSERT_NE(state.error, nullptr);
    EXPECT_STREQ(state.error, "memory exhausted");

    // The next parse on the same thread works.
    SqlParseState again;
    EXPECT_EQ(sqlParse(&again, "SELECT a FROM t"), 0);
#endif
}

}  // namespace
