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
#include <chrono>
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

// Whose job it is: the jobs of one key take turns with the other keys' jobs
// of their lane, and at most `share` of them run at once (0: the customer's
// share). A key counts for a customer (`customer`, or the key itself when
// that is empty): all keys of one customer together are held to the
// customer's share, so that one customer's flood never holds every thread
// while another's command waits. An empty key is no customer: such jobs take
// one turn among the customers and are not held to a share. A key of a
// group (`group` not empty) is also held, with every other key of that
// group, to the lane's group share (setGroupShare): for names of which no
// one can tell whose they are, so that one customer using many of them
// takes no more than that part of the lane. A group counts as one customer
// where the customers' shares are divided, and its jobs past one customer's
// share count as the lane's growth for the others: its names never shrink
// another customer's share nor hold the places her further jobs run in.
struct JobOwner {
    JobOwner() = default;
    JobOwner(std::string k, unsigned s = 0, std::string c = {}, std::string g = {})
        : key(std::move(k)), share(s), customer(std::move(c)), group(std::move(g)) {}
    std::string key;
    unsigned share = 0;
    std::string customer;
    std::string group;
};

// A pool of worker threads that run queued jobs, each thread with its own
// worker of type W. Jobs are pushed into one of LANES lanes (by default the
// first) for one owner (JobOwner); the lanes that have jobs take turns, and
// within a lane the owners that have a job they may start take turns, each
// owner's jobs in push order. A lane may be held to a number of threads
// (setLaneShare), so that one source of work (the panel, local users) never
// waits behind a flood of another's; a job held back by its owner's or its
// lane's share waits in the queue, holding no thread.
//
// A customer's share shrinks as customers join a lane: with n customers that
// have jobs there, each may run at most the lane's places (less its reserve)
// divided by n, rounded up, and never more than the owner share. A lane may
// keep places for customers with none of their jobs running
// (setLaneReserve): a customer that already runs a job may not take them,
// so one who has nothing running gets a thread at once however busy the
// others are. A lane may also grow past its places (setLaneGrowth) for such
// customers alone: once other newcomers hold the reserve, the next one still
// gets a thread while the lane runs fewer than its places and its growth,
// so the threads follow the number of customers with work, not their
// floods, which stay within the places less the reserve.
//
// The pool starts with the initial number of threads. Each job pushed that
// may start at once is promised a thread: an idle one that no earlier push
// has woken yet, else a new one (up to the maximum), so that a burst of
// pushes grows the pool by one thread per job. A promised job counts as
// running for its lane, its owner and its customer until a thread takes a
// job of theirs: a burst of one owner's jobs (or of jobs of no owner) is
// promised no more threads than it may run, not one per job. A thread that
// finds no job it may start while the maximum idle number already waits
// ends.
//
// A thread that ends while the queue runs hands its worker to the queue,
// and the next thread to start takes it over instead of having the factory make one: under a steady load
// the pool keeps ending and starting threads, and a worker (in the agent a
// Lua state with the main script loaded) costs far more to make than a
// thread. A worker is used by one thread at a time, as before; at most the
// maximum number of threads' workers ever exist. With an idle time
// (setIdleTime), a thread that waited that long for work ends while more
// than the initial number run, and destroys its worker and those kept: what
// a burst grew is given back once it is over.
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
    // Places of lane (counted within its share and within the maximum
    // threads) kept for customers with no job running (0 by default). As
    // above.
    void setLaneReserve(unsigned lane, unsigned places) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _laneReserve[std::min(lane, LANES - 1)] = places;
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
    // Jobs of one group that may run at once in lane, growth included (0:
    // no bound). As above.
    void setGroupShare(unsigned lane, unsigned threads) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _groupShare[std::min(lane, LANES - 1)] = threads;
    }
    // Threads lane may run past its places, each for a customer with none
    // of her jobs running there (0 by default; within the maximum). As above.
    void setLaneGrowth(unsigned lane, unsigned places) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _laneGrowth[std::min(lane, LANES - 1)] = places;
    }
    // How long a thread waits for work before it ends (while more than the
    // initial threads run); zero: it waits as long as the maximum idle
    // number allows. As above.
    void setIdleTime(std::chrono::milliseconds idle) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        _idleTime = idle;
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
        std::lock_guard<std::mutex> queue(_queueMtx);
        std::lock_guard<std::mutex> threads(_threadMtx);
        for (uint32_t i = 0; i < _initialThreads; i++) {
            startThreadLocked();
            _starting++;
        }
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
    // Jobs of owner key running now, and of all keys that count for
    // customer. Any thread.
    unsigned runningOf(const std::string& key) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        unsigned n = 0;
        for (const auto& lane : _lanes) n += countOf(lane.runningByKey, key);
        return n;
    }
    unsigned runningOfCustomer(const std::string& customer) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        unsigned n = 0;
        for (const auto& lane : _lanes) n += countOf(lane.runningByCustomer, customer);
        return n;
    }

private:
    struct Entry {
        std::unique_ptr<Payload::Concept> payload;
        unsigned share = 0;
        std::string customer;
        std::string group;
    };
    // One lane: each owner's jobs in push order, and the owners with jobs
    // in the order of their next turn; what runs, by key and by customer;
    // the jobs (waiting and running) of each customer, whose number is how
    // many customers share the lane.
    //
    // Promises (threads promised to jobs no thread has taken yet) are kept
    // the same way: by lane, by key, by customer and for jobs of no owner.
    // Each count is at most the queued jobs it stands for, since a take of
    // one of them removes one; a thread may keep a promise by taking another
    // owner's job, so all are forgotten once no thread is on its way.
    struct Lane {
        std::map<std::string, std::deque<Entry>> jobs;
        std::list<std::string> turns;
        unsigned running = 0;
        unsigned anonymous = 0;
        std::map<std::string, unsigned> runningByKey;
        std::map<std::string, unsigned> runningByCustomer;
        std::map<std::string, unsigned> customerJobs;
        unsigned promised = 0;
        unsigned promisedAnonymous = 0;
        std::map<std::string, unsigned> promisedByKey;
        std::map<std::string, unsigned> promisedByCustomer;
        std::map<std::string, unsigned> runningByGroup;
        std::map<std::string, unsigned> promisedByGroup;
        // The jobs (waiting and running) of each group, and of each customer
        // of a group: a group counts once among the lane's customers.
        std::map<std::string, unsigned> groupJobs;
        std::map<std::string, unsigned> groupedCustomerJobs;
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
        std::string customer;
        std::string group;
    };

    static unsigned countOf(const std::map<std::string, unsigned>& counts, const std::string& key) {
        auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    static void decrement(std::map<std::string, unsigned>& counts, const std::string& key) {
        auto it = counts.find(key);
        if (it != counts.end() && --it->second == 0) counts.erase(it);
    }

    void enqueue(std::unique_ptr<Payload::Concept> payload, unsigned lane = 0, JobOwner owner = {}) {
        lane = std::min(lane, LANES - 1);
        if (!owner.key.empty() && owner.customer.empty()) owner.customer = owner.key;
        std::lock_guard<std::mutex> queue(_queueMtx);
        Lane& l = _lanes[lane];
        auto& jobs = l.jobs[owner.key];
        if (jobs.empty()) l.turns.push_back(owner.key);
        jobs.push_back(Entry{std::move(payload), owner.share, owner.customer, owner.group});
        if (!owner.key.empty()) {
            l.customerJobs[owner.customer]++;
            if (!owner.group.empty()) {
                l.groupJobs[owner.group]++;
                l.groupedCustomerJobs[owner.customer]++;
            }
        }
        // A job held back by a share is promised no thread: one that is
        // running takes it when it may start. Only a customer's first job
        // is promised one of the lane's growth.
        const bool first = owner.key.empty() ? jobs.size() == 1 : l.customerJobs[owner.customer] == 1;
        if (_running && mayStartLocked(lane, owner.key, jobs.front(), first, true))
            promiseLocked(lane, owner.key, owner.customer, owner.group);
    }

    // Queue lock held: a thread is promised to the next job of key.
    void promiseLocked(unsigned lane, const std::string& key, const std::string& customer,
                       const std::string& group) {
        Lane& l = _lanes[lane];
        l.promised++;
        _promised++;
        if (key.empty()) {
            l.promisedAnonymous++;
        } else {
            l.promisedByKey[key]++;
            l.promisedByCustomer[customer]++;
            if (!group.empty()) l.promisedByGroup[group]++;
        }
        promiseThreadLocked();
    }

    // Queue lock held: a job of key was taken; one promise made for its
    // jobs (if any) is kept.
    void keptLocked(Lane& l, const std::string& key, const std::string& customer, const std::string& group) {
        if (key.empty()) {
            if (l.promisedAnonymous == 0) return;
            l.promisedAnonymous--;
        } else {
            decrement(l.promisedByKey, key);
            if (!group.empty()) decrement(l.promisedByGroup, group);
            auto it = l.promisedByCustomer.find(customer);
            if (it == l.promisedByCustomer.end()) return;
            if (--it->second == 0) l.promisedByCustomer.erase(it);
        }
        l.promised--;
        _promised--;
    }

    // Queue lock held: an idle thread no one has woken yet is woken, else a
    // thread is started (up to the maximum). A woken thread counts as idle
    // until it runs, so counting it again would leave a burst of pushes
    // with fewer threads than jobs.
    void promiseThreadLocked() {
        if (_waiting > _woken) {
            _woken++;
            _queueCond.notify_one();
        } else if (_runningThreads < _maxThreads) {
            std::lock_guard<std::mutex> threads(_threadMtx);
            startThreadLocked();
            _starting++;
        }
    }

    // Queue lock held, no thread on its way to a job (started or woken and
    // not yet looking): a promise still counted was kept by a thread that
    // took another owner's job, or found no thread to keep it. None stands
    // for a thread any more.
    void forgetPromisesLocked() {
        if (_promised == 0) return;
        for (Lane& l : _lanes) {
            l.promised = l.promisedAnonymous = 0;
            l.promisedByKey.clear();
            l.promisedByCustomer.clear();
            l.promisedByGroup.clear();
        }
        _promised = 0;
    }

    // Queue lock held. The places of lane: its share, within the maximum.
    unsigned placesLocked(unsigned lane) const {
        return _laneShare[lane] != 0 ? std::min(_laneShare[lane], _maxThreads) : _maxThreads;
    }

    // Queue lock held. How many jobs of one customer may run in lane now.
    unsigned customerShareLocked(unsigned lane) const {
        const unsigned places = placesLocked(lane);
        const unsigned usable = places > _laneReserve[lane] ? places - _laneReserve[lane] : 1;
        const Lane& l = _lanes[lane];
        const size_t grouped = std::min(l.groupedCustomerJobs.size(), l.customerJobs.size());
        const unsigned customers = std::max<size_t>(1, l.customerJobs.size() - grouped + l.groupJobs.size());
        return std::max(1u, std::min(_ownerShare, (usable + customers - 1) / customers));
    }

    // Queue lock held: may entry, the next job of key, start now? Without
    // mayGrow only within the lane's places. With promised, the jobs
    // promised a thread count as running: whether a thread is to be
    // promised to it.
    bool mayStartLocked(unsigned lane, const std::string& key, const Entry& entry, bool mayGrow = true,
                        bool promised = false) const {
        const Lane& l = _lanes[lane];
        auto count = [promised](unsigned running, unsigned promises) {
            return running + (promised ? promises : 0);
        };
        if (_priorityReserve != 0 && lane != _priorityLane) {
            unsigned others = 0;
            for (unsigned index = 0; index < LANES; ++index)
                if (index != _priorityLane) others += count(_lanes[index].running, _lanes[index].promised);
            if (others + _priorityReserve >= _maxThreads) return false;
        }
        const unsigned laneRunning = count(l.running, l.promised);
        const unsigned jobsRunning = count(_jobsRunning, _promised);
        const unsigned places = placesLocked(lane);
        // For the others, a group's jobs past one customer's share count as
        // the lane's growth: however many names it has, it never holds the
        // places the customers' further jobs run in.
        unsigned asGrowth = 0;
        if (entry.group.empty()) {
            const unsigned share = customerShareLocked(lane);
            for (const auto& [group, running] : l.runningByGroup) {
                const unsigned n = count(running, countOf(l.promisedByGroup, group));
                if (n > share) asGrowth += n - share;
            }
            if (promised)
                for (const auto& [group, promises] : l.promisedByGroup)
                    if (l.runningByGroup.count(group) == 0 && promises > share) asGrowth += promises - share;
        }
        if (laneRunning >= places + _laneGrowth[lane]) return false;
        const unsigned placesUsed = laneRunning - std::min(asGrowth, laneRunning);
        const unsigned laneFree = places > placesUsed ? places - placesUsed : 0;
        const unsigned total = _maxThreads > jobsRunning ? _maxThreads - jobsRunning : 0;
        const unsigned free = std::min(laneFree, total);
        const unsigned customerRunning = key.empty() ? count(l.anonymous, l.promisedAnonymous)
                                                     : count(countOf(l.runningByCustomer, entry.customer),
                                                             countOf(l.promisedByCustomer, entry.customer));
        if (free == 0) {
            // Only a customer with nothing running takes the lane's growth.
            if (!mayGrow || customerRunning > 0 || total == 0 || laneRunning >= places + _laneGrowth[lane])
                return false;
        } else if (customerRunning > 0 && free <= _laneReserve[lane]) {
            return false;
        }
        if (key.empty()) return true;
        if (!entry.group.empty() && _groupShare[lane] != 0 &&
            count(countOf(l.runningByGroup, entry.group), countOf(l.promisedByGroup, entry.group)) >=
                _groupShare[lane])
            return false;
        const unsigned share = customerShareLocked(lane);
        if (customerRunning >= share) return false;
        return count(countOf(l.runningByKey, key), countOf(l.promisedByKey, key)) <
               (entry.share ? std::min(entry.share, share) : share);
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
            if (lane.running >= placesLocked(index) + _laneGrowth[index]) continue;
            for (auto turn = lane.turns.begin(); turn != lane.turns.end(); ++turn) {
                auto jobs = lane.jobs.find(*turn);
                Entry& entry = jobs->second.front();
                if (!mayStartLocked(index, *turn, entry)) continue;
                _nextLane = (index + 1) % LANES;
                taken.payload = std::move(entry.payload);
                taken.lane = index;
                taken.key = *turn;
                taken.customer = std::move(entry.customer);
                taken.group = std::move(entry.group);
                jobs->second.pop_front();
                // The owner's next job waits for its next turn.
                if (jobs->second.empty()) {
                    lane.jobs.erase(jobs);
                    lane.turns.erase(turn);
                } else {
                    lane.turns.splice(lane.turns.end(), lane.turns, turn);
                }
                lane.running++;
                _jobsRunning++;
                keptLocked(lane, taken.key, taken.customer, taken.group);
                if (taken.key.empty()) {
                    lane.anonymous++;
                } else {
                    lane.runningByKey[taken.key]++;
                    lane.runningByCustomer[taken.customer]++;
                    if (!taken.group.empty()) lane.runningByGroup[taken.group]++;
                }
                return true;
            }
        }
        return false;
    }

    // Queue lock held: a job taken by takeLocked() has ended, its place is
    // free again.
    void releaseLocked(const Taken& taken) {
        Lane& lane = _lanes[taken.lane];
        lane.running--;
        _jobsRunning--;
        if (taken.key.empty()) {
            lane.anonymous--;
            return;
        }
        decrement(lane.runningByKey, taken.key);
        decrement(lane.runningByCustomer, taken.customer);
        decrement(lane.customerJobs, taken.customer);
        if (!taken.group.empty()) {
            decrement(lane.runningByGroup, taken.group);
            decrement(lane.groupJobs, taken.group);
            decrement(lane.groupedCustomerJobs, taken.customer);
        }
    }

    // One step of a worker thread, under one lock: gives back the place of
    // the job it ran (when it had one) and takes the next (false: none may
    // start). What the freed place lets start beside it (a customer that
    // left makes the others' shares grow) is promised threads.
    // A thread arriving (its first look since it started) is no longer on
    // its way.
    bool next(Taken& taken, bool ran, bool& arriving) {
        std::lock_guard<std::mutex> queue(_queueMtx);
        if (arriving) {
            _starting--;
            arriving = false;
        }
        if (ran) releaseLocked(taken);
        taken = Taken();
        const bool took = takeLocked(taken);
        if (_starting == 0 && _woken == 0) forgetPromisesLocked();
        if (ran && _running) promiseStartableLocked();
        return took;
    }

    // Queue lock held.
    bool emptyLocked() const {
        for (const auto& lane : _lanes)
            if (!lane.empty()) return false;
        return true;
    }

    // Queue lock held: owners whose next job may start now, at most as many
    // as there are free places.
    unsigned startableLocked() const {
        unsigned n = 0;
        const unsigned free = _maxThreads > _jobsRunning ? _maxThreads - _jobsRunning : 0;
        for (unsigned index = 0; index < LANES && n < free; ++index)
            for (const std::string& key : _lanes[index].turns) {
                if (mayStartLocked(index, key, _lanes[index].jobs.at(key).front())) n++;
                if (n >= free) break;
            }
        return n;
    }

    // Queue lock held: a thread for each owner whose next job may start now
    // and has none promised yet.
    void promiseStartableLocked() {
        for (unsigned index = 0; index < LANES; ++index)
            for (const std::string& key : _lanes[index].turns) {
                const Entry& entry = _lanes[index].jobs.at(key).front();
                if (!mayStartLocked(index, key, entry, true, true)) continue;
                promiseLocked(index, key, key.empty() ? std::string() : entry.customer, entry.group);
                if (_promised + _jobsRunning >= _maxThreads) return;
            }
    }

    bool hasPending() {
        std::lock_guard<std::mutex> queue(_queueMtx);
        return !emptyLocked();
    }

    void workerLoop() {
        bool arriving = true;
        const bool idled = makeWorker() && serve(arriving);
        if (arriving) {
            std::lock_guard<std::mutex> queue(_queueMtx);
            _starting--;
        }
        std::unique_ptr<WorkerBase> worker = WorkerBase::takeCurrent();
        if (idled) {
            std::lock_guard<std::mutex> queue(_queueMtx);
            _runningThreads--;
            _retiring--;
        } else {
            _runningThreads--;
        }
        std::vector<std::unique_ptr<WorkerBase>> dropped;
        {
            std::lock_guard<std::mutex> threads(_threadMtx);
            _ended.push_back(std::this_thread::get_id());
            // Once stop() has begun nothing takes it any more: the thread
            // destroys its own worker, as it does when the handing over
            // fails, and when it ended idle (with those kept: the pool is
            // quiet).
            if (idled) {
                dropped.swap(_kept);
            } else if (worker && _running) {
                try {
                    _kept.push_back(std::move(worker));
                } catch (...) {
                }
            }
            _threadEnded.notify_all();
        }
        worker.reset();
        dropped.clear();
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

    // True when the thread ends for having waited the idle time.
    bool serve(bool& arriving) {
        for (;;) {
            // A job pushed before stop() is run even when the thread that
            // push woke had not taken it yet: an accepted request is never
            // dropped unanswered.
            if (!_running && _stopping && !hasPending()) return false;
            Taken taken;
            for (bool ran = false; next(taken, ran, arriving); ran = true) {
                execute(*taken.payload);
                // The job is deleted before its place is given back.
                taken.payload.reset();
            }
            std::unique_lock<std::mutex> queue(_queueMtx);
            if (!_running) return false;
            // Pushed since this thread last looked: take it.
            if (startableLocked() > 0) continue;
            // Wait only while an idle place is free, so the pool settles at
            // exactly the maximum idle number.
            if (_waiting >= _maxIdleThreads) return false;
            _waiting++;
            _idleThreads = _waiting;
            bool waited = false;
            if (_idleTime.count() > 0)
                waited = _queueCond.wait_for(queue, _idleTime) == std::cv_status::timeout;
            else
                _queueCond.wait(queue);
            _waiting--;
            // Whichever thread leaves the wait answers one promise: the
            // count of idle threads not yet woken stays exact.
            if (_woken > 0) _woken--;
            _idleThreads = _waiting;
            // Counted under this lock, so that threads idle together never
            // end below the initial number.
            if (waited && _running && startableLocked() == 0 &&
                _runningThreads - _retiring > _initialThreads) {
                _retiring++;
                return true;
            }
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
    // Jobs running in every lane; jobs promised a thread none has taken.
    unsigned _jobsRunning = 0;
    unsigned _promised = 0;
    // setPriorityLane(); no reserve: no priority lane.
    unsigned _priorityLane = 0, _priorityReserve = 0;
    std::array<unsigned, LANES> _laneShare{};
    std::array<unsigned, LANES> _laneReserve{};
    std::array<unsigned, LANES> _laneGrowth{};
    std::array<unsigned, LANES> _groupShare{};
    std::chrono::milliseconds _idleTime{0};
    // Threads that waited the idle time and are ending (queue lock).
    uint32_t _retiring = 0;
    // Threads waiting for work, and how many of them a push has woken and
    // not yet left the wait.
    uint32_t _waiting = 0;
    uint32_t _woken = 0;
    // Threads started and not yet looking for a job.
    uint32_t _starting = 0;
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
