/*
 * Runs many whole-second deadlines from one loop timer. _list holds unowned pointers sorted by
 * deadline, and rearm() sets the timer for the front entry. add() and remove() change the list
 * under _mutex; timerHandler() takes due entries off one by one, calls each unlocked, then re-arms
 * for the rest. init() has to create the timer before add() accepts a nonzero deadline.
 */
#include "Socket/TimeoutManager.h"

#include "Socket/TimeoutInterface.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

int64_t systemClock() {
    return static_cast<int64_t>(::time(nullptr));
}

std::atomic<int64_t (*)()> g_clock{systemClock};

// The owner's class name, for naming the init() call that is missing.
std::string className(const TimeoutInterface* t) {
    // typeid on the object yields its dynamic class, so the message names the owner and not
    // TimeoutInterface.
    const char* mangled = typeid(*t).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : mangled;
}

}  // namespace

int64_t TimeoutManager::now() {
    return g_clock.load()();
}

void TimeoutManager::setClock(int64_t (*clock)()) {
    g_clock.store(clock ? clock : systemClock);
}

void TimeoutManager::init(EventLoop& loop) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_timer) return;
    // Only the call that binds must come from the loop's thread.
    QV_ASSERT_LOOP_THREAD(loop);
    _timer.reset(loop.watchTimer(
        0.0, [this](int events) { timerHandler(events); }, false, true));
}

void TimeoutManager::release() {
    // Declared outside the block, so the timer is deleted after the mutex is released.
    WatcherPtr<EventWatcherTimer> timer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_timer) QV_ASSERT_LOOP_THREAD(_timer->getLoop());
        timer = std::move(_timer);
        _list.clear();
    }
}

bool TimeoutManager::isBound() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return bool(_timer);
}

void TimeoutManager::unboundError(const std::string& owner) {
    throw std::logic_error("No event loop for " + owner + " deadlines: " + owner +
                           "::init(loop) must be called at start-up");
}

size_t TimeoutManager::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _list.size();
}

void TimeoutManager::rearm() {
    // remove() also gets here when init() was never called.
    if (!_timer) return;
    if (_list.empty()) {
        _timer->stop();
        return;
    }
    // A front deadline of 1010 at time 1003 gives 7.0 seconds.
    _timer->set(static_cast<double>(_list.front()->_deadline - now()));
    // A worker thread may have moved the earliest deadline while the loop
    // sleeps on the old one.
    _timer->getLoop()->wakeup();
}

void TimeoutManager::add(TimeoutInterface* t) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Without a timer the deadline would never fire: refuse it before
    // anything changes.
    if (!_timer && t->_deadline != 0) unboundError(className(t));
    // Erased before the search: t already carries its new deadline, which at the old place could
    // break the order upper_bound() needs.
    _list.erase(std::remove(_list.begin(), _list.end(), t), _list.end());
    // The timer stays as set; if it fires for the old deadline, timerHandler() finds nothing due
    // and re-arms.
    if (t->_deadline == 0) return;
    auto pos = std::upper_bound(_list.begin(), _list.end(), t->_deadline,
                                [](int64_t d, const TimeoutInterface* e) { return d < e->_deadline; });
    // Equal deadlines fire in the order they were added.
    _list.insert(pos, t);
    rearm();
}

void TimeoutManager::remove(TimeoutInterface* t) {
    std::lock_guard<std::mutex> lock(_mutex);
    _list.erase(std::remove(_list.begin(), _list.end(), t), _list.end());
    rearm();
}

void TimeoutManager::timerHandler(int) {
    QV_ASSERT_LOOP_THREAD(_timer.get() ? _timer->getLoop() : nullptr);
    std::unique_lock<std::mutex> lock(_mutex);
    // Front and clock are read afresh each round, since handlers may change the list while it is
    // unlocked.
    while (!_list.empty() && _list.front()->_deadline <= now()) {
        TimeoutInterface* t = _list.front();
        // Taken off before the call, and t is not used after it, because the handler may add t
        // again or destroy it.
        _list.erase(_list.begin());
        lock.unlock();
        try {
            t->timeoutHandler();
        } catch (...) {
            // Swallowed so that other due objects still run and rearm() is reached.
            QV_LOG(Log::ERR, Log::Category::Socket, "Exception during timeout callback");
        }
        lock.lock();
    }
    rearm();
}
