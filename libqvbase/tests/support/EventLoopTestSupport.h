#pragma once

#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/EventWatcherTimer.h"

#include <functional>

#include "support/ReadyWait.h"

namespace qvtest {

// One iteration that ends at once: whatever is ready runs, nothing blocks.
inline void runOnce(EventLoop& loop) {
    bool fired = false;
    auto* tick = loop.watchTimerOneShot(0, [&](int) { fired = true; });
    while (!fired) loop.run();
    delete tick;
}

// Runs iterations until pred() holds, at most `limit` seconds (a guard timer
// ends the wait, so a fault fails the test instead of hanging it).
inline bool runUntil(EventLoop& loop, const std::function<bool()>& pred, double limit = kReadyWait) {
    if (pred()) return true;
    // libev measures the guard from the loop's cached time, which is stale
    // after a test blocked for a while (death tests, joins): refresh it first.
    runOnce(loop);
    bool expired = false;
    auto* guard = loop.watchTimerOneShot(limit, [&](int) { expired = true; });
    // What pred() looks at may change with no event of this loop (a child
    // that execs, a file another process writes): look again every 20 ms.
    auto* poll = loop.watchTimer(
        0.02, [](int) {}, true);
    while (!pred() && !expired) loop.run();
    delete poll;
    delete guard;
    return pred();
}

}  // namespace qvtest
