#pragma once

namespace qvtest {

// How long a test waits for something that is bound to happen (a line, a
// port, an event, a process's end): an upper bound with room for a heavily
// loaded machine, which costs nothing when things are quick. A wait that
// shows something does not happen keeps a short figure of its own.
inline constexpr double kReadyWait = 60;
inline constexpr int kReadyWaitMs = 60000;

}  // namespace qvtest
