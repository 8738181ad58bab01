/*
 * Runs a Python peer as a child process and exchanges JSON lines with it over two pipes. Commands
 * are written to its input, while pump() collects what its output holds, cuts it into lines and
 * appends the parsed events to a list. A parallel list of flags marks the events already handed
 * out, so waitFor() gives out an event once although events() still shows it. Waiting either runs
 * an event loop or polls the pipe, and both ways go through pump() and find().
 */
#include "support/QvcpPeer.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace qvtest {

QvcpPeer::QvcpPeer(const std::vector<std::string>& args) {
    // A write to a peer that has exited then returns an error, which command() turns into an
    // exception, instead of killing the test process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/qvcppeer/qvcppeer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    if (posix_spawn(&_pid, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here, or reading _out would never report the end of the
    // peer's output.
    close(in[0]);
    close(out[1]);
    _in = in[1];
    _out = out[0];
    // pump() reads until nothing is left and would hang on a blocking descriptor.
    fcntl(_out, F_SETFL, fcntl(_out, F_GETFL) | O_NONBLOCK);
}

QvcpPeer::~QvcpPeer() {
    // The watcher's callback uses this object and _out, so it goes before either does.
    delete _watcher;
    if (_in >= 0) close(_in);
    if (_pid > 0) {
        // End of input makes the peer exit; a peer stuck elsewhere is killed.
        pollfd p{_out, POLLIN, 0};
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buf[4096];
        // Reading on keeps a peer that still has output to write from blocking on a full pipe
        // before it can exit.
        while (std::chrono::steady_clock::now() < end) {
            if (poll(&p, 1, 100) > 0 && read(_out, buf, sizeof buf) == 0) break;
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
    close(_out);
}

void QvcpPeer::command(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(_in, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("peer input closed");
        done += size_t(n);
    }
}

void QvcpPeer::attach(EventLoop& loop) {
    _watcher = loop.watchIO(_out, 1, [this](int) { pump(); });
}

void QvcpPeer::pump() {
    char buf[65536];
    for (;;) {
        ssize_t n = read(_out, buf, sizeof buf);
        if (n <= 0) break;
        _partial.append(buf, size_t(n));
    }
    size_t nl;
    // An unfinished line stays in _partial for the next call: after one whole line and half of
    // another, one event is added.
    while ((nl = _partial.find('\n')) != std::string::npos) {
        _events.push_back(json::parse(_partial.substr(0, nl)));
        _taken.push_back(false);
        _partial.erase(0, nl + 1);
    }
}

// The oldest match wins. It is marked as taken, so calling again with the same predicate moves on
// to the next one.
json QvcpPeer::find(const std::function<bool(const json&)>& pred) {
    for (size_t i = 0; i < _events.size(); i++) {
        if (!_taken[i] && pred(_events[i])) {
            _taken[i] = true;
            return _events[i];
        }
    }
    return json();
}

json QvcpPeer::waitFor(EventLoop* loop, const std::function<bool(const json&)>& pred, double limit) {
    pump();
    json found = find(pred);
    if (!found.is_null()) return found;
    if (loop) {
        runUntil(
            *loop,
            [&] {
                // The condition may run again after a hit, and another find() would then take a
                // second event and lose the first.
                if (found.is_null()) {
                    pump();
                    found = find(pred);
                }
                return !found.is_null();
            },
            limit);
        return found;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (found.is_null()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{_out, POLLIN, 0};
        poll(&p, 1, int(left.count()));
        pump();
        found = find(pred);
    }
    return found;
}

json QvcpPeer::next(EventLoop* loop, const std::string& event, const std::string& cmd, double limit) {
    return waitFor(
        loop,
        [&](const json& e) {
            return e.value("event", "") == event && (cmd.empty() || e.value("cmd", "") == cmd);
        },
        limit);
}

std::vector<json> QvcpPeer::packets() {
    pump();
    std::vector<json> out;
    for (size_t i = 0; i < _events.size(); i++)
        if (!_taken[i] && _events[i].value("event", "") == "packet") out.push_back(_events[i]);
    return out;
}

// This takes the "listening" event, so a second call waits for another one.
std::string QvcpPeer::address() {
    // Python's start alone can take seconds on a loaded machine.
    json e = next(nullptr, "listening", std::string(), 60);
    return e.is_null() ? std::string() : e["address"].get<std::string>();
}

}  // namespace qvtest
