/*
 * Keeps the first and last bytes of a stream and builds the text that shows them around a marker.
 * append() fills the head before the tail gets a byte, and drop() counts line breaks as bytes
 * leave the tail, so text() can build either marker from counters alone.
 */
#include "Util/BoundedOutput.h"

#include <algorithm>
#include <cstdio>

BoundedOutput::BoundedOutput(size_t head, size_t tail, Marker marker)
    : _headMax(head), _tailMax(tail), _marker(marker) {}

void BoundedOutput::append(const char* data, size_t size) {
    _total += size;
    if (_head.size() < _headMax) {
        const size_t n = std::min(size, _headMax - _head.size());
        _head.append(data, n);
        data += n;
        size -= n;
    }
    if (size == 0) return;
    // The new bytes alone fill the tail, so the old tail goes entirely and is counted before
    // assign() overwrites it. This branch also covers a tail bound of 0.
    if (size >= _tailMax) {
        drop(_tail.data() + _tailStart, _tail.data() + _tail.size());
        drop(data, data + size - _tailMax);
        _tail.assign(data + size - _tailMax, _tailMax);
        _tailStart = 0;
        return;
    }
    _tail.append(data, size);
    if (tailSize() > _tailMax) {
        // With a bound of 4, "abcd" plus "ef" gives a start of 2: "ab" is dropped by moving the
        // start, not the bytes.
        const size_t start = _tail.size() - _tailMax;
        drop(_tail.data() + _tailStart, _tail.data() + start);
        _tailStart = start;
    }
    if (_tailStart > _tailMax) {
        _tail.erase(0, _tailStart);
        _tailStart = 0;
    }
}

void BoundedOutput::drop(const char* begin, const char* end) {
    if (_marker == Marker::Lines) _droppedLines += size_t(std::count(begin, end, '\n'));
}

void BoundedOutput::clear() {
    _total = 0;
    _droppedLines = 0;
    _head.clear();
    _tail.clear();
    _tailStart = 0;
}

std::string BoundedOutput::linesMarker(size_t n) {
    // The dropped bytes may hold no line break, and the marker would then speak of 0 lines.
    return "... " + std::to_string(std::max<size_t>(n, 1)) + " more lines\n";
}

std::string BoundedOutput::marker(size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\n[... %zu bytes omitted ...]\n", n);
    return buf;
}

std::string BoundedOutput::text() const {
    if (!truncated()) return _head + std::string(tailView());
    if (_marker == Marker::Bytes) return _head + marker(dropped()) + std::string(tailView());
    // The count starts a line of its own.
    std::string out = _head;
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + linesMarker(_droppedLines) + std::string(tailView());
}

std::string BoundedOutput::text(size_t limit) const {
    const size_t kept = _head.size() + tailSize();
    if (!truncated() && kept <= limit) return text();
    // The marker's length depends on the count it shows; the widest count
    // is the total, so room for that marker is room for any.
    const size_t room = marker(_total).size();
    if (limit <= room) return text().substr(0, limit);
    size_t shown = std::min(limit - room, kept);
    size_t head = std::min(_head.size(), shown / 2 + shown % 2);
    size_t tail = std::min(tailSize(), shown - head);
    // Gives the head what a short tail left over: with 10 bytes to show and a tail of 3, the head
    // grows from 5 to 7.
    head = std::min(_head.size(), shown - tail);
    const std::string_view t = tailView();
    return _head.substr(0, head) + marker(_total - head - tail) + std::string(t.substr(t.size() - tail));
}

std::string BoundedOutput::cut(std::string_view s, size_t limit) {
    if (s.size() <= limit) return std::string(s);
    // The two bounds add up to the size of s, so nothing is dropped here and text(limit) does the
    // cutting.
    BoundedOutput whole(s.size() - s.size() / 2, s.size() / 2);
    whole.append(s);
    return whole.text(limit);
}
