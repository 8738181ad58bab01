/*
 * init() measures the memory of the argument strings and set() later formats titles into it, so
 * init() must come first. They share static fields without a lock.
 */
#include "Util/Proctitle.h"

#include <sys/prctl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string Proctitle::_programName;
char* Proctitle::_argv_start = nullptr;
size_t Proctitle::_argv_size = 0;

void Proctitle::init(int argc, char** argv) {
    if (argc == 0 || !argv || !argv[0]) return;
    const char* slash = strrchr(argv[0], '/');
    // A copy, since set() overwrites argv[0].
    _programName = slash ? slash + 1 : argv[0];

    char* start = argv[0];
    char* end = argv[0] + strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        char* argEnd = argv[i] + strlen(argv[i]) + 1;
        // The area grows only by strings that touch it at either end; one lying elsewhere is
        // passed over.
        if (argEnd == start)
            start = argv[i];
        else if (argv[i] == end)
            end = argEnd;
    }
    _argv_start = start;
    _argv_size = size_t(end - start);
}

void Proctitle::set(const char* fmt, ...) {
    if (!_argv_start || _argv_size < 8) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(_argv_start, _argv_size, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n is the length the whole title needs: in 16 bytes, 15 fits with its terminator, 16 was cut.
    if (size_t(n) < _argv_size)
        memset(_argv_start + n, 0, _argv_size - size_t(n));
    else
        memcpy(_argv_start + _argv_size - 4, "...", 4);
}

const std::string& Proctitle::programName() {
    return _programName;
}

int Proctitle::threadName(const char* name) {
    return prctl(PR_SET_NAME, name, 0, 0, 0);
}
