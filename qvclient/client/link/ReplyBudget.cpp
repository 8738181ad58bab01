#include "client/link/ReplyBudget.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// How often the link's progress is looked at while commands are held or
// answers wait: the socket tells nobody when it has written.
constexpr double kPollSeconds = 0.02;

}  // namespace

struct ReplyBudget::State {
    // Names of no known customer: together one share of the link.
    struct Group {
        unsigned members = 0;
        size_t unsent = 0;
        size_t reserved = 0;
    };
    struct Customer {
        std::string name;
        // Her group, or none; set when the entry is made.
        std::string groupName;
        Group* group = nullptr;
        // Counted replies not yet written, and their bytes.
        unsigned replies = 0;
        size_t unsent = 0;
        // Held commands, by their requests' ids (aborted ones go at once,
        // those of requests that went are dropped).
        std::deque<std::pair<uint64_t, std::function<void()>>> held;
        unsigned inFlight = 0;
        // Answers of hers waiting for room on the link, and the bytes of
        // those let go and not yet counted as replies.
        unsigned waiting = 0;
        size_t reserved = 0;
        // In `holding`.
        bool listed = false;
    };
    // One counted reply: where its bytes end in the stream. Its customer's
    // entry stays while it is counted.
    struct Reply {
        uint64_t end;
        size_t bytes;
        Customer* customer;
    };
    struct Tagged {
        // Alive while its entry is: the request's destruction removes the
        // entry under the mutex first (RequestTag).
        const QvcpRequest* request;
        std::string customer;
        bool inFlight;
        std::string group = {};
        // Room taken by awaitRoom() for its answer, until replied().
        size_t reserved = 0;
    };

    size_t bound = 0;
    size_t linkBound = SIZE_MAX;
    unsigned inFlight = 1;
    Position position;
    std::mutex mutex;
    std::condition_variable room;
    bool ended = false;
    // The connection the counted replies went out on, by address and by
    // number: a link made again may reuse the address, never the number.
    const void* connection = nullptr;
    uint64_t serial = 0;
    // Entries are never moved (node-based), so the replies and `holding`
    // may point at them.
    std::unordered_map<std::string, Customer> customers;
    std::unordered_map<std::string, Group> groups;
    // Entries of a group (each group counts once among the customers).
    size_t grouped = 0;
    // Every counted reply, in the order counted (and so, near enough, of
    // the stream).
    std::deque<Reply> replies;
    // The customers with commands held.
    std::vector<Customer*> holding;
    // By request id: a request that went may leave its address to another.
    std::unordered_map<uint64_t, Tagged> requests;
    size_t heldCount = 0;
    size_t waitingCount = 0;
    // Room taken for answers about to be queued: several threads may find
    // room at once, and only the first would fit.
    size_t reserved = 0;
    // The budget's wake-up while it lives, for finished requests (which
    // may outlive it).
    std::mutex wakeMutex;
    EventWatcherAsync* wake = nullptr;

    // Caller holds mutex.
    Customer& customerLocked(const std::string& name, const std::string& group = {}) {
        Customer& c = customers[name];
        if (c.name.empty()) {
            c.name = name;
            if (!group.empty()) {
                c.groupName = group;
                c.group = &groups[group];
                c.group->members++;
                grouped++;
            }
        }
        return c;
    }
    // Caller holds mutex: her unsent bytes change by delta (her group's
    // with hers).
    static void addUnsent(Customer& c, ptrdiff_t delta) {
        c.unsent += delta;
        if (c.group) c.group->unsent += delta;
    }
    static void addReserved(Customer& c, ptrdiff_t delta) {
        c.reserved += delta;
        if (c.group) c.group->reserved += delta;
    }
    // Caller holds mutex: what counts against her share, hers or her
    // group's.
    static size_t heldBy(const Customer& c) { return c.group ? c.group->unsent : c.unsent; }
    static size_t heldWithReserved(const Customer& c) {
        return c.group ? c.group->unsent + c.group->reserved : c.unsent + c.reserved;
    }
    // Caller holds mutex: the shares the link is divided into.
    size_t sharesLocked() const { return std::max<size_t>(1, customers.size() - grouped + groups.size()); }
    // Caller holds mutex: the entry goes once nothing of hers is counted.
    // c is not to be used afterwards.
    void forgetIfIdleLocked(Customer& c) {
        if (c.replies == 0 && c.held.empty() && c.inFlight == 0 && c.waiting == 0 && c.reserved == 0 &&
            !c.listed) {
            if (c.group) {
                grouped--;
                if (--c.group->members == 0) groups.erase(c.groupName);
            }
            customers.erase(c.name);
        }
    }
    // Caller holds mutex. Drops what the link has written (all of it when
    // the link is another one now). False, and nothing done, for a position
    // read on a link older than the one counted (read before it was made
    // again, by a thread that took the lock later): its offsets belong to
    // a stream that is gone.
    bool pruneLocked(const ProtocolClient::StreamPosition& now) {
        if (now.connection && now.serial < serial) return false;
        const bool gone = now.connection != connection || now.serial != serial;
        while (!replies.empty() && (gone || replies.front().end <= now.written)) {
            Reply r = replies.front();
            replies.pop_front();
            addUnsent(*r.customer, -ptrdiff_t(r.bytes));
            r.customer->replies--;
            forgetIfIdleLocked(*r.customer);
        }
        connection = now.connection;
        if (now.connection) serial = now.serial;
        return true;
    }
    // Caller holds mutex. Her share of unsent bytes.
    size_t shareLocked() const { return std::min(bound, linkBound / sharesLocked()); }
    // Caller holds mutex.
    bool mayRunLocked(const Customer& c) const { return c.inFlight < inFlight && heldBy(c) <= shareLocked(); }
    // Caller holds mutex: the room taken for t's answer is given back.
    void unreserveLocked(Tagged& t) {
        if (t.reserved == 0) return;
        reserved -= t.reserved;
        auto it = customers.find(t.customer);
        if (it != customers.end()) addReserved(it->second, -ptrdiff_t(t.reserved));
        t.reserved = 0;
        if (it != customers.end()) forgetIfIdleLocked(it->second);
    }
    // Caller holds mutex: the request is answered or gone.
    void landedLocked(Tagged& t) {
        if (!t.inFlight) return;
        t.inFlight = false;
        auto it = customers.find(t.customer);
        if (it == customers.end() || it->second.inFlight == 0) return;
        --it->second.inFlight;
        forgetIfIdleLocked(it->second);
    }
};

// Ends the request's count when the request goes (on the loop thread).
struct ReplyBudget::RequestTag {
    RequestTag(std::weak_ptr<ReplyBudget::State> s, uint64_t r) : state(std::move(s)), request(r) {}
    RequestTag(const RequestTag&) = delete;
    RequestTag& operator=(const RequestTag&) = delete;
    std::weak_ptr<ReplyBudget::State> state;
    uint64_t request;
    ~RequestTag() {
        auto s = state.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->requests.find(request);
        if (it == s->requests.end()) return;
        s->unreserveLocked(it->second);
        s->landedLocked(it->second);
        s->requests.erase(it);
    }
};

// Ends the request's time in flight when it is finished (its handler has
// returned, on that thread): an answer it sent with another task id, or a
// status a transfer sends later, no longer holds her next commands until
// the request goes, which is when the panel next sends.
struct ReplyBudget::FinishTag {
    FinishTag(std::weak_ptr<ReplyBudget::State> s, uint64_t r) : state(std::move(s)), request(r) {}
    FinishTag(const FinishTag&) = delete;
    FinishTag& operator=(const FinishTag&) = delete;
    std::weak_ptr<ReplyBudget::State> state;
    uint64_t request;
    ~FinishTag() {
        auto s = state.lock();
        if (!s) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            auto it = s->requests.find(request);
            if (it == s->requests.end()) return;
            s->landedLocked(it->second);
            wake = s->heldCount > 0;
        }
        if (wake) {
            std::lock_guard<std::mutex> lock(s->wakeMutex);
            if (s->wake) s->wake->trigger();
        }
    }
};

ReplyBudget::ReplyBudget(EventLoop& loop, size_t bound, unsigned inFlight, Position position,
                         size_t linkBound)
    : _loop(loop),
      _state(std::make_shared<State>()),
      _timer(loop.watchTimer(
          kPollSeconds, [this](int) { release(); }, true, false)),
      _wake(loop.watchAsync([this] { release(); })) {
    _state->bound = bound;
    _state->linkBound = std::max<size_t>(1, linkBound);
    _state->inFlight = std::max(1u, inFlight);
    _state->position = std::move(position);
    _state->wake = _wake.get();
}

ReplyBudget::~ReplyBudget() {
    std::lock_guard<std::mutex> lock(_state->wakeMutex);
    _state->wake = nullptr;
}

void ReplyBudget::admit(QvcpRequest& request, const std::string& customer, std::function<void()> run,
                        const std::string& group) {
    if (customer.empty()) {
        // Never held; its answers are counted, and wait for room on the
        // link, as those of one more customer.
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            _state->requests[request.id()] = State::Tagged{&request, customer, false};
        }
        request.keepUntilDestroyed(std::make_shared<RequestTag>(_state, request.id()));
        return run();
    }
    const ProtocolClient::StreamPosition now = _state->position();
    bool hold;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->pruneLocked(now);
        State::Customer& c = _state->customerLocked(customer, group);
        hold = !c.held.empty() || !_state->mayRunLocked(c);
        _state->requests[request.id()] = State::Tagged{&request, customer, !hold, group};
        if (hold) {
            // Counted in flight once handed on (release()), which runs it
            // only while the request is there.
            c.held.emplace_back(request.id(), [this, id = request.id(), run = std::move(run)] {
                {
                    std::lock_guard<std::mutex> lock(_state->mutex);
                    auto it = _state->requests.find(id);
                    if (it != _state->requests.end()) it->second.inFlight = true;
                }
                run();
            });
            ++_state->heldCount;
            if (!c.listed) {
                c.listed = true;
                _state->holding.push_back(&c);
            }
        } else {
            ++c.inFlight;
        }
    }
    request.keepUntilDestroyed(std::make_shared<RequestTag>(_state, request.id()));
    request.keepUntilFinished(std::make_shared<FinishTag>(_state, request.id()));
    if (hold)
        _timer->start();
    else
        run();
}

void ReplyBudget::replied(const QvcpRequest& request, size_t bytes) noexcept {
    try {
        const ProtocolClient::StreamPosition now = _state->position();
        bool wake;
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            auto it = _state->requests.find(request.id());
            if (it == _state->requests.end()) return;
            _state->unreserveLocked(it->second);
            if (_state->pruneLocked(now) && now.connection && bytes > 0) {
                State::Customer& c = _state->customerLocked(it->second.customer, it->second.group);
                c.replies++;
                State::addUnsent(c, ptrdiff_t(bytes));
                _state->replies.push_back({now.queuedEnd, bytes, &c});
            }
            _state->landedLocked(it->second);
            wake = _state->heldCount > 0;
        }
        if (wake) _wake->trigger();
    } catch (...) {
        // Counting a reply must never fail the command that made it.
    }
}

void ReplyBudget::awaitRoom(const QvcpRequest& request, size_t bytes) noexcept {
    // The loop thread writes the link: it must never wait for that.
    if (_loop.isLoopThread()) return;
    try {
        // Only the id is used while waiting: the request may go meanwhile
        // (its entry goes first, under the mutex).
        const uint64_t id = request.id();
        std::unique_lock<std::mutex> lock(_state->mutex);
        auto it = _state->requests.find(id);
        if (it == _state->requests.end() || _state->ended) return;
        const std::string customer = it->second.customer;
        State::Customer& c = _state->customerLocked(customer, it->second.group);
        c.waiting++;
        _state->waitingCount++;
        for (;;) {
            lock.unlock();
            const ProtocolClient::StreamPosition now = _state->position();
            lock.lock();
            // An aborted request's link has closed (it writes nothing more,
            // and is made again only once its requests have finished) or
            // the panel gave up the task: its answer waits no more, nor
            // that of a request that went.
            it = _state->requests.find(id);
            if (_state->ended || !now.connection || it == _state->requests.end() ||
                it->second.request->isAborted())
                break;
            _state->pruneLocked(now);
            const uint64_t pending = now.queuedEnd - now.written + _state->reserved;
            // Nothing unwritten: room for any reply, however large.
            if (pending == 0) break;
            const size_t share = _state->linkBound / _state->sharesLocked();
            const size_t hers = State::heldWithReserved(c);
            if (pending + bytes <= _state->linkBound && (hers == 0 || hers + bytes <= share)) break;
            _state->room.wait_for(lock, std::chrono::duration<double>(kPollSeconds));
        }
        // The room is taken until the answer is counted (or its request
        // goes). Her entry stays meanwhile: she is still waiting.
        auto tagged = _state->requests.find(id);
        if (tagged != _state->requests.end() && !_state->ended) {
            _state->unreserveLocked(tagged->second);
            tagged->second.reserved = bytes;
            State::addReserved(c, ptrdiff_t(bytes));
            _state->reserved += bytes;
        }
        c.waiting--;
        _state->waitingCount--;
        _state->forgetIfIdleLocked(c);
    } catch (...) {
        // A failed wait sends at once, as before.
    }
}

void ReplyBudget::endWaits() noexcept {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->ended = true;
    _state->room.notify_all();
}

size_t ReplyBudget::unsent(const std::string& customer) {
    const ProtocolClient::StreamPosition now = _state->position();
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->pruneLocked(now);
    auto it = _state->customers.find(customer);
    return it == _state->customers.end() ? 0 : it->second.unsent;
}

size_t ReplyBudget::held() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->heldCount;
}

size_t ReplyBudget::customers() {
    const ProtocolClient::StreamPosition now = _state->position();
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->pruneLocked(now);
    return _state->customers.size();
}

size_t ReplyBudget::waiting() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->waitingCount;
}

void ReplyBudget::release() {
    std::vector<std::function<void()>> ready;
    bool stillHeld;
    {
        const ProtocolClient::StreamPosition now = _state->position();
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->pruneLocked(now);
        std::vector<State::Customer*> holding;
        holding.swap(_state->holding);
        for (State::Customer* c : holding) {
            // A command whose link has closed (aborted) runs at once: it
            // only finishes, and the closed link ends (and is made again)
            // only once all its commands have finished, while her unwritten
            // bytes on it never drain.
            while (!c->held.empty()) {
                auto tagged = _state->requests.find(c->held.front().first);
                if (tagged == _state->requests.end()) {
                    // Its request went unhanded: nothing to run it on.
                    c->held.pop_front();
                    --_state->heldCount;
                    continue;
                }
                if (!_state->mayRunLocked(*c) && !tagged->second.request->isAborted()) break;
                ready.push_back(std::move(c->held.front().second));
                c->held.pop_front();
                --_state->heldCount;
                ++c->inFlight;
            }
            if (c->held.empty()) {
                c->listed = false;
                _state->forgetIfIdleLocked(*c);
            } else {
                _state->holding.push_back(c);
            }
        }
        stillHeld = !_state->holding.empty();
    }
    if (!stillHeld) _timer->stop();
    for (auto& run : ready) run();
}
