/*
 * Gathers a tool's output while it runs and shortens such text afterwards. The collect functions
 * install callbacks that empty a pipe into a bounded output each time they are called. The other
 * functions share no state with them or each other: each takes a text and returns a new one, with
 * lines cut off, crash traces reduced or repeats folded.
 */
#include "ToolOutput.h"

#include "Util/StringUtil.h"
#include "common/process/ProcessCallback.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

size_t countLines(const char* begin, const char* end) {
    return size_t(std::count(begin, end, '\n'));
}

// Reads until the pipe is empty for now or at its end (which completes the
// stream for the exit callback).
template <typename Read, typename Take>
void drain(Read read, Take take) {
    // Pieces end wherever a read ends, so a line may be split between two calls of take.
    char buffer[16384];
    for (;;) {
        ssize_t n = read(buffer, sizeof(buffer));
        if (n <= 0) return;
        take(buffer, size_t(n));
    }
}

}  // namespace

void ToolOutput::collectStderr(qvbackup::Process& process, ToolOutput& out) {
    collectStderr(process, out, nullptr);
}

void ToolOutput::collectStderr(qvbackup::Process& process, ToolOutput& out,
                               std::function<void(const char*, size_t)> tap) {
    // A tool's helper that outlives it (ssh in a session of its own) must not
    // hold the job until the tool's time-out.
    process.setDrainGrace(drainGrace);
    // out is held by reference and must outlive the callback; tap is moved into it.
    process.setStderrCallback([&out, tap = std::move(tap)](qvbackup::Process& p) {
        drain([&p](char* b, size_t n) { return p.readStderr(b, n); },
              [&out, &tap](const char* b, size_t n) {
                  out.append(b, n);
                  if (tap) tap(b, n);
              });
    });
}

void ToolOutput::collectStdout(qvbackup::Process& process, ToolOutput* out) {
    // Without an out the pipe is still emptied, or a tool that writes much would block on a full
    // one.
    process.setStdoutCallback([out](qvbackup::Process& p) {
        drain([&p](char* b, size_t n) { return p.readStdout(b, n); },
              [out](const char* b, size_t n) {
                  if (out) out->append(b, n);
              });
    });
}

std::string capLines(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // Room for the marker line.
    const size_t room = limit > 64 ? limit - 64 : 0;
    // Cuts after the last newline within the room: with limit 100 the room is 36, and a newline at
    // index 29 keeps 30 bytes. With no room only the marker is returned.
    size_t newline = room > 0 ? text.rfind('\n', room - 1) : std::string::npos;
    // One line longer than the room is cut inside itself.
    size_t keep = newline == std::string::npos ? room : newline + 1;
    std::string out = text.substr(0, keep);
    if (!out.empty() && out.back() != '\n') out += '\n';
    // A last line without a newline counts too: dropping "b\nc" gives 2. The remainder of a line
    // cut inside itself counts as one.
    size_t rest = countLines(text.data() + keep, text.data() + text.size());
    if (text.back() != '\n') ++rest;
    return out + BoundedOutput::linesMarker(rest);
}

std::string withoutTraceback(const std::string& text) {
    std::string out = text;
    const std::string header = "Traceback (most recent call last):";
    if (size_t at = out.find(header); at != std::string::npos) {
        // Chained errors: the last one is what ended the tool.
        const size_t last = out.rfind(header);
        // What stands before the first header is kept; from there on the error line alone remains,
        // and text after it is dropped.
        std::string before = out.substr(0, at);
        std::string error;
        bool inFrames = false;
        for (const std::string& line : StringUtil::split(out.substr(last + header.size()), "\n")) {
            if (line.empty()) continue;
            if (line[0] == ' ' || line[0] == '\t') {
                inFrames = true;
                continue;
            }
            // The error is the first unindented line after the indented frames; unindented lines
            // ahead of them are passed over.
            if (!inFrames) continue;
            error = line;
            break;
        }
        out = before + (error.empty() ? "Traceback (cut)" : error);
    }
    // Cuts a Go stack dump but keeps the panic message ahead of it. Without "panic: " find gives
    // npos, the largest value, so the comparison fails and the text stays.
    if (size_t at = out.find("\ngoroutine "); at != std::string::npos && out.find("panic: ") < at) {
        out = out.substr(0, at);
        while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    return out;
}

std::string foldRepeatedLines(const std::string& text) {
    // Lines in order of first appearance, with their counts. The views point into text, so they
    // are valid only while it lives.
    std::vector<std::pair<std::string_view, size_t>> lines;
    std::unordered_map<std::string_view, size_t> seen;
    bool repeats = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // For a known line emplace changes nothing and returns the entry with its index in lines.
        // Repeats need not be adjacent: "a\nb\na\n" becomes "a (2 times)\nb\n".
        auto [at, fresh] = seen.emplace(line, lines.size());
        if (fresh)
            lines.emplace_back(line, 1);
        else {
            ++lines[at->second].second;
            repeats = true;
        }
    }
    if (!repeats) return text;
    std::string out;
    for (const auto& [line, count] : lines) {
        if (!out.empty()) out += '\n';
        out += line;
        if (count > 1) out += " (" + std::to_string(count) + " times)";
    }
    if (text.ends_with('\n')) out += '\n';
    return out;
}
