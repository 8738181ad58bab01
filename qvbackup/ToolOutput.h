#pragma once

#include "Util/BoundedOutput.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qvbackup {
class Process;
}

// What a tool wrote on one stream, kept to a bound: the first headMax bytes
// and the last tailMax bytes; the lines between are counted and dropped, and
// text() shows them as a line "... N more lines".
// A customer's files decide how much tar, restic and borg write (one line per
// unreadable file), so nothing of a tool's output is kept whole.
// Loop thread (workerLoop) only, like the process it reads.
class ToolOutput : public BoundedOutput {
public:
    static constexpr size_t defaultPart = 32 * 1024;

    explicit ToolOutput(size_t headMax = defaultPart, size_t tailMax = defaultPart)
        : BoundedOutput(headMax, tailMax, Marker::Lines) {}

    // Seconds a run goes on after the tool's end while a descendant holds
    // its pipes open.
    static constexpr double drainGrace = 5;

    // Reads the process's stderr into out as it arrives instead of letting
    // the process collect it, and ends the run drainGrace seconds after the
    // tool's end even when a descendant still holds its pipes (every tool run
    // of the worker comes through here). Before startWatchers(); out must
    // outlive the process or its run.
    static void collectStderr(qvbackup::Process& process, ToolOutput& out);
    // The same, and every byte read also goes to tap (which reads the whole
    // stream, not only what out keeps).
    static void collectStderr(qvbackup::Process& process, ToolOutput& out,
                              std::function<void(const char*, size_t)> tap);
    // The same for stdout; with no ToolOutput, stdout is read and dropped.
    static void collectStdout(qvbackup::Process& process, ToolOutput* out);
};

// The text cut to at most limit bytes at a line's end, followed by a line
// "... N more lines" that counts what was cut; shorter texts stay as they are.
std::string capLines(const std::string& text, size_t limit);

// A tool's text with each line that repeats an earlier one cut, and the
// first of them followed by " (N times)": one line per file in the same
// state says no more than its count.
std::string foldRepeatedLines(const std::string& text);

// A tool's text with a crash's trace cut down to its error line: a Python
// traceback ("Traceback (most recent call last):", its frames, then the
// error) keeps the error's first line only (the rest of the error and the
// frames may quote the files the tool read), and a Go panic keeps what comes
// before its goroutines. Other text stays as it is.
std::string withoutTraceback(const std::string& text);
