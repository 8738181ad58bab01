#include "ToolOutput.h"

#include "common/process/ProcessCallback.h"

#include <algorithm>

namespace {

size_t countLines(const char* begin, const char* end) {
    return size_t(std::count(begin, end, '\n'));
}

// Reads until the pipe is empty for now or at its end (which completes the
// stream for the exit callback).
template <typename Read, typename Take>
void drain(Read read, Take take) {
    char buffer[16384];
    for (;;) {
        ssize_t n = read(buffer, sizeof(buffer));
        if (n <= 0) return;
        take(buffer, size_t(n));
    }
}

}  // namespace

ToolOutput::ToolOutput(size_t headMax, size_t tailMax) : headMax(headMax), tailMax(tailMax) {}

void ToolOutput::append(const char* data, size_t size) {
    if (head.size() < headMax) {
        size_t take = std::min(size, headMax - head.size());
        head.append(data, take);
        data += take;
        size -= take;
    }
    if (size == 0) return;
    tail.append(data, size);
    // Trimmed in batches, so that many small pieces cost no copy each.
    if (tail.size() > 2 * tailMax) {
        size_t cut = tail.size() - tailMax;
        droppedLines += countLines(tail.data(), tail.data() + cut);
        tail.erase(0, cut);
        dropped = true;
    }
}

void ToolOutput::clear() {
    head.clear();
    tail.clear();
    droppedLines = 0;
    dropped = false;
}

std::string ToolOutput::text() const {
    std::string kept = tail;
    size_t lines = droppedLines;
    bool cut = dropped;
    if (kept.size() > tailMax) {
        size_t extra = kept.size() - tailMax;
        lines += countLines(kept.data(), kept.data() + extra);
        kept.erase(0, extra);
        cut = true;
    }
    if (!cut) return head + kept;
    std::string out = head;
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + moreLinesMarker(lines) + kept;
}

void ToolOutput::collectStderr(qvbackup::Process& process, ToolOutput& out) {
    process.setStderrCallback([&out](qvbackup::Process& p) {
        drain([&p](char* b, size_t n) { return p.readStderr(b, n); },
              [&out](const char* b, size_t n) { out.append(b, n); });
    });
}

void ToolOutput::collectStdout(qvbackup::Process& process, ToolOutput* out) {
    process.setStdoutCallback([out](qvbackup::Process& p) {
        drain([&p](char* b, size_t n) { return p.readStdout(b, n); },
              [out](const char* b, size_t n) {
                  if (out) out->append(b, n);
              });
    });
}

std::string moreLinesMarker(size_t lines) {
    return "... " + std::to_string(std::max<size_t>(lines, 1)) + " more lines\n";
}

std::string capLines(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // Room for the marker line.
    const size_t room = limit > 64 ? limit - 64 : 0;
    size_t newline = room > 0 ? text.rfind('\n', room - 1) : std::string::npos;
    // One line longer than the room is cut inside itself.
    size_t keep = newline == std::string::npos ? room : newline + 1;
    std::string out = text.substr(0, keep);
    if (!out.empty() && out.back() != '\n') out += '\n';
    size_t rest = countLines(text.data() + keep, text.data() + text.size());
    if (text.back() != '\n') ++rest;
    return out + moreLinesMarker(rest);
}
