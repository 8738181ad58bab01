// The cost of root's look for other accounts' sparse files before restic or
// borg starts, in time on a tree of small files and in memory on a wide tree
// under a long path; see README.md.
#include "guards/SparseFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Seconds on the steady clock, which setting the system time does not move. The value has no
// meaning as a date; only differences between two calls are used.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ru_maxrss is a high-water mark (in KiB on Linux) and never falls, so a reading after the walk
// shows only what it needed beyond the highest point before it.
long peakRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// dirs directories of 200-byte names under a path of about pathBytes bytes,
// made by descriptor; the walk's peak and the process's.
int wide(long dirs, size_t pathBytes, const std::string& base) {
    // pathBytes counts from below base. 251 is a slash and a 250-byte name, 201 a slash and a wide
    // directory's name, so each round leaves room for the names to come.
    std::string deep = "site";
    // The directories' own paths end at about pathBytes.
    while (deep.size() + 251 + 201 < pathBytes) deep += "/" + std::string(250, 'p');
    // Fills the rest with one shorter name, if at least a byte of it fits. With 3732 bytes, 14
    // long names bring deep to 3518; 3732 - 3518 - 203 leaves 11 q's, and deep ends at 3530.
    if (deep.size() + 1 + 201 + 1 < pathBytes)
        deep += "/" + std::string(pathBytes - deep.size() - 1 - 201 - 1, 'q');
    std::filesystem::create_directories(base + "/" + deep);
    // The long path is resolved once here; mkdirat and fchownat then need only the short name for
    // each directory.
    int at = open((base + "/" + deep).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const uid_t owner = geteuid() == 0 ? 60001 : geteuid();
    for (long i = 0; i < dirs && at >= 0; ++i) {
        // The number is padded on the left to 200 bytes in all, so names are unique and equally
        // long: 7 becomes 199 w's and a 7.
        const std::string name = std::string(200 - std::to_string(i).size(), 'w') + std::to_string(i);
        if (mkdirat(at, name.c_str(), 0755) != 0 ||
            (geteuid() == 0 && fchownat(at, name.c_str(), owner, owner, 0)))
            perror(name.c_str());
    }
    if (at >= 0) close(at);
    // Read after the tree is made, so that the memory used in making it is already in the "before"
    // figure.
    const long before = peakRssKiB();
    const double start = now();
    const SparseFiles::Found found = SparseFiles::below(base, {"site"}, std::nullopt);
    printf(
        "walk of %ld directories under a %zu-byte path: %.2f s, walk's structures at most %zu bytes, "
        "peak RSS %ld KiB before, %ld KiB after\n",
        dirs, base.size() + 1 + deep.size() + 1 + 200, now() - start, found.walkBytes, before, peakRssKiB());
    std::filesystem::remove_all(base);
    return 0;
}

// homes accounts' homes of files small files all told, each home a part of
// its own (its owner's), against the same tree with every home root's (one
// walk): what walking each account's tree alone costs.
int parts(long homes, long files, int runs, const std::string& base) {
    // Only root can give files away. Without it both rounds below walk the same tree with the
    // caller's ownership, so only a run as root compares the two.
    const bool root = geteuid() == 0;
    for (long i = 0; i < files; ++i) {
        // Files go round the homes in turn: i % homes picks the home, i / homes is the file's
        // place in it, and every 100 places start a new directory. With 1,000 homes, file 250007
        // is place 250 of u7 and lands in u7/d2.
        const std::string dir =
            base + "/home/u" + std::to_string(i % homes) + "/d" + std::to_string(i / homes / 100);
        // True for the first file of each directory, so the directory exists before anything is
        // opened in it.
        if (i / homes % 100 == 0) std::filesystem::create_directories(dir);
        const std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x\n", 2) != 2) {
            perror(path.c_str());
            return 1;
        }
        close(fd);
    }
    // Sets the ownership first, outside the timed part, then times the walks. runs must be at
    // least 1, as front() and back() need an entry.
    auto time = [&](bool owned) {
        if (root)
            for (long h = 0; h < homes; ++h) {
                const uid_t owner = owned ? uid_t(60001 + h) : 0;
                const std::string home = base + "/home/u" + std::to_string(h);
                for (const auto& e : std::filesystem::recursive_directory_iterator(home))
                    if (lchown(e.path().c_str(), owner, owner) != 0) perror("lchown");
                // The iterator yields what is below home but not home itself, so that is changed
                // separately.
                if (lchown(home.c_str(), owner, owner) != 0) perror("lchown");
            }
        std::vector<double> times;
        size_t found = 0;
        for (int r = 0; r < runs; ++r) {
            const double start = now();
            // The result is a temporary, so the time covers freeing it as well as the walk.
            found = SparseFiles::below(base, {"home"}, std::nullopt).parts.size();
            times.push_back(now() - start);
        }
        std::sort(times.begin(), times.end());
        printf("%s: %zu parts, walk min %.3f s, median %.3f s, max %.3f s (%d runs)\n",
               owned ? "each home its owner's" : "every home root's", found, times.front(),
               times[times.size() / 2], times.back(), runs);
    };
    time(false);
    time(true);
    std::filesystem::remove_all(base);
    return 0;
}

// Arguments: "parts" [HOMES FILES RUNS PARENT], "wide" [DIRS PATHBYTES PARENT], or for the plain
// walk [FILES RUNS PARENT]. In each case a fresh directory is made under PARENT and removed after
// the measurement.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "parts") {
        std::string base = std::string(argc > 5 ? argv[5] : "/tmp") + "/sparsebench.XXXXXX";
        if (!mkdtemp(base.data())) {
            perror("mkdtemp");
            return 1;
        }
        // mkdtemp creates the directory with mode 0700; this lets other accounts reach the tree
        // below it.
        chmod(base.c_str(), 0755);
        return parts(argc > 2 ? atol(argv[2]) : 1000, argc > 3 ? atol(argv[3]) : 100000,
                     argc > 4 ? atoi(argv[4]) : 5, base);
    }
    if (argc > 1 && std::string(argv[1]) == "wide") {
        const long dirs = argc > 2 ? atol(argv[2]) : 70000;
        const size_t pathBytes = argc > 3 ? size_t(atol(argv[3])) : 3756;
        std::string base = std::string(argc > 4 ? argv[4] : "/tmp") + "/sparsebench.XXXXXX";
        if (!mkdtemp(base.data())) {
            perror("mkdtemp");
            return 1;
        }
        chmod(base.c_str(), 0755);
        // The argument means the whole path, while wide() counts from below base, so base and its
        // slash come off: 3756 - 23 - 1 = 3732 under /tmp.
        return wide(dirs, pathBytes - base.size() - 1, base);
    }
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
        // File 123456 goes to d12/e34: 10,000 files to a d, 100 to an e.
        const std::string dir =
            base + "/site/d" + std::to_string(i / 10000) + "/e" + std::to_string(i / 100 % 100);
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        const std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x\n", 2) != 2) {
            perror(path.c_str());
            return 1;
        }
        // Only the files change owner; the directories stay with the account that runs the
        // benchmark.
        if (geteuid() == 0 && fchown(fd, owner, owner) != 0) perror("fchown");
        close(fd);
    }
    printf("made %ld files in %.2f s\n", files, now() - start);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        start = now();
        // Every file here is two written bytes, so none should be listed as sparse; an entry is
        // reported but does not stop the run.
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
