#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

// Which names are customers' accounts, as far as known, without waiting for
// the account database: a lookup (NSS, which may be remote and slow) runs on
// a thread of this object's own, and whoever asks meanwhile hears "not
// known yet". Answers are kept while the account files stay as they were (a
// minute at most, for accounts from elsewhere than the files), up to
// MAX_NAMES names; at most MAX_PENDING names wait for a lookup, the others
// are asked for again when next named.
//
// Names of no customer cost whoever sends them nothing, so they never push
// a customer's answer out: when MAX_NAMES are kept, those of no customer
// go first. A customer whose answer went with the files (or its age) is
// still taken for one until her lookup has answered again; hers waits
// ahead of the new names and takes no place of MAX_PENDING, so that a
// flood of new names after every change of the files (each new account
// makes one) moves no customer's commands out of her share.
//
// Threads: known() and pending() from any thread (in the agent: the loop
// thread); the lookups run on the object's thread, started at the first
// name it does not know. Destruction: by its owner, on the thread that
// asks; it waits for a lookup that runs (the agent's own instance is never
// destroyed, so that no slow lookup holds the process's end).
class CustomerNames {
public:
    using Lookup = std::function<bool(const std::string& name)>;

    static constexpr size_t MAX_NAMES = 4096;
    static constexpr size_t MAX_PENDING = 64;
    // No account's name is longer.
    static constexpr size_t MAX_NAME = 256;

    // lookup tells whether a name is a customer's account; `files` are the
    // account files whose change drops what is known.
    explicit CustomerNames(Lookup lookup,
                           std::array<std::string, 2> files = {"/etc/passwd", "/etc/login.defs"});
    ~CustomerNames();
    CustomerNames(const CustomerNames&) = delete;
    CustomerNames& operator=(const CustomerNames&) = delete;

    // Whether name is a customer's account; nullopt while that is not known
    // (a lookup is asked for, unless MAX_PENDING wait). A name too long is
    // none.
    std::optional<bool> known(const std::string& name);
    // Names waiting for their lookup, the one running included.
    size_t pending();

private:
    void lookups();
    // Drops what is known once the files changed (now: their state) or it
    // grew old. Lock held.
    void refresh(const std::array<struct stat, 2>& now);
    // Drops every answer; the customers' become former ones. Lock held.
    void dropAll();
    // Room for one more answer. Lock held.
    void makeRoom();

    const Lookup _lookup;
    const std::array<std::string, 2> _files;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::unordered_map<std::string, bool> _known;
    // Customers whose answer was dropped and not given again yet.
    std::unordered_set<std::string> _former;
    std::deque<std::string> _queue;
    std::unordered_set<std::string> _asked;
    // Counts every drop of what is known: a lookup that began before it is
    // not kept.
    uint64_t _generation = 0;
    std::array<struct stat, 2> _stats{};
    std::chrono::steady_clock::time_point _since;
    bool _stop = false;
    std::thread _thread;
};
