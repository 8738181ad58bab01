/*
 * Gives each request a process-wide number and keeps its session and its keyed storage, which the
 * locking methods let several threads share.
 */
#include "Socket/Request.h"

#include "Socket/Session.h"

#include <atomic>

namespace {

// Relaxed order is enough, because only the uniqueness of the numbers counts; the first request
// gets 1.
std::atomic<uint64_t> nextRequestId{1};

}  // namespace

Request::Request(Connection* connection)
    : _id(nextRequestId.fetch_add(1, std::memory_order_relaxed)), _connection(connection) {}

Request::~Request() {
    delete _session;
}

void Request::setSession(Session* session) {
    // Without this test, setting the same session again would delete it and keep a dangling
    // pointer.
    if (session == _session) return;
    delete _session;
    _session = session;
}

RSStorage* Request::getStorage(const std::string& key) {
    std::lock_guard<std::mutex> lock(_storageMutex);
    return _storage.at(key).get();
}

const RSStorage* Request::getStorage(const std::string& key) const {
    std::lock_guard<std::mutex> lock(_storageMutex);
    return _storage.at(key).get();
}

void Request::setStorage(const std::string& key, std::shared_ptr<RSStorage> value) {
    std::lock_guard<std::mutex> lock(_storageMutex);
    _storage[key] = std::move(value);
}

bool Request::hasStorage(const std::string& key) const {
    return _storage.count(key) != 0;
}

void Request::removeStorage(const std::string& key) {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // value's destructor runs with the mutex free.
    std::shared_ptr<RSStorage> dying;
    std::lock_guard<std::mutex> lock(_storageMutex);
    auto it = _storage.find(key);
    if (it == _storage.end()) return;
    dying = std::move(it->second);
    _storage.erase(it);
}

void Request::clearStorage() {
    _storage.clear();
}
