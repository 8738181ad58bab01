#pragma once

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class EventLoop;
class Request;

// A long-running operation known to the peer by a random task id. The
// process-wide registry owns registered tasks; an unclaimed task may remove
// itself after a time-out.
//
// Threads: the static operations may be called from any thread (they hold
// _listMtx); timeoutHandler runs on the loop thread, abort on the thread of
// the failing handler; start/stopProcessing and isProcessing from any thread.
//
// Destruction: a registered task is destroyed by the registry only, and only
// on the loop thread given to init(): removed there (time-out, or abort and
// complete of a direct handler) it is destroyed before removeTask returns;
// removed on another thread it leaves the registry at once and is destroyed
// by the loop shortly after. So the time-out manager, which calls
// timeoutHandler outside its own lock, never calls a destroyed task. A task
// that the caller of getTask uses must not be removed by a third thread
// meanwhile; getTask claims it against its own time-out, and abortTask lets
// concurrent failures of one task abort it exactly once.
class QvcpTask : public TimeoutInterface {
public:
    // Draws an id that no registered task has and a second random number;
    // does not register the task.
    QvcpTask();
    ~QvcpTask() override;
    QvcpTask(const QvcpTask&) = delete;
    QvcpTask& operator=(const QvcpTask&) = delete;

    uint32_t getId() const { return _id; }
    uint32_t getRandom() const { return _random; }

    // Removes the task `seconds` from now unless someone claims it first.
    void enableTimeout(long seconds);
    void stopTimeout();

    bool isProcessing() const { return _processing; }
    void startProcessing() { _processing = true; }
    void stopProcessing() { _processing = false; }

    // Removes (destroys) the task.
    void timeoutHandler() override;
    // A request of the task failed. The base removes (destroys) the task;
    // subclasses tell their peer first.
    virtual void abort(Qvcp::Status status, const std::string& message);
    // Removes (destroys) the task unless it is processing.
    virtual void complete();

    // Binds the time-outs of all tasks to loop.
    static void init(EventLoop& loop);
    static EventLoop* getEvLoop();
    // Registers task under its id; the registry owns it. Returns the task.
    static QvcpTask* addTask(std::unique_ptr<QvcpTask> task);
    // The registered task; stops its time-out under the registry lock, so a
    // time-out that is already due no longer removes it. Throws
    // Qvcp::exception 500 "Qvcp-Task not found: <id>" for an unknown id.
    static QvcpTask* getTask(uint32_t id);
    static bool hasTask(uint32_t id);
    // Takes the task out of the registry and destroys it (see Destruction
    // above); unknown ids are ignored.
    static void removeTask(uint32_t id);
    // False for unknown ids; stops the task's time-out.
    static bool isProcessing(uint32_t id);
    // Takes the task out of the registry, calls its abort() and destroys it.
    // False (nothing called) for an unknown id, also when another thread took
    // it first. Any thread.
    static bool abortTask(uint32_t id, Qvcp::Status status, const std::string& message);
    // Remembers that request was bound to a task.
    static void addHadTask(Request* request);
    static bool existedFor(Request* request, bool remove);
    // A random 32-bit number, never 0.
    static uint32_t generateRandom();
    // generateRandom() until no registered task has the value.
    static uint32_t generateId();

    static std::map<uint32_t, std::unique_ptr<QvcpTask>> _tasksList;
    static std::mutex _listMtx;
    static std::list<Request*> _hadTaskList;
    static TimeoutManager _timeoutManager;
    static EventLoop* _loop;

private:
    // Destroys task on the loop thread (see Destruction above).
    static void dispose(std::unique_ptr<QvcpTask>&& task);

    uint32_t _id;
    uint32_t _random;
    std::atomic<bool> _processing{false};
    // Set by enableTimeout, cleared by whoever claims the task first: a
    // stopTimeout (getTask) or the expiry in timeoutHandler.
    std::atomic<bool> _timeoutArmed{false};
};
