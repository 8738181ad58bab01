#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Keeps what a tool, a customer or a peer can make long (a child's stdout or
// stderr, say) to a bound before it goes into memory, a log line or a packet:
// the first `head` and the last `tail` bytes of everything appended, and the
// count of the bytes in between that were dropped. text() shows a cut with a
// marker line that names that count, or, for output read line by line (a
// tool's messages), the count of the lines dropped: "... N more lines".
//
// Memory stays within about head + 2 * tail bytes whatever is appended. Not
// thread-safe: one owner at a time (a Process feeds it on its loop thread).
class BoundedOutput {
public:
    // What text()'s marker counts: the bytes dropped ("[... N bytes
    // omitted ...]" on a line of its own) or the line breaks among them
    // ("... N more lines", on a line of its own, N at least 1).
    enum class Marker { Bytes, Lines };

    BoundedOutput(size_t head, size_t tail, Marker marker = Marker::Bytes);

    void append(const char* data, size_t size);
    void append(std::string_view data) { append(data.data(), data.size()); }
    // Forgets everything appended.
    void clear();
    bool empty() const { return _total == 0; }

    // Bytes appended in all, and how many of them are no longer kept.
    size_t total() const { return _total; }
    size_t dropped() const { return _total - _head.size() - tailSize(); }
    bool truncated() const { return dropped() > 0; }

    // Everything kept: the whole input when nothing was dropped, else the
    // head, the marker and the tail.
    std::string text() const;
    // The same within limit bytes, marker included: the head and the tail
    // are shortened evenly and the marker counts every byte not shown. A
    // limit too small for the marker gives the first limit bytes. Byte
    // markers only.
    std::string text(size_t limit) const;

    // The line that stands for n dropped bytes.
    static std::string marker(size_t n);
    // The line that stands for n dropped lines: "... N more lines\n".
    static std::string linesMarker(size_t n);
    // text(limit) of a BoundedOutput that was given s whole.
    static std::string cut(std::string_view s, size_t limit);

private:
    size_t tailSize() const { return _tail.size() - _tailStart; }
    std::string_view tailView() const { return std::string_view(_tail).substr(_tailStart); }

    // Counts the line breaks in bytes that leave the tail, for the lines
    // marker.
    void drop(const char* begin, const char* end);

    size_t _headMax;
    size_t _tailMax;
    Marker _marker;
    size_t _total = 0;
    size_t _droppedLines = 0;
    std::string _head;
    // The last _tailMax bytes start at _tailStart; the bytes before it are
    // compacted away once they outgrow the tail itself, so appending stays
    // linear.
    std::string _tail;
    size_t _tailStart = 0;
};
