#include "client/CustomerNames.h"

#include <utility>

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

CustomerNames::CustomerNames(Lookup lookup, std::array<std::string, 2> files)
    : _lookup(std::move(lookup)), _files(std::move(files)) {}

CustomerNames::~CustomerNames() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void CustomerNames::refresh(const std::array<struct stat, 2>& now) {
    const auto time = std::chrono::steady_clock::now();
    if (sameFile(now[0], _stats[0]) && sameFile(now[1], _stats[1]) &&
        time - _since <= std::chrono::minutes(1) && _known.size() < MAX_NAMES)
        return;
    _known.clear();
    _stats = now;
    _since = time;
    ++_generation;
}

std::optional<bool> CustomerNames::known(const std::string& name) {
    if (name.size() > MAX_NAME) return false;
    std::array<struct stat, 2> now{};
    for (size_t i = 0; i < now.size(); ++i)
        if (::stat(_files[i].c_str(), &now[i]) != 0) now[i] = {};
    std::lock_guard<std::mutex> lock(_mutex);
    refresh(now);
    if (auto it = _known.find(name); it != _known.end()) return it->second;
    if (_stop || _asked.count(name) || _asked.size() >= MAX_PENDING) return std::nullopt;
    // Started here, not at construction: a process that never asks (or
    // forks before it does) has no thread for it.
    if (!_thread.joinable()) _thread = std::thread([this] { lookups(); });
    _asked.insert(name);
    _queue.push_back(name);
    _wake.notify_one();
    return std::nullopt;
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
        if (customer && generation == _generation && _known.size() < MAX_NAMES)
            _known.emplace(name, *customer);
    }
}
