#pragma once

#include "Util/Json.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/ReadyWait.h"

class EventLoop;
class EventWatcherIO;

namespace qvtest {

// Drives tests/qvcppeer/qvcppeer.py, the independent QVCP peer: commands go
// to its standard input as JSON lines, its events (packets received,
// connections opened and closed) come back as JSON lines.
class QvcpPeer {
public:
    // args: the peer's options, for example {"--listen", "unix:/tmp/x/s"}.
    explicit QvcpPeer(const std::vector<std::string>& args);
    // Ends the peer (end of its input, then SIGKILL if it lingers).
    ~QvcpPeer();
    QvcpPeer(const QvcpPeer&) = delete;
    QvcpPeer& operator=(const QvcpPeer&) = delete;

    bool started() const { return _pid > 0; }
    // Sends one command line, e.g. {"op":"send","cmd":"X","data":{...}}.
    void command(const json& cmd);

    // Wakes loop whenever the peer reports something, so that a test that
    // runs the loop also sees the peer's events.
    void attach(EventLoop& loop);
    // Reads what the peer has reported so far, without blocking.
    void pump();

    // Waits for an event satisfying pred that was not yet taken, running loop
    // (attached) or blocking on the pipe (loop null). Returns it and marks it
    // taken; JSON null after `limit` seconds.
    json waitFor(EventLoop* loop, const std::function<bool(const json&)>& pred, double limit = kReadyWait);
    // Shorthand: the next untaken event named `event` (and, for packets,
    // with command `cmd` when not empty).
    json next(EventLoop* loop, const std::string& event, const std::string& cmd = std::string(),
              double limit = kReadyWait);
    // Every event so far.
    const std::vector<json>& events() const { return _events; }
    // Untaken packet events.
    std::vector<json> packets();

    // The address of a --listen peer, read from its "listening" event.
    std::string address();

private:
    json find(const std::function<bool(const json&)>& pred);

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _partial;
    std::vector<json> _events;
    std::vector<bool> _taken;
    EventWatcherIO* _watcher = nullptr;
};

}  // namespace qvtest
