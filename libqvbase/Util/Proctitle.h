#pragma once

#include <string>

// The process title that ps shows, written over the argument strings, and
// the program name. Main thread only, except threadName.
class Proctitle {
public:
    // Records the program name and the writable area: the contiguous run of
    // argument strings that holds argv[0]. The environment is never used.
    static void init(int argc, char** argv);
    // Does nothing before init or when the area is under 8 bytes; a title
    // that does not fit ends in "...".
    static void set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static const std::string& programName();
    // Names the calling thread (at most 15 characters); the prctl() result.
    static int threadName(const char* name);

private:
    static std::string _programName;
    static char* _argv_start;
    static size_t _argv_size;
};
