#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The thread on which one share's transfer files are opened, read, written
// and closed: a customer's own file system may never answer, so none of
// this runs on a loop thread, and a file that hangs holds only the jobs of
// its own share. Jobs of one share run one after the other, in the order
// they were posted.
//
// Threads and ownership: forShare() and post() may be called from any
// thread. A share's thread starts with its first holder and ends once no
// handle holds it and its queue is empty; it is detached, never joined
// (joining a thread stuck in a customer's file would stop the joiner), and
// owns the share's queue. A handle may be dropped on any thread; the jobs it
// posted still run. A job must not throw (an exception is logged and
// dropped) and must not block on the loop.
class FileWorker {
public:
    using Job = std::function<void()>;

    // The running thread of share, started when there is none. Every handle
    // of one share names the same thread. Throws std::system_error when no
    // thread can be started.
    static std::shared_ptr<FileWorker> forShare(const std::string& share);

    // Queues job on this share's thread. Never throws for the queue's sake
    // beyond allocation.
    void post(Job job);

    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    struct Share;

private:
    explicit FileWorker(std::shared_ptr<Share> share) : _share(std::move(share)) {}

    std::shared_ptr<Share> _share;
};
