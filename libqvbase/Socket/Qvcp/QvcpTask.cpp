#include "Socket/Qvcp/QvcpTask.h"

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
    _timeoutArmed = false;
    removeTask(_id);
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
    }
    task->stopTimeout();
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
}

bool QvcpTask::isProcessing(uint32_t id) {
    if (!hasTask(id)) return false;
    try {
        return getTask(id)->isProcessing();
    } catch (const Qvcp::exception&) {
        return false;
    }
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
