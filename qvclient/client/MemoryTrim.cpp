#include "client/MemoryTrim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

MemoryTrim::MemoryTrim(size_t threshold, Reader reader, Trimmer trimmer)
    : _threshold(threshold), _reader(std::move(reader)), _trimmer(std::move(trimmer)) {
    if (!_reader)
        _reader = [] {
            const struct mallinfo2 info = mallinfo2();
            Heap heap;
            heap.inUse = info.uordblks + info.hblkhd;
            heap.free = info.fordblks;
            return heap;
        };
    if (!_trimmer) _trimmer = [] { malloc_trim(0); };
}

bool MemoryTrim::check() {
    const Heap heap = _reader();
    if (!_started) {
        _started = true;
        _lastInUse = heap.inUse;
        _freeBase = heap.free;
        return false;
    }
    const bool settled = heap.inUse <= _lastInUse;
    _lastInUse = heap.inUse;
    _freeBase = std::min(_freeBase, heap.free);
    if (!settled || heap.free - _freeBase < _threshold) return false;
    _trimmer();
    _freeBase = heap.free;
    return true;
}
