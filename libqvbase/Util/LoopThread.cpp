/*
 * Prints the place of a call made from the wrong thread, then aborts the process.
 */
#include "Util/LoopThread.h"

#include <cstdio>
#include <cstdlib>

namespace LoopThread {

void violated(const char* file, int line, const char* function) noexcept {
    std::fprintf(stderr, "%s:%d: %s: called outside the event loop's thread\n", file, line, function);
    std::abort();
}

}  // namespace LoopThread
