#pragma once

#include <functional>
#include <utility>

// Runs a stored action when the scope ends, also on unwinding: the exit
// actions of main and of the worker's run. Guards run in reverse order of
// their creation. The action must not throw.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()>&& action) : _action(std::move(action)) {}
    ~ScopeGuard() {
        if (_action) _action();
        _action = nullptr;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    std::function<void()> _action;
};
