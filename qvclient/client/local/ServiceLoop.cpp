/*
 * Runs an event loop on its own thread and lets the owner's thread steer it. start() blocks until
 * the thread reports that set-up succeeded or failed; call() and stop() then reach the thread
 * through callbacks spooled on the manager. The mutex and condition variable serve only the start;
 * stopping goes through an atomic flag and a join.
 */
#include "client/local/ServiceLoop.h"

#include "Socket/ConnectionManager.h"
#include "Socket/Socket.h"
#include "Socket/TimeoutManager.h"
#include "Util/EventLoop.h"
#include "Util/Log.h"

#include <future>
#include <stdexcept>
#include <utility>

ServiceLoop::~ServiceLoop() {
    stop();
}

void ServiceLoop::start(SetUp setUp) {
    if (_thread.joinable()) throw std::logic_error("ServiceLoop started twice");
    _thread = std::thread([this, setUp = std::move(setUp)]() mutable { serve(std::move(setUp)); });
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate covers a thread that reports before this wait begins.
    _ready.wait(lock, [this] { return _started; });
    if (_startError) {
        lock.unlock();
        _thread.join();
        std::rethrow_exception(_startError);
    }
}

void ServiceLoop::serve(SetUp setUp) {
    // Taken down on this thread, in reverse order of making.
    auto takeDown = [this] {
        _manager.reset();
        // The checks let a start that failed halfway use the same path: whatever was not made yet
        // is null.
        if (_loop) Socket::unbindLoop(*_loop);
        if (_deadlines) _deadlines->release();
        _deadlines.reset();
        _loop.reset();
    };
    try {
        _loop = std::make_unique<EventLoop>(EventLoop::separate);
        _deadlines = std::make_unique<TimeoutManager>();
        _deadlines->init(*_loop);
        Socket::bindLoop(*_loop, *_deadlines);
        _manager = std::make_unique<ConnectionManager>(_loop.get());
        setUp(*_loop, *_manager);
    } catch (...) {
        takeDown();
        std::lock_guard<std::mutex> lock(_mutex);
        _startError = std::current_exception();
        _started = true;
        _ready.notify_all();
        return;
    }
    {
        // Taking the mutex also makes the pointers set above visible to the owner, who uses
        // _manager without a lock.
        std::lock_guard<std::mutex> lock(_mutex);
        _started = true;
        _ready.notify_all();
    }
    while (!_stopping) {
        try {
            // An exception that leaves run() is logged and the loop entered again, so one failing
            // handler does not end the thread.
            _loop->run();
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "Loop of the %s: %s", _name.c_str(), e.what());
        }
    }
    if (_tearDown) {
        try {
            _tearDown();
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "Loop of the %s: %s", _name.c_str(), e.what());
        }
    }
    takeDown();
}

void ServiceLoop::call(const std::function<void()>& fn) {
    if (!_thread.joinable()) throw std::logic_error("ServiceLoop not running");
    // Shared, because the waiting caller may wake and return while set_value() is still finishing
    // on the loop thread.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    // fn can be captured by reference since the caller blocks until it has run; called on the loop
    // thread itself, this would wait forever.
    _manager->spoolAsyncCallback([done, &fn] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

void ServiceLoop::stop(std::function<void()> tearDown) {
    if (!_thread.joinable()) return;
    // Read by the thread only once it has seen _stopping.
    _tearDown = std::move(tearDown);
    // Set on the loop thread itself, which the spooled call also wakes: the
    // manager and the loop stay until the thread has seen it, and nothing
    // of them is touched here after.
    _manager->spoolAsyncCallback([this] { _stopping = true; });
    _thread.join();
    _tearDown = nullptr;
}
