#pragma once

#include <string>

class EventLoop;
class EventWatcherIO;

// Base of a supervised worker: its name, the socket pair to the supervisor
// and the worker's whole life in run(). ChildManager forks the same object
// again on every respawn.
//
// Threads: everything runs on the supervisor's loop thread, or in the worker
// on the thread that called ChildManager::run.
class ManagedChild {
public:
    // Throws std::runtime_error when the socket pair cannot be made.
    explicit ManagedChild(std::string name);
    // Closes both socket ends that are still open in this process.
    virtual ~ManagedChild();
    ManagedChild(const ManagedChild&) = delete;
    ManagedChild& operator=(const ManagedChild&) = delete;

    // The worker's whole life, called in the freshly forked worker. An exit
    // code of 128 + N stops the daemon with N; exceptions are caught and
    // reported by the manager.
    virtual void run() = 0;

    std::string& name() { return childName; }
    bool startupDone() const { return startupFinished; }
    // The status the worker process ends with when run() returned.
    int exitStatus() const { return workerExit; }

    // In the worker: receive log descriptors from the supervisor on `loop`.
    void watchFdUpdate(EventLoop& loop);
    // Takes one descriptor update; failures are logged and the old
    // descriptor stays. When the supervisor is gone, the worker stops itself
    // with SIGTERM.
    void handleFdUpdate(int events);

protected:
    // Called by the worker class once its start-up is complete; an uncaught
    // exception afterwards ends the worker with 70 instead of 69.
    void setStartupDone(bool done = true) { startupFinished = done; }
    // For a worker that ends with another status than 0: run() sets it and
    // returns, so the worker's scoped teardown still runs.
    void setExitStatus(int status) { workerExit = status; }
    // True on every object inside a forked worker process, so a destructor
    // can tell a worker's copy from the supervisor's object.
    bool forked = false;

private:
    friend class ChildManager;

    EventWatcherIO* fdWatcher = nullptr;
    int parentFd = -1;
    int childFd = -1;
    std::string childName;
    bool startupFinished = false;
    int workerExit = 0;
};
