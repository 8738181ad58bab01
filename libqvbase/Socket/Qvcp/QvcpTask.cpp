#include "Socket/Qvcp/QvcpTask.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/StringUtil.h"

#include <algorithm>

std::map<uint32_t, std::unique_ptr<QvcpTask>> QvcpTask::_tasksList;
std::mutex QvcpTask::_listMtx;
std::list<Request*> QvcpTask::_hadTaskList;
TimeoutManager QvcpTask::_timeoutManager;
EventLoop* QvcpTask::_loop = nullptr;

QvcpTask::QvcpTask() : _id(generateId()), _random(generateRandom()) {}

QvcpTask::~QvcpTask() {
    stopTimeout();
}

void QvcpTask::enableTimeout(long seconds) {
    _deadline = TimeoutManager::now() + seconds;
    _timeoutArmed = true;
    _timeoutManager.add(this);
}

void QvcpTask::stopTimeout() {
    if (_timeoutArmed.exchange(false)) _timeoutManager.remove(this);
}

void QvcpTask::timeoutHandler() {
    std::unique_ptr<QvcpTask> doomed;
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        // Claimed by getTask after the manager took us off its list, or
        // re-armed with a later deadline: the task stays.
        if (!_timeoutArmed.exchange(false)) return;
        if (getDeadline() > TimeoutManager::now()) {
            _timeoutArmed = true;
            return;
        }
        auto it = _tasksList.find(_id);
        if (it == _tasksList.end() || it->second.get() != this) return;
        doomed = std::move(it->second);
        _tasksList.erase(it);
    }
    // This runs on the loop thread: the task is destroyed here and now.
}

void QvcpTask::abort(Qvcp::Status, const std::string&) {
    removeTask(_id);
}

void QvcpTask::complete() {
    if (!_processing) removeTask(_id);
}

void QvcpTask::init(EventLoop& loop) {
    _timeoutManager.init(loop);
    _loop = &loop;
}

void QvcpTask::dispose(std::unique_ptr<QvcpTask>&& task) {
    if (!task) return;
    // Nothing else may claim it now; its time-out must not fire any more.
    task->stopTimeout();
    EventLoop* loop = _loop;
    if (!loop || loop->isLoopThread()) {
        task.reset();
        return;
    }
    // The time-out manager may have taken the task off its list and be about
    // to call it: only the loop thread can destroy it safely.
    std::shared_ptr<QvcpTask> held(std::move(task));
    loop->watchAsync([held] {}, true)->trigger();
}

EventLoop* QvcpTask::getEvLoop() {
    return _loop;
}

QvcpTask* QvcpTask::addTask(std::unique_ptr<QvcpTask> task) {
    std::lock_guard<std::mutex> lock(_listMtx);
    QvcpTask* raw = task.get();
    _tasksList[raw->_id] = std::move(task);
    return raw;
}

QvcpTask* QvcpTask::getTask(uint32_t id) {
    QvcpTask* task;
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        auto it = _tasksList.find(id);
        if (it == _tasksList.end())
            throw Qvcp::exception(Qvcp::STATUS_INTERNAL_ERROR,
                                  StringUtil::sprintf("Qvcp-Task not found: %u", id));
        task = it->second.get();
        // Under the lock: a time-out that is due decides under it too.
        task->stopTimeout();
    }
    return task;
}

bool QvcpTask::hasTask(uint32_t id) {
    std::lock_guard<std::mutex> lock(_listMtx);
    return _tasksList.count(id) != 0;
}

void QvcpTask::removeTask(uint32_t id) {
    std::unique_ptr<QvcpTask> doomed;
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        auto it = _tasksList.find(id);
        if (it == _tasksList.end()) return;
        doomed = std::move(it->second);
        _tasksList.erase(it);
    }
    // Destroyed outside the lock: a destructor may use the registry.
    dispose(std::move(doomed));
}

bool QvcpTask::isProcessing(uint32_t id) {
    // One lock for lookup and read: another thread may remove the task.
    std::lock_guard<std::mutex> lock(_listMtx);
    auto it = _tasksList.find(id);
    if (it == _tasksList.end()) return false;
    it->second->stopTimeout();
    return it->second->isProcessing();
}

bool QvcpTask::abortTask(uint32_t id, Qvcp::Status status, const std::string& message) {
    std::unique_ptr<QvcpTask> task;
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        auto it = _tasksList.find(id);
        if (it == _tasksList.end()) return false;
        task = std::move(it->second);
        _tasksList.erase(it);
        task->stopTimeout();
    }
    // Only this thread holds the task now; abort's own removeTask finds
    // nothing left to remove.
    try {
        task->abort(status, message);
    } catch (...) {
        dispose(std::move(task));
        throw;
    }
    dispose(std::move(task));
    return true;
}

void QvcpTask::addHadTask(Request* request) {
    std::lock_guard<std::mutex> lock(_listMtx);
    _hadTaskList.push_back(request);
}

bool QvcpTask::existedFor(Request* request, bool remove) {
    std::lock_guard<std::mutex> lock(_listMtx);
    auto it = std::find(_hadTaskList.begin(), _hadTaskList.end(), request);
    if (it == _hadTaskList.end()) return false;
    if (remove) _hadTaskList.erase(it);
    return true;
}

uint32_t QvcpTask::generateRandom() {
    return Qvcp::randomTaskId();
}

uint32_t QvcpTask::generateId() {
    for (;;) {
        uint32_t id = generateRandom();
        std::lock_guard<std::mutex> lock(_listMtx);
        if (_tasksList.count(id) == 0) return id;
    }
}
