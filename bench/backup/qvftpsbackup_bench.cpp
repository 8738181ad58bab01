// A tar backup streamed to a private vsftpd through the FTPS tar transport,
// beside tar piped into curl; see README.md.
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"
#include "Util/cURLpp.h"
#include "Worker.h"
#include "channels/FtpsServer.h"
#include "channels/TarTransportFtp.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

extern char** environ;

namespace {

// Steady clock, so a change of the system time does not disturb the differences; a single value
// means nothing by itself.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, and RUSAGE_SELF leaves
// out tar, curl and the server process.
long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The files (not pipes, sockets or devices) this process has open.
std::set<std::string> openFiles() {
    std::set<std::string> files;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            ssize_t n =
                readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof(target) - 1);
            // Pipes and sockets read as names such as pipe:[123], without a leading slash. The
            // entries . and .. are not links, so readlink fails on them. readlink adds no NUL,
            // hence the byte kept free in target.
            if (n <= 0 || target[0] != '/') continue;
            target[n] = '\0';
            // The /proc/ test also drops the descriptor that opendir itself holds on the directory
            // being listed.
            if (std::string(target).rfind("/dev/", 0) != 0 && std::string(target).rfind("/proc/", 0) != 0)
                files.insert(target);
        }
        closedir(d);
    }
    return files;
}

// 1 MiB files: half random, half one repeated line.
void writeTree(const std::string& dir, int mib) {
    std::mt19937 gen(42);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < mib; ++i) {
        if (i % 2 == 0) {
            for (char& c : block) c = char(gen());
        } else {
            // The line is 20 characters long with its newline, hence the modulus.
            for (size_t j = 0; j < block.size(); ++j) block[j] = "backup line of text\n"[j % 20];
        }
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << block;
    }
}

// Starts argv[0], looked up in PATH, with each pair's first descriptor duplicated onto the second
// in the child. Returns -1 if the start fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& dups) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (auto [from, to] : dups) posix_spawn_file_actions_adddup2(&fa, from, to);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    {
        // Held from the spawn to the registration, so that the loop cannot reap a child that exits
        // at once before its pid is known as one to leave to this driver.
        auto hold = EventLoop::lockReaping();
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
        if (pid > 0) EventLoop::registerIgnorePid(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The child may be reaped here or by the loop, which then has its status on record. waitpid
// reports a child just once, so a caller must stop polling at the first true.
bool ended(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == pid || EventLoop::getIgnoredStatus(pid).first;
}

}  // namespace

// Takes the source size in MiB (256 by default) and the number of file list lines for the second
// part (1,000,000 by default). Exits with 2 if vsftpd cannot be used, and with 1 if a server or a
// transport fails.
int main(int argc, char** argv) {
    int mib = argc > 1 ? std::stoi(argv[1]) : 256;
    if (!backuptest::FtpsServer::available()) {
        fprintf(stderr, "needs root and /usr/sbin/vsftpd\n");
        return 2;
    }
    // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the driver.
    signal(SIGPIPE, SIG_IGN);
    qvtest::TempDir source;
    writeTree(source.path(), mib);
    backuptest::FtpsServer server;
    std::string failure = server.start();
    if (!failure.empty()) {
        fprintf(stderr, "vsftpd: %s\n", failure.c_str());
        return 1;
    }
    workerLoop = std::make_unique<EventLoop>();
    cURLpp::init(workerLoop.get(), CURL_GLOBAL_ALL);
    // Sampled all along the run: any file the driver opens besides those it
    // had before would be staging.
    const std::set<std::string> filesBefore = openFiles();
    std::set<std::string> staged;
    // The sampler runs on workerLoop, so it takes its samples while the runUntil calls below keep
    // that loop going.
    WatcherPtr<EventWatcherTimer> sampler(workerLoop->watchTimer(
        0.005,
        [&](int) {
            for (const std::string& f : openFiles())
                if (!filesBefore.count(f)) staged.insert(f);
        },
        true));

    // Through the transport.
    long rssBefore = peakRssKiB();
    // Counts calls of the error callback and of the completion callback together. The run is
    // printed as ok just when there was exactly one, so a second report after success shows as
    // FAILED.
    int reports = 0;
    bool ok = false;
    std::string error;
    auto transport = std::make_unique<Channels::TarTransports::Ftp>(
        server.config(), "bench", "a.tar.gz", "a.tar.gz.filelist", 1, "backup.backup",
        Channels::TarTransports::TarTransport::backup, [&](const std::string& text) {
            error = text;
            ++reports;
        });
    double t0 = now();
    bool started = false;
    transport->start([&](bool, std::optional<bool>) { started = true; },
                     [&](bool success, std::optional<bool>) {
                         ok = success;
                         ++reports;
                     });
    qvtest::runUntil(
        *workerLoop, [&] { return started || reports > 0; }, 30);
    if (!started) {
        fprintf(stderr, "transport did not start: %s\n", error.c_str());
        return 1;
    }
    // The copies get numbers from 3 up, clear of the standard streams, and are closed on exec; the
    // child keeps just the duplicates spawn makes on 3 and 1. They are closed here right after the
    // spawn, because a write end left open in this process would hold off the end of the stream.
    int archiveCopy = fcntl(transport->getArchiveFd(), F_DUPFD_CLOEXEC, 3);
    int listCopy = fcntl(transport->getFilelistFd(), F_DUPFD_CLOEXEC, 3);
    // The archive goes to descriptor 3, so tar prints its verbose listing on standard output,
    // which is the file list stream.
    pid_t tar =
        spawn({"tar", "--create", "--gzip", "--file=/proc/self/fd/3", "--verbose", "-C", source.path(), "."},
              {{archiveCopy, 3}, {listCopy, 1}});
    close(archiveCopy);
    close(listCopy);
    qvtest::runUntil(
        *workerLoop, [&] { return ended(tar) || reports > 0; }, 3600);
    EventLoop::releaseIgnorePid(tar);
    // tar's end is not the end of the upload: the completion callback comes later, and the
    // measured time runs until then.
    transport->stop();
    qvtest::runUntil(
        *workerLoop, [&] { return reports > 0; }, 3600);
    double ours = now() - t0;
    long rssAfter = peakRssKiB();
    sampler.reset();
    // file_size throws if the archive did not reach the server, which ends the driver here.
    std::string oursSize = std::to_string(std::filesystem::file_size(server.home() + "/bench/a.tar.gz"));

    // tar | curl, TLS capped like the transport's on this libcurl.
    qvtest::TempDir scratch;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // curl reads it.
    std::ofstream(scratch.file("curlrc")) << "user = \"" << server.user << ":" << server.password << "\"\n";
    std::string pipeline = "tar -czf - -C '" + source.path() +
                           "' . | curl -sS --ssl-reqd -k --tls-max 1.2 -K '" + scratch.file("curlrc") +
                           "' -T - ftp://127.0.0.1:" + std::to_string(server.port) + "/bench/b.tar.gz";
    double t1 = now();
    // The shell returns the status of the last command of the pipeline, so exitCode is curl's and
    // not tar's.
    qvtest::CommandResult curl = qvtest::run({"sh", "-c", pipeline});
    double theirs = now() - t1;

    printf("source: %d MiB\n", mib);
    printf("transport: %.2f s, %s (archive %s bytes, %s)\n", ours, ok && reports == 1 ? "ok" : "FAILED",
           oursSize.c_str(), error.c_str());
    printf("tar | curl: %.2f s, exit %d\n", theirs, curl.exitCode);
    // 6 s against 4 s prints 1.50; above 1 the transport was the slower one.
    printf("ratio transport / curl: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    printf("driver peak RSS: %ld KiB before, %ld KiB after the transport run\n", rssBefore, rssAfter);
    printf("files the driver opened during the run: %s\n", staged.empty() ? "none" : "");
    for (const std::string& f : staged) printf("  %s\n", f.c_str());
    transport.reset();

    // A server that takes one connection: the file list waits in memory.
    backuptest::FtpsServer single({1, true});
    failure = single.start();
    if (!failure.empty()) {
        fprintf(stderr, "vsftpd: %s\n", failure.c_str());
        return 1;
    }
    // Already holds the peak of the first transport, so the later figure rises just as far as
    // buffering goes beyond that.
    long rssBuffered = peakRssKiB();
    int buffered = 0;
    bool bufferedOk = false;
    // Shared with the first transport's callback, so it must be cleared, or the wait below would
    // end at once.
    started = false;
    auto second = std::make_unique<Channels::TarTransports::Ftp>(
        single.config(), "bench", "c.tar", "c.tar.filelist", 2, "backup.backup",
        Channels::TarTransports::TarTransport::backup, [&](const std::string& text) {
            error = text;
            ++buffered;
        });
    second->start([&](bool, std::optional<bool>) { started = true; },
                  [&](bool success, std::optional<bool>) {
                      bufferedOk = success;
                      ++buffered;
                  });
    qvtest::runUntil(
        *workerLoop, [&] { return started || buffered > 0; }, 30);
    // A line is 28 bytes plus the digits of its number, so a million lines make 33,888,896 bytes,
    // about 32 MiB. The shell closes descriptor 3 after 1 MiB, so the archive stream ends while
    // the list is still being written.
    int lines = argc > 2 ? std::stoi(argv[2]) : 1000000;
    archiveCopy = fcntl(second->getArchiveFd(), F_DUPFD_CLOEXEC, 3);
    listCopy = fcntl(second->getFilelistFd(), F_DUPFD_CLOEXEC, 3);
    // tar's verbose listing of that many files, and a small archive.
    pid_t writer = spawn({"sh", "-c",
                          "head -c 1048576 /dev/urandom >&3; exec 3>&-; seq " + std::to_string(lines) +
                              " | sed 's|^|./home/user/site/files/file|'"},
                         {{archiveCopy, 3}, {listCopy, 1}});
    close(archiveCopy);
    close(listCopy);
    // The loop has to keep running here, or the transport would not drain the streams the writer
    // fills.
    qvtest::runUntil(
        *workerLoop, [&] { return ended(writer) || buffered > 0; }, 600);
    EventLoop::releaseIgnorePid(writer);
    second->stop();
    qvtest::runUntil(
        *workerLoop, [&] { return buffered > 0; }, 600);
    size_t listSize = std::filesystem::file_size(single.home() + "/bench/c.tar.filelist");
    printf("buffered file list of %d lines (%zu bytes): %s, driver peak RSS %ld KiB before, %ld KiB after\n",
           lines, listSize, bufferedOk && buffered == 1 ? "ok" : "FAILED", rssBuffered, peakRssKiB());
    // Torn down in the reverse of the set-up order: the transport, then cURLpp, which was
    // initialised with the loop, and the loop last.
    second.reset();
    cURLpp::cleanup();
    workerLoop.reset();
    // Depends on the two transports alone; curl's result is printed but does not count.
    return ok && bufferedOk ? 0 : 1;
}
