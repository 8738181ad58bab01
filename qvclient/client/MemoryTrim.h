#pragma once

#include <cstddef>
#include <functional>

// Gives the memory freed after a burst back to the system. glibc returns
// only the free top of an arena on its own; what a flood leaves in holes
// between live blocks, spread over the arenas of the job threads, stays
// resident, and the worker stays at its peak. check() looks at the heap:
// once the memory in use no longer grows, every arena is trimmed if, since
// the last trim (or since they were lowest), the free memory the arenas
// keep or the worker's private memory has grown by the threshold.
//
// Both are needed: a trimmed hole still counts as free, so a later burst
// that fills the same holes and frees them again leaves the free figure
// where it was and shows only as private memory made resident again; and
// the first burst shows as free memory even when it made little resident.
//
// Threads: check() on one thread at a time (the worker's loop thread, from
// a repeating timer); the trim itself locks each arena in turn.
class MemoryTrim {
public:
    struct Heap {
        size_t inUse = 0;       // bytes of live allocations
        size_t free = 0;        // bytes the arenas keep free
        size_t privateRss = 0;  // resident bytes of the process not shared
    };
    typedef std::function<Heap()> Reader;
    typedef std::function<void()> Trimmer;

    // By default the heap's own figures (mallinfo2), the private resident
    // size from /proc/self/statm and malloc_trim(0).
    explicit MemoryTrim(size_t threshold = size_t(4) << 20, Reader reader = nullptr,
                        Trimmer trimmer = nullptr);

    // True when it trimmed.
    bool check();

private:
    const size_t _threshold;
    Reader _reader;
    Trimmer _trimmer;
    bool _started = false;
    size_t _lastInUse = 0;
    size_t _freeBase = 0;
    size_t _privateBase = 0;
};
