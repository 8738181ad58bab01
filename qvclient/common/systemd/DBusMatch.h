#pragma once

#include <memory>

namespace dBus {

class Bus;

// A signal subscription made by Bus::addMatchSignal; it lasts while this
// object lives. Moving keeps it; destroying or assigning over it ends it.
//
// Threads: the bus's loop thread only (see Bus). Not to be destroyed from
// within its own signal handler.
class Match {
public:
    Match() noexcept;
    Match(Match&& other) noexcept;
    Match& operator=(Match&& other) noexcept;
    ~Match();

    explicit operator bool() const noexcept { return _state != nullptr; }

private:
    friend class Bus;
    struct State;
    explicit Match(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> _state;
};

}  // namespace dBus
