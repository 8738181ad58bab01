// A minimal daemon for the start-up tests: clean start, pid file, the shared
// memory segment with its pid, detach, process title and one helper program
// started with the daemon's environment. Its event loop runs until SIGINT or
// SIGTERM.
//
// Usage: qvtestdaemon [-d] PIDFILE
//   -d  die after detaching, before start-up is reported complete

#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/Pid.h"
#include "Util/Proctitle.h"
#include "Util/SharedMemory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

constexpr uint32_t shmProject = 4661;
constexpr size_t shmSize = 280;

// A program the daemon starts, so that the environment it hands on can be
// read from /proc.
pid_t startHelper() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    char sleepName[] = "sleep", forever[] = "infinity";
    char* args[] = {sleepName, forever, nullptr};
    // The daemon's blocked signals are no business of the programs it runs.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    int rc = posix_spawn(&child, "/bin/sleep", &fa, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn() failed: ") + strerror(rc));
    return child;
}

int run(const std::string& pidPath, bool dieEarly) {
    Pid pid(pidPath);
    SharedMemory shm(pidPath, shmProject, shmSize, true);
    if (!Daemon::detach(pid)) return 0;  // starter or intermediate process
    if (dieEarly) _exit(3);

    Daemon::ignoreSignals({SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2});
    *static_cast<pid_t*>(shm.attach()) = getpid();
    Proctitle::set("%s: running", Proctitle::programName().c_str());
    pid_t helper = startHelper();
    std::ofstream(pidPath + ".helper") << helper << "\n";

    {
        // Watching before detachDone: a stop request may come the moment the
        // starter has returned.
        EventLoop loop;
        bool stop = false;
        loop.watchSignal(SIGINT, [&stop](int) { stop = true; });
        loop.watchSignal(SIGTERM, [&stop](int) { stop = true; });
        Daemon::detachDone(pid);
        while (!stop) loop.run();
    }

    // The loop is gone, so the helper is ours to reap.
    kill(helper, SIGTERM);
    waitpid(helper, nullptr, 0);
    shm.remove();
    pid.remove();
    Daemon::cleanup();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Proctitle::init(argc, argv);
    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QVCP_DEBUG"});
    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s\n", Daemon::getError().c_str());
        return 64;
    }
    bool dieEarly = argc == 3 && strcmp(argv[1], "-d") == 0;
    if (argc != 2 && !dieEarly) {
        fprintf(stderr, "usage: %s [-d] PIDFILE\n", argv[0]);
        return 64;
    }
    try {
        return run(argv[argc - 1], dieEarly);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
