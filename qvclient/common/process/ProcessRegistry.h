#pragma once

#include "common/process/Process.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

class EventLoop;

// The agent's register of long-running child processes, by group, with a
// limit per group (100 unless set). It makes the Process objects itself, on
// the loop given to init(), so that a command handler on a job-queue thread
// can start a process that the loop thread then drives:
//
//     auto* p = ProcessRegistry::create<Installer>(false, "AppInstaller", ...);
//     p->exec(...);          // on the creating thread, then
//     p->startWatchers();    // the loop thread drives it from here
//
// Ownership: the registry owns every process it created. A process leaves it
// when it has ended: after its childExited() returned, the loop thread
// unregisters and deletes it in a later iteration, so the creator must not use
// its pointer once childExited() has run (overrides do their last work there).
// A process that never ends (exec() failed or was never called) is left with
// remove(), by its creator.
//
// Threads: every member may be called from any thread; one mutex guards the
// state. create() constructs under it. remove() deletes after releasing it,
// so a destructor may use the registry, and the deletion follows Process's
// rule: on the loop thread, or on the creating thread before
// startWatchers(), or once the loop no longer runs; never while one of the
// process's callbacks runs. The automatic removal runs on the loop thread;
// processes still waiting for it when the loop is destroyed are not deleted.
class ProcessRegistry {
public:
    // The loop of every later creation (borrowed; it outlives the processes).
    static void init(EventLoop* loop);

    // A new P made of (loop, counted, group, args...) and registered in the
    // group; P is Process or a class derived from it with that constructor.
    // Throws std::length_error "Process limit reached!" when the group
    // already holds as many processes as its limit (compared unsigned, so a
    // negative limit never refuses; the first creation in a group never fails),
    // std::logic_error before init(), or whatever P's constructor throws; the
    // registry is unchanged then.
    template <class P = Process, class... Args>
    static P* create(bool counted, const std::string& group, Args&&... args);

    // Unregisters the process and deletes it. Throws std::out_of_range when
    // it is not registered (its group or its entry is missing); nothing
    // changes then.
    static void remove(Process* process);
    // SIGKILL to every registered process that still runs. Any thread.
    static void killAll();
    // Forgets every group and process, neither killing nor deleting them;
    // counters and limits stay.
    static void clearGroups();

    // 0 when the group has no limit of its own (creations then use 100).
    static int getLimit(const std::string& group);
    static void setLimit(const std::string& group, int limit);
    static size_t countInGroup(const std::string& group);
    static uint64_t countAll();
    static uint64_t countCounted();

private:
    template <class P>
    class Registered;

    // Called by a registered process once it has ended: queues its removal
    // on its loop's thread. `alive` expires with the process.
    static void ended(Process* process, EventLoop& loop, std::weak_ptr<const void> alive);
    static void removeEnded(Process* process, const std::weak_ptr<const void>& alive);
    // Takes the process out of its group and the counters; false when it is
    // not listed. Under the mutex.
    static bool unlist(Process* process);
    static void checkLimit(const std::string& group);
    static void add(Process* process, bool counted, const std::string& group);

    static EventLoop* _loop;
    static uint64_t _count;
    static uint64_t _countCounted;
    static std::map<std::string, int> _limits;
    static std::map<std::string, std::list<Process*>> _groups;
    static std::mutex _mutex;
};

// The created process itself: after its own end handling it tells the
// registry that it has ended.
template <class P>
class ProcessRegistry::Registered final : public P {
public:
    template <class... Args>
    explicit Registered(EventLoop& loop, Args&&... args)
        : P(loop, std::forward<Args>(args)...), _loop(&loop) {}

    void childExited(int pid, int status) override {
        P::childExited(pid, status);
        ProcessRegistry::ended(this, *_loop, _alive);
    }

private:
    EventLoop* _loop;
    std::shared_ptr<const void> _alive = std::make_shared<char>();
};

template <class P, class... Args>
P* ProcessRegistry::create(bool counted, const std::string& group, Args&&... args) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_loop) throw std::logic_error("ProcessRegistry::init was not called");
    checkLimit(group);
    auto process = std::make_unique<Registered<P>>(*_loop, counted, group, std::forward<Args>(args)...);
    add(process.get(), counted, group);
    return process.release();
}
