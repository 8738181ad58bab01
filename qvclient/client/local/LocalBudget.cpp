/*
 * Each hold is counted twice, in the user's map entry and in the overall sum, and both change
 * together under one mutex. take() checks both limits before adding, and the returned pointer's
 * deleter calls release() to subtract the same bytes.
 */
#include "client/local/LocalBudget.h"

#include <algorithm>

LocalBudget::LocalBudget(size_t perUser, size_t total) : _state(std::make_shared<State>(perUser, total)) {}

std::shared_ptr<void> LocalBudget::take(uint32_t uid, size_t bytes, size_t userOutput, size_t totalOutput) {
    std::shared_ptr<State> state = _state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Indexing inserts a zero entry for a new user, so the divisor below is at least 1.
        size_t& user = state->users[uid];
        // The users holding memory, this one counted.
        const size_t users = state->users.size();
        const size_t reserve = state->total / RESERVE_PART;
        const size_t shared = state->total - reserve;
        // With total 800 and perUser 500, shared is 700: one user may hold 500, two 350 each,
        // three 233. Holds already given stay when the share shrinks.
        const size_t share = std::min(state->perUser, std::max<size_t>(1, shared / users));
        const size_t whole = user == 0 ? state->total : shared;
        // Written so that no sum can wrap.
        const bool userRoom =
            userOutput <= share && bytes <= share - userOutput && user <= share - userOutput - bytes;
        const bool totalRoom =
            totalOutput <= whole && bytes <= whole - totalOutput && state->all <= whole - totalOutput - bytes;
        if (!userRoom || !totalRoom) {
            // A leftover zero entry would count as a holder and shrink everyone's share.
            if (user == 0) state->users.erase(uid);
            return nullptr;
        }
        user += bytes;
        state->all += bytes;
    }
    // The deleter owns the state, so a hold may outlive the budget.
    return std::shared_ptr<void>(static_cast<void*>(state.get()),
                                 [state, uid, bytes](void*) { state->release(uid, bytes); });
}

void LocalBudget::State::release(uint32_t uid, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = users.find(uid);
    if (it == users.end()) return;
    // Clamped, so the unsigned counters stop at zero instead of wrapping.
    it->second -= std::min(it->second, bytes);
    all -= std::min(all, bytes);
    if (it->second == 0) users.erase(it);
}

size_t LocalBudget::held(uint32_t uid) const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    auto it = _state->users.find(uid);
    return it == _state->users.end() ? 0 : it->second;
}

size_t LocalBudget::heldTotal() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->all;
}
