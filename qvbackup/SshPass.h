#pragma once

#include <cstddef>
#include <string>

// The matching state of one prompt search over a terminal's output, kept
// across reads so that a prompt split over two reads is found.
class PromptSearch {
public:
    explicit PromptSearch(std::string pattern) : _pattern(std::move(pattern)) {}

    // Scans the bytes from the remembered position on. Returns how many
    // bytes were taken up to and including the end of a found prompt (the
    // position starts again at 0), or `size` when none ended in them.
    size_t feed(const char* data, size_t size);
    bool found() const { return _found; }
    void reset() { _found = false; }

private:
    std::string _pattern;
    size_t _position = 0;
    bool _found = false;
};

// The SSH password mode: runs the command words (the first looked up in
// PATH) with a new pseudo terminal as their controlling terminal, answers the
// first password prompt on it with QV_SSHPASS and a newline, and gives up
// (closes the terminal, then waits for the command) on a second password
// prompt or a host-key question. Standard input, output and error stay the
// command's; QV_SSHPASS is taken out of its environment. Returns the
// command's exit status; 64 without QV_SSHPASS or after giving up when the
// command then ends by a signal; 71 when the terminal, the fork or the exec
// fail or the password cannot be written; 128 + the signal when the command
// ends by a signal otherwise. Writes only to standard error (trace lines with
// the debug option). Single-threaded processes only: it installs handlers
// for SIGCHLD and SIGWINCH.
int runSshPass(int count, char** words);
