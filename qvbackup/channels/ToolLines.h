#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace Channels {

// A tool's output split into lines as it comes, each kept to maxBytes: a
// longer line is dropped whole (up to its line break), so what the tool
// writes costs no more memory than that. Not thread-safe: the loop thread
// that reads the tool.
class ToolLines {
public:
    explicit ToolLines(size_t maxBytes) : maxBytes(maxBytes) {}

    // Bytes as they come: each whole line (without its line break) goes to
    // line(std::string&), which may take it; each line found too long to
    // tooLong(), once.
    template <class Line, class TooLong>
    void feed(const char* data, size_t size, Line&& line, TooLong&& tooLong) {
        const char* at = data;
        const char* end = data + size;
        while (at < end) {
            const char* newline = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
            const char* stop = newline ? newline : end;
            if (!dropping) {
                current.append(at, size_t(stop - at));
                if (current.size() > maxBytes) {
                    current.clear();
                    dropping = true;
                    tooLong();
                }
            }
            if (!newline) break;
            if (!dropping) line(current);
            current.clear();
            dropping = false;
            at = newline + 1;
        }
    }

    // The line begun and not ended yet; empty while it is one too long.
    std::string& rest() { return current; }

    void clear() {
        current.clear();
        dropping = false;
    }

private:
    size_t maxBytes;
    std::string current;
    bool dropping = false;
};

// A tool's output split into lines as it comes, for lines whose end says what
// they are and whose start names a file of any length: a line is kept whole
// up to headBytes + tailBytes, a longer one as its first headBytes and its
// last tailBytes, so no line is lost for its length and what the tool writes
// costs no more memory than that. Not thread-safe: the loop thread that reads
// the tool.
class ToolLineEnds {
public:
    ToolLineEnds(size_t headBytes, size_t tailBytes) : headBytes(headBytes), tailBytes(tailBytes) {}

    // Bytes as they come: each line (without its line break) goes to
    // line(head, tail, cut): a whole line is head, with tail empty and cut
    // false.
    template <class Line>
    void feed(const char* data, size_t size, Line&& line) {
        const char* at = data;
        const char* end = data + size;
        while (at < end) {
            const char* newline = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
            const char* stop = newline ? newline : end;
            take(at, size_t(stop - at));
            if (!newline) break;
            finish(line);
            at = newline + 1;
        }
    }

    // The line begun and not ended yet, passed on as if it ended.
    template <class Line>
    void flush(Line&& line) {
        if (!head.empty()) finish(line);
    }

    void clear() {
        head.clear();
        tail.clear();
        cut = false;
    }

private:
    void take(const char* data, size_t size) {
        if (!cut) {
            head.append(data, size);
            if (head.size() <= headBytes + tailBytes) return;
            tail.assign(head, headBytes);
            head.resize(headBytes);
            cut = true;
        } else {
            tail.append(data, size);
        }
        // Trimmed now and then, not at every byte.
        if (tail.size() > 2 * tailBytes) tail.erase(0, tail.size() - tailBytes);
    }

    template <class Line>
    void finish(Line& line) {
        if (tail.size() > tailBytes) tail.erase(0, tail.size() - tailBytes);
        line(static_cast<const std::string&>(head), static_cast<const std::string&>(tail), cut);
        clear();
    }

    size_t headBytes;
    size_t tailBytes;
    std::string head;
    std::string tail;
    bool cut = false;
};

}  // namespace Channels
