#pragma once

// The stop request of the supervisor or of the worker, set by their signal
// handlers and read by their main loops, all on one loop thread.
class RunState {
public:
    enum : int { RUNNING = 0, GRACEFUL = 1, IMMEDIATE = 2 };

    // Each returns true when the caller should break its loop.
    // Worker: every SIGINT is logged, the graceful stop is requested once.
    bool workerInterrupt();
    // Supervisor: a SIGINT after any stop request is ignored without a line.
    bool supervisorInterrupt();
    // Both: SIGTERM always asks for an immediate stop.
    bool terminate();

    int value() const { return _state; }

private:
    int _state = RUNNING;
};
