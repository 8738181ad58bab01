/*
 * Decides from successive heap readings when a trim is worthwhile. The first check() only records
 * the bases; later ones lower each base to the smallest figure seen and measure growth from there.
 */
#include "client/MemoryTrim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

size_t privateResident() {
    // statm counts pages: 5000 resident less 2000 shared at 4096 bytes a page gives 12288000
    // bytes.
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0, shared = 0;
    const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
    std::fclose(statm);
    if (read != 3 || shared > resident) return 0;
    return size_t(resident - shared) * size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryTrim::MemoryTrim(size_t threshold, Reader reader, Trimmer trimmer)
    : _threshold(threshold), _reader(std::move(reader)), _trimmer(std::move(trimmer)) {
    if (!_reader)
        _reader = [] {
            const struct mallinfo2 info = mallinfo2();
            Heap heap;
            heap.inUse = info.uordblks + info.hblkhd;
            heap.free = info.fordblks;
            heap.privateRss = privateResident();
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
        _privateBase = heap.privateRss;
        return false;
    }
    const bool settled = heap.inUse <= _lastInUse;
    _lastInUse = heap.inUse;
    // The bases are lowered before the subtractions below, which are unsigned and would wrap if a
    // figure fell under its base.
    _freeBase = std::min(_freeBase, heap.free);
    _privateBase = std::min(_privateBase, heap.privateRss);
    const bool freeGrew = heap.free - _freeBase >= _threshold;
    // Private memory grown while nothing is free to give back is memory in
    // use: a trim would find nothing.
    const bool privateGrew = heap.privateRss - _privateBase >= _threshold && heap.free >= _threshold;
    // With a threshold of 4 MiB and a free base of 10 MiB, 15 MiB free trims, but only once the
    // memory in use is no higher than at the last check.
    if (!settled || !(freeGrew || privateGrew)) return false;
    _trimmer();
    _freeBase = heap.free;
    // What the trim left resident is the base the next burst is measured from.
    _privateBase = _reader().privateRss;
    return true;
}
