// Stands in for the terminal program started as qvexec: records its argument
// zero, arguments and environment (NUL-separated, in started.* beside the
// symlink it was started through), then runs the command after "--" with
// /bin/sh -c. A script cannot do this: the kernel drops argument zero when it
// starts an interpreter.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void record(const std::string& path, char* const* items) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    for (; *items; ++items) std::fwrite(*items, 1, std::strlen(*items) + 1, f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    // The directory of the link qvterm, from the agent's side: argv[0] names
    // qvexec in that same directory.
    std::string dir = argv[0];
    dir = dir.substr(0, dir.rfind('/'));
    char* argv0[] = {argv[0], nullptr};
    record(dir + "/started.argv0", argv0);
    record(dir + "/started.args", argv + 1);
    record(dir + "/started.env", environ);
    if (argc < 3) return 64;
    execl("/bin/sh", "sh", "-c", argv[2], static_cast<char*>(nullptr));
    return 71;
}
