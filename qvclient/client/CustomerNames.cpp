/*
 * Answers from a cache whether a name is a customer's account and leaves the lookups to one
 * background thread. known() compares the account files with their last state, lets refresh() drop
 * stale answers, then finds the name or queues it for lookups(), which stores the result for a
 * later call. _mutex guards the cache, the queue, the generation and the stop flag, and is
 * released while a lookup runs.
 */
#include "client/CustomerNames.h"

#include <iterator>
#include <utility>

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    // Inode and device show a file replaced by rename, size and times one edited in place.
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

CustomerNames::CustomerNames(Lookup lookup, std::array<std::string, 2> files)
    : _lookup(std::move(lookup)), _files(std::move(files)) {}

CustomerNames::~CustomerNames() {
    {
        // Set under the lock, so that the thread cannot miss it between testing its predicate and
        // falling asleep.
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void CustomerNames::refresh(const std::array<struct stat, 2>& now) {
    const auto time = std::chrono::steady_clock::now();
    if (sameFile(now[0], _stats[0]) && sameFile(now[1], _stats[1]) &&
        time - _since <= std::chrono::minutes(1))
        return;
    dropAll();
    _stats = now;
    _since = time;
    ++_generation;
}

void CustomerNames::dropAll() {
    // Those just known first: former ones not named since may be gone.
    std::unordered_set<std::string> former;
    for (const auto& [name, customer] : _known)
        if (customer) former.insert(name);
    for (const std::string& name : _former) {
        if (former.size() >= MAX_NAMES) break;
        former.insert(name);
    }
    _former = std::move(former);
    _known.clear();
}

void CustomerNames::makeRoom() {
    if (_known.size() < MAX_NAMES) return;
    for (auto it = _known.begin(); it != _known.end();) it = it->second ? std::next(it) : _known.erase(it);
    // All customers: they stay taken for customers until asked again.
    if (_known.size() >= MAX_NAMES) dropAll();
}

std::optional<bool> CustomerNames::known(const std::string& name) {
    if (name.size() > MAX_NAME) return false;
    std::array<struct stat, 2> now{};
    // A file that cannot be read counts as all zeros, so its appearing or vanishing is a change
    // too.
    for (size_t i = 0; i < now.size(); ++i)
        if (::stat(_files[i].c_str(), &now[i]) != 0) now[i] = {};
    std::lock_guard<std::mutex> lock(_mutex);
    refresh(now);
    if (auto it = _known.find(name); it != _known.end()) return it->second;
    const bool former = _former.count(name) != 0;
    const std::optional<bool> answer = former ? std::optional<bool>(true) : std::nullopt;
    // A name waiting or running is not queued twice. With 64 names asked for, a new one gets
    // nullopt and is not queued, while a former customer still is.
    if (_stop || _asked.count(name) || (!former && _asked.size() >= MAX_PENDING)) return answer;
    // Started here, not at construction: a process that never asks (or
    // forks before it does) has no thread for it.
    if (!_thread.joinable()) _thread = std::thread([this] { lookups(); });
    _asked.insert(name);
    if (former)
        _queue.push_front(name);
    else
        _queue.push_back(name);
    _wake.notify_one();
    return answer;
}

size_t CustomerNames::pending() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _asked.size();
}

void CustomerNames::lookups() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
        if (_stop) return;
        const std::string name = std::move(_queue.front());
        _queue.pop_front();
        // If refresh() raises the generation during the lookup, say from 4 to 5, the answer may
        // rest on the old files and is discarded below.
        const uint64_t generation = _generation;
        lock.unlock();
        std::optional<bool> customer;
        try {
            customer = _lookup(name);
        } catch (const std::exception&) {
            // Not kept: asked again when next named.
        }
        lock.lock();
        _asked.erase(name);
        if (customer && generation == _generation) {
            makeRoom();
            _known.emplace(name, *customer);
            _former.erase(name);
        }
    }
}
