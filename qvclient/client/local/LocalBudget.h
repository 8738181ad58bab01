#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// The memory local peers make the worker hold (packets being read, their
// parsed data, answers they leave unread), per user and in all. A bound per
// connection is no bound per user: one user may open many connections.
//
// Users share the whole as customers share the job threads: with n users
// holding memory, each may hold at most the whole less the reserve divided
// by n (and never more than the bound per user), so a crowd of users cannot
// fill it between them; and the reserve (an eighth) is kept for users who
// hold nothing yet, so that another user's packet gets in however many
// others flood.
//
// Threads: any. A hold may be released on any thread and may outlive the
// budget that gave it.
class LocalBudget {
public:
    LocalBudget(size_t perUser, size_t total);

    // Holds bytes for uid until the returned pointer goes; null (nothing
    // held) when uid's holds plus userOutput would pass its share, or all
    // holds plus totalOutput the whole (less the reserve unless uid holds
    // nothing yet), with it.
    std::shared_ptr<void> take(uint32_t uid, size_t bytes, size_t userOutput, size_t totalOutput);

    size_t held(uint32_t uid) const;
    size_t heldTotal() const;

    // The part of the whole kept for users who hold nothing: 1/RESERVE_PART.
    static constexpr size_t RESERVE_PART = 8;

private:
    struct State {
        const size_t perUser, total;
        mutable std::mutex mutex;
        std::map<uint32_t, size_t> users;
        size_t all = 0;
        State(size_t u, size_t t) : perUser(u), total(t) {}
        void release(uint32_t uid, size_t bytes);
    };
    std::shared_ptr<State> _state;
};
