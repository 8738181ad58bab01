// How long the worker's loop stands still while a root restore's staged tree
// is moved into place: on the loop itself and on the move's own thread; see
// README.md.
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// files empty files, 1,000 a directory, in a fresh staging directory for
// target (root's restore, as the channels make it).
std::unique_ptr<RestoreStaging> staged(const std::string& target, long files, const char* tag) {
    std::unique_ptr<RestoreStaging> staging = enterWorkDir(target, 0, true, StagingPath::MayBeRenamed);
    for (long d = 0; d * 1000 < files; ++d) {
        const std::string dir = std::string(tag) + std::to_string(d);
        mkdirat(staging->toolFd(), dir.c_str(), 0755);
        UniqueFd at(openat(staging->toolFd(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (long i = 0; i < 1000 && d * 1000 + i < files; ++i)
            close(openat(at.get(), std::to_string(i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    return staging;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "restoremove_bench: needs root (a root restore's staging)\n");
        return 2;
    }
    const long files = argc > 1 ? atol(argv[1]) : 200000;
    const std::string parent = argc > 2 ? argv[2] : "/tmp";
    char pattern[] = "restoremove.XXXXXX";
    const std::string base = parent + "/" + pattern;
    std::string dir = base;
    if (!mkdtemp(dir.data())) {
        perror(dir.c_str());
        return 1;
    }
    chmod(dir.c_str(), 0755);
    const std::string target = dir + "/target";
    mkdir(target.c_str(), 0755);
    // A customer's directory, as the item's home.
    chown(target.c_str(), 60001, 60001);
    EventLoop loop;
    for (bool onLoop : {true, false}) {
        std::unique_ptr<RestoreStaging> staging = staged(target, files, onLoop ? "l" : "t");
        double last = now();
        double largest = 0;
        // The loop's ticks every 10 ms: the largest gap between two is how
        // long another job's packet would have waited.
        WatcherPtr<EventWatcherTimer> tick(loop.watchTimer(
            0.01,
            [&](int) {
                largest = std::max(largest, now() - last);
                last = now();
            },
            true));
        std::optional<bool> placed;
        std::unique_ptr<RestorePlacing> placing;
        WatcherPtr<EventWatcherTimer> start(loop.watchTimer(0.05, [&](int) {
            if (onLoop) {
                std::string error;
                placed = placeRestored(staging, error);
            } else {
                placing =
                    placeRestoredOffLoop(loop, staging, [&](bool ok, const std::string&) { placed = ok; });
            }
        }));
        const double began = now();
        while (!placed) loop.run();
        const double took = now() - began;
        // One more tick after the end counts a loop that stood still.
        const double end = now();
        while (now() - end < 0.05) loop.run();
        printf("%s: %ld files in %ld directories moved in %.2f s (%s); the loop's largest gap %.1f ms\n",
               onLoop ? "on the loop" : "off the loop", files, (files + 999) / 1000, took,
               *placed ? "whole" : "failed", largest * 1000);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
