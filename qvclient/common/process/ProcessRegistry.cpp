/*
 * Keeps the process-wide table of child processes by group, with limits and two counters, all
 * under one mutex. A created process is checked against its group's limit and then listed; it
 * leaves through remove() or, after its end, through ended() and removeEnded(). Both ways unlist
 * under the lock and delete after it, and whichever unlists first does the deleting.
 */
#include "common/process/ProcessRegistry.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"

#include <algorithm>
#include <csignal>

EventLoop* ProcessRegistry::_loop = nullptr;
uint64_t ProcessRegistry::_count = 0;
uint64_t ProcessRegistry::_countCounted = 0;
std::map<std::string, int> ProcessRegistry::_limits;
std::map<std::string, std::list<Process*>> ProcessRegistry::_groups;
std::mutex ProcessRegistry::_mutex;

namespace {

constexpr int kDefaultGroupLimit = 100;

}  // namespace

void ProcessRegistry::init(EventLoop* loop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _loop = loop;
}

// Takes no lock itself, like add() and unlist(): the caller holds _mutex, which is not recursive.
void ProcessRegistry::checkLimit(const std::string& group) {
    auto limitIt = _limits.find(group);
    int limit = limitIt == _limits.end() ? kDefaultGroupLimit : limitIt->second;
    auto groupIt = _groups.find(group);
    // With a limit of 2, a third process is refused while two are listed; -1 becomes 4294967295. A
    // group emptied by unlist() keeps its entry, so a limit of 0 lets one creation through and
    // then refuses.
    if (groupIt != _groups.end() && groupIt->second.size() >= size_t(uint32_t(limit)))
        throw std::length_error("Process limit reached!");
}

void ProcessRegistry::add(Process* process, bool counted, const std::string& group) {
    // Listing comes before counting: if it throws, the counters are still right and create() still
    // owns the process.
    _groups[group].push_back(process);
    if (counted) ++_countCounted;
    ++_count;
}

bool ProcessRegistry::unlist(Process* process) {
    // Found by address before it is touched: a process that is not listed
    // may be in the middle of its deletion on another thread.
    for (auto& group : _groups) {
        auto& list = group.second;
        auto it = std::find(list.begin(), list.end(), process);
        if (it == list.end()) continue;
        list.erase(it);
        if (process->counted()) --_countCounted;
        --_count;
        return true;
    }
    return false;
}

void ProcessRegistry::remove(Process* process) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!unlist(process)) throw std::out_of_range("Process not registered");
    }
    // Unlisted, so nobody else reaches it; its destructor runs unlocked.
    delete process;
}

void ProcessRegistry::ended(Process* process, EventLoop& loop, std::weak_ptr<const void> alive) {
    // Not here: this runs inside the process's own callback.
    loop.watchAsync([process, alive = std::move(alive)] { removeEnded(process, alive); }, true)->trigger();
}

void ProcessRegistry::removeEnded(Process* process, const std::weak_ptr<const void>& alive) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Removed by someone else meanwhile (then possibly deleted, and the
        // address taken by another process), or forgotten by clearGroups.
        if (alive.expired() || !unlist(process)) return;
    }
    delete process;
}

// Holding the lock throughout keeps each listed process from being deleted while it is signalled.
// They stay listed until removed.
void ProcessRegistry::killAll() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& group : _groups)
        for (Process* process : group.second) process->kill(SIGKILL);
}

void ProcessRegistry::clearGroups() {
    std::lock_guard<std::mutex> lock(_mutex);
    // A later remove() of a forgotten process throws, and removeEnded() returns without deleting
    // it.
    _groups.clear();
}

int ProcessRegistry::getLimit(const std::string& group) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _limits.find(group);
    return it == _limits.end() ? 0 : it->second;
}

void ProcessRegistry::setLimit(const std::string& group, int limit) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Checked only at the next creation; processes above a lowered limit stay.
    _limits[group] = limit;
}

size_t ProcessRegistry::countInGroup(const std::string& group) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _groups.find(group);
    return it == _groups.end() ? 0 : it->second.size();
}

uint64_t ProcessRegistry::countAll() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _count;
}

uint64_t ProcessRegistry::countCounted() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _countCounted;
}
