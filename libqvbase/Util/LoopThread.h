#pragma once

#include "Util/EventLoop.h"

// QV_ASSERT_LOOP_THREAD(loop) at the top of a member that only the loop's own
// thread may call: debug builds abort with the file, line and function when
// another thread calls it; release builds (NDEBUG) compile it out. `loop` is
// an EventLoop reference or pointer; a null pointer (no loop bound) passes.
namespace LoopThread {

inline bool isLoopThread(const EventLoop& loop) {
    return loop.isLoopThread();
}
inline bool isLoopThread(const EventLoop* loop) {
    return loop == nullptr || loop->isLoopThread();
}
// Reports the misuse on stderr and aborts.
[[noreturn]] void violated(const char* file, int line, const char* function) noexcept;

}  // namespace LoopThread

#ifdef NDEBUG
#define QV_ASSERT_LOOP_THREAD(loop) ((void)sizeof(::LoopThread::isLoopThread(loop)))
#else
#define QV_ASSERT_LOOP_THREAD(loop) \
    (::LoopThread::isLoopThread(loop) ? (void)0 : ::LoopThread::violated(__FILE__, __LINE__, __func__))
#endif
