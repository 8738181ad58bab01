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

}  // namespace Channels
