#pragma once

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/JobQueueWorkerInvoker.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/WatcherPtr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class JobQueueException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Payload {

// One queued job. The queue owns it from push until a worker thread has
// executed it, and deletes it right after (or unrun, when the queue is
// destroyed first).
class Concept {
public:
    virtual ~Concept() = default;
    virtual void execute(WorkerBase* worker) = 0;
};

// Holds the job's value: a JSON job by value; a request as a plain pointer,
// which the model never deletes (the request belongs to its connection).
template <class T>
class Model final : public Concept {
public:
    explicit Model(T value) : _value(std::move(value)) {}
    void execute(WorkerBase* worker) override { invokeJobQueueWorker(worker, _value); }

private:
    T _value;
};

}  // namespace Payload

// Whose job it is: the jobs of one customer (a panel account, a local user)
// take turns with the other customers' jobs of their lane, and at most
// `share` of them run at once (0: the queue's customer share), so that one
// customer's flood never holds every thread while another's command waits.
// An empty key is no customer: such jobs take one turn among the customers
// and are not held to a share.
struct JobOwner {
    std::string key;
    unsigned share = 0;
};

// A pool of worker threads that run queued jobs, each thread with its own
// worker of type W. Jobs are pushed into one of LANES lanes (by default the
// first) for one owner (JobOwner); the lanes that have jobs take turns, and
// within a lane the owners that have a job they may start take turns, each
// owner's jobs in push order. A lane may be held to a number of threads
// (setLaneShare), so that one source of work (the panel, local users) never
// waits behind a flood of another's; a job held back by its owner's or its
// lane's share waits in the queue, holding no thread. The pool starts with the initial number of
// threads, grows by one thread per push while no thread is idle (up to the
// maximum), and a thread that finds the queue empty while the maximum idle
// number already waits ends.
//
// A thread that ends while the queue runs hands its worker to the queue,
// and the next thread to start takes it over instead of having the factory
// make one: under a steady load the pool keeps ending and starting threads,
// and a worker (in the agent a Lua state with the main script loaded) costs
// far more to make than a thread. A worker is used by one thread at a time,
// as before; at most the maximum number of threads' workers ever exist.
//
// Threads:
// - push() may be called from any thread (in the agent: the loop thread).
// - run(), stop() and the destructor belong to the owner's thread, which
//   built the queue; run() before the first push.
// - Ended threads are joined by an async watcher of the owner's loop (on the
//   loop thread), or by stop().
// - The counters may be read from any thread.
//
// Destruction: the owner deletes the queue on its own thread once its loop
// no longer runs (or from the loop thread itself, never from another thread
// while the loop runs: the reaper's watcher is deleted with the queue), and
// never from a job; destroy it before its loop. The destructor stops the
// queue first: it waits for the running jobs and the jobs still pending
// (busy threads drain the queue before they end), then deletes the jobs
// pushed after stop unrun. A thread that ends once stop() has begun destroys
// its worker itself, before stop() has joined it; the workers handed over
// earlier and not taken again are destroyed by stop() on the owner's thread,
// after every thread has been joined. A payload is deleted by the thread
// that ran it, right after running it.
//
// Lock order: the queue lock may be held while the thread lock is taken,
// never the reverse.
//
// Invariant: an owner (or lane) whose jobs wait only because of its share
// has a job running; the thread that ends it takes the next one, so jobs
// held back are never left behind, also while stop() drains the queue.
template <class W>
class JobQueue {
public:
    typedef std::function<std::unique_ptr<W>()> Factory;

    JobQueue(EventLoop* loop, uint32_t initialThreads, uint32_t maxIdleThreads, uint32_t maxThreads)
        : _initialThreads(initialThreads),
          _maxIdleThreads(maxIdleThreads),
          _maxThreads(maxThreads),
          _ownerShare(std::max(1u, maxThreads / 3)),
          _reaper(loop->watchAsync([this] { reap(); }, false)) {}

    static constexpr unsigned LANES = 3;

    // Jobs of one owner that may run at once, unless the owner names its
    // own; at least 1 (by default a third of the maximum). Meant for before
    // run(); the threads read it under the queue's lock all the same.
    void setOwnerShare(unsigned threads) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _ownerShare = std::max(1u, threads);
    }
    // Jobs of lane that may run at once (0: no bound of its own). As above.
    void setLaneShare(unsigned lane, unsigned threads) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _laneShare[std::min(lane, LANES - 1)] = threads;
    }
    // The jobs of lane are taken before any other lane's, and `reserve`
    // threads of the maximum are kept for them: the other lanes' jobs start
    // only while fewer than the maximum less reserve of them run. For the
    // few jobs that must never wait behind a flood of the others. As above.
    void setPriorityLane(unsigned lane, unsigned reserve) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _priorityLane = std::min(lane, LANES - 1);
        _priorityReserve = std::min(reserve, _maxThreads);
    }

    virtual ~JobQueue() {
        stop();
        _factory = nullptr;
        for (auto& lane : _lanes) lane.clear();
        _reaper.reset();
    }

    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Stores the factory and starts the initial threads. The factory runs on
    // each new worker thread; when it throws, the failure is logged and that
    // thread ends.
    void run(Factory factory) {
        _factory = std::move(factory);
        _running = true;
        std::lock_guard<std::mutex> threads(_threadMtx);
        for (uint32_t i = 0; i < _initialThreads; i++) startThreadLocked();
    }

    // A lane past the last counts as the last.
    void push(const json& job, unsigned lane = 0, JobOwner owner = {}) {
        enqueue(std::make_unique<Payload::Model<json>>(job), lane, std::move(owner));
    }
    void push(json&& job, unsigned lane = 0, JobOwner owner = {}) {
        enqueue(std::make_unique<Payload::Model<json>>(std::move(job)), lane, std::move(owner));
    }
    void push(QvcpRequest* request, unsigned lane = 0, JobOwner owner = {}) {
        enqueue(std::make_unique<Payload::Model<QvcpRequest*>>(request), lane, std::move(owner));
    }
    void push(Request* request) { enqueue(std::make_unique<Payload::Model<Request*>>(request)); }
    void push(WebsocketRequest* request) {
        enqueue(std::make_unique<Payload::Model<WebsocketRequest*>>(request));
    }

    // Ends the pool: every job pushed before is run, idle threads end at
    // once, busy ones once the queue is empty; returns when every thread has
    // been joined. A second call finds nothing left. Jobs pushed afterwards
    // start no thread and are not run unless a thread is still draining.
    // Owner's thread; it does not need the loop to run.
    void stop() {
        _running = false;
        _stopping = true;
        {
            // Under the queue lock, so a thread between its check and its
            // wait cannot miss the wake-up.
            std::lock_guard<std::mutex> queue(_queueMtx);
            _queueCond.notify_all();
        }
        std::unique_lock<std::mutex> threads(_threadMtx);
        for (;;) {
            joinEndedLocked();
            if (_started.empty()) break;
            _threadEnded.wait(threads);
        }
        // No thread is left to take them.
        std::vector<std::unique_ptr<WorkerBase>> kept;
        kept.swap(_kept);
        threads.unlock();
    }

    // Threads started and not yet ended; threads waiting for work.
    uint32_t runningThreads() const noexcept { return _runningThreads; }
    uint32_t idleThreads() const noexcept { return _idleThreads; }
    // Jobs of owner key running now. Any thread.
    unsigned runningOf(const std::string& key) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        auto it = _runningByOwner.find(key);
        return it == _runningByOwner.end() ? 0 : it->second;
    }

private:
    struct Entry {
        std::unique_ptr<Payload::Concept> payload;
        unsigned share = 0;
    };
    // One lane: each owner's jobs in push order, and the owners with jobs
    // in the order of their next turn.
    struct Lane {
        std::map<std::string, std::deque<Entry>> jobs;
        std::list<std::string> turns;
        unsigned running = 0;
        void clear() {
            jobs.clear();
            turns.clear();
        }
        bool empty() const { return turns.empty(); }
    };
    // What a worker thread took: run it, then give its place back.
    struct Taken {
        std::unique_ptr<Payload::Concept> payload;
        unsigned lane = 0;
        std::string key;
    };

    void enqueue(std::unique_ptr<Payload::Concept> payload, unsigned lane = 0, JobOwner owner = {}) {
        lane = std::min(lane, LANES - 1);
        std::lock_guard<std::mutex> queue(_queueMtx);
        Lane& l = _lanes[lane];
        auto& jobs = l.jobs[owner.key];
        if (jobs.empty()) l.turns.push_back(owner.key);
        jobs.push_back(Entry{std::move(payload), owner.share});
        // A job held back by a share starts no thread: one that is running
        // takes it when it may start.
        if (_running && _idleThreads == 0 && _runningThreads < _maxThreads &&
            mayStartLocked(lane, owner.key, owner.share)) {
            std::lock_guard<std::mutex> threads(_threadMtx);
            startThreadLocked();
        }
        _queueCond.notify_one();
    }

    // Queue lock held.
    bool mayStartLocked(unsigned lane, const std::string& key, unsigned share) const {
        if (_laneShare[lane] != 0 && _lanes[lane].running >= _laneShare[lane]) return false;
        if (_priorityReserve != 0 && lane != _priorityLane) {
            unsigned others = 0;
            for (unsigned index = 0; index < LANES; ++index)
                if (index != _priorityLane) others += _lanes[index].running;
            if (others + _priorityReserve >= _maxThreads) return false;
        }
        if (key.empty()) return true;
        auto it = _runningByOwner.find(key);
        return it == _runningByOwner.end() || it->second < (share ? share : _ownerShare);
    }

    // Thread lock held.
    void startThreadLocked() {
        _runningThreads++;
        try {
            _started.emplace_back([this] { workerLoop(); });
        } catch (...) {
            _runningThreads--;
            throw;
        }
    }

    // Queue lock held: the next job that may start, of the next lane in
    // turn, of its next owner in turn; false when none may.
    bool takeLocked(Taken& taken) {
        // The priority lane first, then the others in turn.
        for (unsigned i = 0; i <= LANES; ++i) {
            if (i == 0 && _priorityReserve == 0) continue;
            const unsigned index = i == 0 ? _priorityLane : (_nextLane + i - 1) % LANES;
            if (i > 0 && index == _priorityLane && _priorityReserve != 0) continue;
            Lane& lane = _lanes[index];
            if (_laneShare[index] != 0 && lane.running >= _laneShare[index]) continue;
            for (auto turn = lane.turns.begin(); turn != lane.turns.end(); ++turn) {
                auto jobs = lane.jobs.find(*turn);
                if (!mayStartLocked(index, *turn, jobs->second.front().share)) continue;
                _nextLane = (index + 1) % LANES;
                taken.payload = std::move(jobs->second.front().payload);
                taken.lane = index;
                taken.key = *turn;
                jobs->second.pop_front();
                // The owner's next job waits for its next turn.
                if (jobs->second.empty()) {
                    lane.jobs.erase(jobs);
                    lane.turns.erase(turn);
                } else {
                    lane.turns.splice(lane.turns.end(), lane.turns, turn);
                }
                lane.running++;
                if (!taken.key.empty()) _runningByOwner[taken.key]++;
                return true;
            }
        }
        return false;
    }

    // Queue lock held: a job taken by takeLocked() has ended, its place is
    // free again.
    void releaseLocked(const Taken& taken) {
        _lanes[taken.lane].running--;
        if (taken.key.empty()) return;
        auto it = _runningByOwner.find(taken.key);
        if (it != _runningByOwner.end() && --it->second == 0) _runningByOwner.erase(it);
    }

    // One step of a worker thread, under one lock: gives back the place of
    // the job it ran (when it had one) and takes the next (false: none may
    // start). What the freed place lets start beside it wakes an idle
    // thread.
    bool next(Taken& taken, bool ran) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        if (ran) releaseLocked(taken);
        taken = Taken();
        const bool took = takeLocked(taken);
        if (ran && _idleThreads > 0 && mayStartAnyLocked()) _queueCond.notify_one();
        return took;
    }

    // Queue lock held.
    bool emptyLocked() const {
        for (const auto& lane : _lanes)
            if (!lane.empty()) return false;
        return true;
    }

    // Queue lock held: a job waits that may start now.
    bool mayStartAnyLocked() const {
        for (unsigned index = 0; index < LANES; ++index)
            for (const std::string& key : _lanes[index].turns)
                if (mayStartLocked(index, key, _lanes[index].jobs.at(key).front().share)) return true;
        return false;
    }

    bool hasPending() {
        std::lock_guard<std::mutex> queue(_queueMtx);
        return !emptyLocked();
    }

    void workerLoop() {
        if (makeWorker()) serve();
        std::unique_ptr<WorkerBase> worker = WorkerBase::takeCurrent();
        _runningThreads--;
        {
            std::lock_guard<std::mutex> threads(_threadMtx);
            _ended.push_back(std::this_thread::get_id());
            // Once stop() has begun nothing takes it any more: the thread
            // destroys its own worker, as it does when the handing over
            // fails.
            if (worker && _running) {
                try {
                    _kept.push_back(std::move(worker));
                } catch (...) {
                }
            }
            _threadEnded.notify_all();
        }
        worker.reset();
        if (auto* reaper = _reaper.get()) reaper->trigger();
    }

    // The worker an ended thread handed over, or a new one from the factory.
    bool makeWorker() {
        if (!_factory) return true;
        {
            std::lock_guard<std::mutex> threads(_threadMtx);
            if (!_kept.empty()) {
                WorkerBase::setCurrent(std::move(_kept.back()));
                _kept.pop_back();
                return true;
            }
        }
        try {
            WorkerBase::setCurrent(_factory());
            return true;
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Job queue worker could not be made: %s",
                         e.what());
        } catch (...) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Job queue worker could not be made");
        }
        return false;
    }

    void serve() {
        for (;;) {
            // A job pushed before stop() is run even when the thread that
            // push woke had not taken it yet: an accepted request is never
            // dropped unanswered.
            if (!_running && _stopping && !hasPending()) return;
            Taken taken;
            for (bool ran = false; next(taken, ran); ran = true) {
                execute(*taken.payload);
                // The job is deleted before its place is given back.
                taken.payload.reset();
            }
            if (!_running) return;
            // Take an idle place only while one is free, so the pool settles
            // at exactly the maximum idle number.
            uint32_t idle = _idleThreads;
            do {
                if (idle >= _maxIdleThreads) return;
            } while (!_idleThreads.compare_exchange_weak(idle, idle + 1));
            {
                std::unique_lock<std::mutex> queue(_queueMtx);
                if (!mayStartAnyLocked() && _running) _queueCond.wait(queue);
            }
            _idleThreads--;
        }
    }

    // A job that throws must not end its thread (std::terminate): the
    // failure is logged and the thread takes the next job.
    static void execute(Payload::Concept& payload) noexcept {
        try {
            payload.execute(WorkerBase::current());
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Job queue job failed: %s", e.what());
        } catch (...) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Job queue job failed");
        }
    }

    // Loop thread: joins the threads that have ended.
    void reap() {
        std::lock_guard<std::mutex> threads(_threadMtx);
        joinEndedLocked();
        // stop() may be waiting for the threads just joined.
        _threadEnded.notify_all();
    }

    // Thread lock held. An ended thread no longer takes the thread lock, so
    // joining under it cannot deadlock.
    void joinEndedLocked() {
        for (auto id : _ended) {
            auto it = std::find_if(_started.begin(), _started.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it == _started.end()) continue;
            it->join();
            _started.erase(it);
        }
        _ended.clear();
    }

    const uint32_t _initialThreads;
    const uint32_t _maxIdleThreads;
    const uint32_t _maxThreads;
    unsigned _ownerShare;

    std::array<Lane, LANES> _lanes;
    unsigned _nextLane = 0;
    // setPriorityLane(); no reserve: no priority lane.
    unsigned _priorityLane = 0, _priorityReserve = 0;
    // Jobs running per owner key (non-empty keys only).
    std::map<std::string, unsigned> _runningByOwner;
    std::array<unsigned, LANES> _laneShare{};
    std::mutex _queueMtx;
    std::condition_variable _queueCond;

    std::mutex _threadMtx;
    std::condition_variable _threadEnded;
    std::list<std::thread> _started;
    std::list<std::thread::id> _ended;
    // Workers of ended threads, for the next threads to start.
    std::vector<std::unique_ptr<WorkerBase>> _kept;

    std::atomic<uint32_t> _runningThreads{0};
    std::atomic<uint32_t> _idleThreads{0};
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopping{false};

    WatcherPtr<EventWatcherAsync> _reaper;
    Factory _factory;
};
