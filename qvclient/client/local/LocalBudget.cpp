#include "client/local/LocalBudget.h"

#include <algorithm>

LocalBudget::LocalBudget(size_t perUser, size_t total) : _state(std::make_shared<State>(perUser, total)) {}

std::shared_ptr<void> LocalBudget::take(uint32_t uid, size_t bytes, size_t userOutput, size_t totalOutput) {
    std::shared_ptr<State> state = _state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        size_t& user = state->users[uid];
        // Written so that no sum can wrap.
        const bool userRoom = userOutput <= state->perUser && bytes <= state->perUser - userOutput &&
                              user <= state->perUser - userOutput - bytes;
        const bool totalRoom = totalOutput <= state->total && bytes <= state->total - totalOutput &&
                               state->all <= state->total - totalOutput - bytes;
        if (!userRoom || !totalRoom) {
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
