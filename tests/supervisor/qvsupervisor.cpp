// A supervised test daemon: the supervisor side of a real daemon's main loop
// around one worker whose behaviour the tests choose. It logs to DIR/daemon.log
// and keeps its crash record in the shared-memory segment keyed on DIR.
//
// Usage: qvsupervisor DIR KILLDELAY [no-record] MODE...
// With no-record the manager gets no crash record. SIGALRM restarts the worker.
// Crash reports go to $QVTEST_CRASH_URL when it is set.
// The worker's n-th start runs the n-th MODE (the last one repeats):
//   wait        run an event loop, log "worker tick" every 0.1 s, take log
//               descriptors, end on SIGINT or SIGTERM
//   ignoreterm  as wait, but SIGTERM is only logged
//   pause       log "worker paused" and wait for a signal to end it
//   exitN       exit with code N at once
//   throw-early throw before start-up is complete
//   throw-late  throw after start-up is complete
//   locked      crash while another thread holds the log lock

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Util/ChildManager.h"
#include "Util/CrashReport.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "Util/EventWatcherSignal.h"
#include "Util/EventWatcherTimer.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LogChannelFile.h"
#include "Util/ManagedChild.h"
#include "Util/SharedMemory.h"
#include "Util/cURLpp.h"

namespace {

// Counts the worker's starts in a file, since a worker's memory dies with it.
int nextStart(const std::string& dir) {
    const std::string path = dir + "/starts";
    int n = 0;
    std::ifstream(path) >> n;
    std::ofstream(path, std::ios::trunc) << n + 1;
    return n;
}

class TestWorker : public ManagedChild {
public:
    TestWorker(std::string dir, std::vector<std::string> modes)
        : ManagedChild("testworker"), _dir(std::move(dir)), _modes(std::move(modes)) {}

    void run() override {
        const size_t n = static_cast<size_t>(nextStart(_dir));
        const std::string mode = _modes[std::min(n, _modes.size() - 1)];
        QV_LOG(Log::INFO, Log::Category::Default, "worker started pid=%d mode=%s", getpid(), mode.c_str());
        if (mode.rfind("exit", 0) == 0) std::exit(std::atoi(mode.c_str() + 4));
        if (mode == "throw-early") throw std::runtime_error("boom before start-up");
        setStartupDone();
        if (mode == "throw-late") throw std::runtime_error("boom after start-up");
        if (mode == "locked") crashWhileLogLocked();
        if (mode == "pause") {
            // A SIGSEGV sent from outside is held until sigsuspend, so two
            // crashes always leave the same backtrace.
            sigset_t segv, previous;
            sigemptyset(&segv);
            sigaddset(&segv, SIGSEGV);
            sigprocmask(SIG_BLOCK, &segv, &previous);
            QV_LOG(Log::INFO, Log::Category::Default, "worker paused");
            for (;;) sigsuspend(&previous);
        }
        serve(mode == "ignoreterm");
    }

private:
    void serve(bool ignoreTerm) {
        EventLoop loop;
        watchFdUpdate(loop);
        bool stop = false;
        loop.watchSignal(SIGINT, [&stop](int) {
            QV_LOG(Log::INFO, Log::Category::Default, "worker got SIGINT");
            stop = true;
        });
        loop.watchSignal(SIGTERM, [&stop, ignoreTerm](int) {
            QV_LOG(Log::INFO, Log::Category::Default,
                   ignoreTerm ? "worker ignores SIGTERM" : "worker got SIGTERM");
            if (!ignoreTerm) stop = true;
        });
        loop.watchTimer(
            0.1, [](int) { QV_LOG(Log::INFO, Log::Category::Default, "worker tick"); }, true);
        while (!stop) loop.run();
    }

    [[noreturn]] static void crashWhileLogLocked() {
        std::promise<void> locked;
        std::thread holder([&locked] {
            std::lock_guard<std::mutex> hold(Log::channelMutex);
            locked.set_value();
            pause();
        });
        locked.get_future().wait();
        raise(SIGSEGV);
        holder.join();
        std::abort();
    }

    std::string _dir;
    std::vector<std::string> _modes;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string dir = argv[1];
    const double killDelay = std::atof(argv[2]);
    std::vector<std::string> modes(argv + 3, argv + argc);
    const bool record = modes.front() != "no-record";
    if (!record) modes.erase(modes.begin());
    if (modes.empty()) return 2;

    // Crashing workers are the point here; no core files.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    ExceptionTracer::enable();
    cURLpp::init(nullptr, 3);
    LogChannelFile logFile(dir + "/daemon.log", Log::DEBUG, {});
    if (const char* url = std::getenv("QVTEST_CRASH_URL")) {
        CrashReport::init(url, {{"daemon", "qvsupervisor"}}, dir + "/crash.enabled");
        CrashReport::setEnabled(true);
    }
    SharedMemory segment(dir + "/daemon.pid", 4661, 280, true);
    auto* base = static_cast<char*>(segment.attach());
    *reinterpret_cast<uint32_t*>(base) = static_cast<uint32_t>(getpid());

    int code = 0;
    bool inWorker = false;
    TestWorker* worker = nullptr;
    {
        EventLoop loop;
        cURLpp::init(&loop, 3);
        ChildManager manager(loop,
                             record ? reinterpret_cast<ChildManager::backtrace_st*>(base + 8) : nullptr);
        manager.setKillDelay(killDelay);
        logFile.reOpenCallback([&manager](int fd) { manager.reOpenLogCallback(fd); });
        // How each worker process ended, for the tests.
        loop.watchChild(0, [](int pid, int status) {
            if (WIFEXITED(status))
                QV_LOG(Log::INFO, Log::Category::Default, "test: child %d exit %d", pid, WEXITSTATUS(status));
        });
        bool graceful = false, immediate = false;
        loop.watchSignal(SIGINT, [&graceful](int) { graceful = true; });
        loop.watchSignal(SIGTERM, [&immediate](int) { immediate = true; });
        loop.watchSignal(SIGUSR1, [&logFile](int) { logFile.reOpen(); });
        loop.watchSignal(SIGALRM, [&manager](int) { manager.restartChildren(); });
        Daemon::ignoreSignals({SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2});

        worker = new TestWorker(dir, modes);
        manager.add(worker);
        for (;;) {
            if (!manager.run()) {
                inWorker = true;  // the manager deleted the worker object
                break;
            }
            // Nothing may be left to wake the loop once the last worker is gone.
            if (manager.empty()) break;
            loop.run();
            if (graceful) manager.shutdown(false);
            if (immediate) manager.shutdown(true);
            graceful = immediate = false;
            if (manager.empty()) break;
        }
        code = manager.exitCode();
        cURLpp::cleanup();
    }
    if (!inWorker) {
        delete worker;
        segment.remove();
    }
    return code;
}
