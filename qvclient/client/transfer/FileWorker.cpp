/*
 * Keeps one queue and one detached thread per share name. A single registry mutex guards the map,
 * the queues and the holder counts. Posting a job or dropping the last handle wakes the share's
 * thread, which releases the mutex while a job runs, so a stuck job does not hold up other shares.
 */
#include "client/transfer/FileWorker.h"

#include "Util/Log.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

struct FileWorker::Share {
    std::string name;
    std::deque<Job> queue;
    // Handles alive; the thread ends once this is 0 and the queue is empty.
    size_t holders = 0;
    std::condition_variable wake;
};

namespace {

// Never destroyed: a detached thread may still end after the program's
// statics are gone.
struct FwRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FileWorker::Share>> shares;
};

FwRegistry& fwRegistry() {
    static FwRegistry* shares = new FwRegistry();
    return *shares;
}

void fwServe(std::shared_ptr<FileWorker::Share> share) {
    FwRegistry& r = fwRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        share->wake.wait(lock, [&] { return !share->queue.empty() || share->holders == 0; });
        // The queue is empty here only when holders is 0; two jobs left by a dropped last handle
        // both run first.
        if (share->queue.empty()) break;
        FileWorker::Job job = std::move(share->queue.front());
        share->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         std::string("Transfer file job failed: ") + e.what());
        }
        // Its captures (descriptors, the customer's lock) go here, not
        // under the registry's mutex.
        job = nullptr;
        lock.lock();
    }
    // The mutex is still held since the empty-queue check, so forShare finds either a share whose
    // thread keeps serving or no entry at all.
    r.shares.erase(share->name);
}

}  // namespace

std::shared_ptr<FileWorker> FileWorker::forShare(const std::string& name) {
    FwRegistry& r = fwRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.shares.find(name);
    if (it == r.shares.end()) {
        auto share = std::make_shared<Share>();
        share->name = name;
        share->holders = 1;
        // Started before the map entry exists, so a failed start leaves no share without a thread;
        // the new thread first waits for the mutex held here.
        std::thread(fwServe, share).detach();
        r.shares.emplace(name, share);
        return std::shared_ptr<FileWorker>(new FileWorker(std::move(share)));
    }
    ++it->second->holders;
    return std::shared_ptr<FileWorker>(new FileWorker(it->second));
}

void FileWorker::post(Job job) {
    std::lock_guard<std::mutex> lock(fwRegistry().mutex);
    _share->queue.push_back(std::move(job));
    _share->wake.notify_one();
}

FileWorker::~FileWorker() {
    std::lock_guard<std::mutex> lock(fwRegistry().mutex);
    if (--_share->holders == 0) _share->wake.notify_one();
}
