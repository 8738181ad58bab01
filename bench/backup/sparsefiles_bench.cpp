// The cost of root's look for other accounts' sparse files before restic or
// borg starts; see README.md.
#include "guards/SparseFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? atol(argv[1]) : 100000;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    const char* parent = argc > 3 ? argv[3] : "/tmp";
    std::string base = std::string(parent) + "/sparsebench.XXXXXX";
    if (!mkdtemp(base.data())) {
        perror("mkdtemp");
        return 1;
    }
    chmod(base.c_str(), 0755);
    // A customer's tree: 100 files a directory, three levels, a few bytes
    // each, owned by another account (as root).
    const uid_t owner = geteuid() == 0 ? 60001 : geteuid();
    double start = now();
    for (long i = 0; i < files; ++i) {
        const std::string dir =
            base + "/site/d" + std::to_string(i / 10000) + "/e" + std::to_string(i / 100 % 100);
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        const std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x\n", 2) != 2) {
            perror(path.c_str());
            return 1;
        }
        if (geteuid() == 0 && fchown(fd, owner, owner) != 0) perror("fchown");
        close(fd);
    }
    printf("made %ld files in %.2f s\n", files, now() - start);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        start = now();
        auto found = SparseFiles::below(base, {"site"}, std::nullopt).files;
        times.push_back(now() - start);
        if (!found.empty()) printf("unexpected: %zu files left out\n", found.size());
    }
    std::sort(times.begin(), times.end());
    printf("walk of %ld files (warm cache): min %.3f s, median %.3f s, max %.3f s (%d runs)\n", files,
           times.front(), times[times.size() / 2], times.back(), runs);
    std::filesystem::remove_all(base);
    return 0;
}
