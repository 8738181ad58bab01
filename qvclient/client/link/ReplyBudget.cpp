#include "client/link/ReplyBudget.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// How often the link's progress is looked at while commands are held: the
// socket tells nobody when it has written.
constexpr double kPollSeconds = 0.02;

}  // namespace

struct ReplyBudget::State {
    // One reply on the link: where its bytes end in the stream.
    struct Reply {
        uint64_t end;
        size_t bytes;
    };
    struct Customer {
        std::deque<Reply> replies;
        std::deque<std::function<void()>> held;
        unsigned inFlight = 0;
    };
    struct Tagged {
        std::string customer;
        bool inFlight;
    };

    size_t bound = 0;
    unsigned inFlight = 1;
    Position position;
    std::mutex mutex;
    // The connection the counted replies went out on.
    const void* connection = nullptr;
    std::map<std::string, Customer> customers;
    std::unordered_map<const QvcpRequest*, Tagged> requests;
    size_t heldCount = 0;

    // Caller holds mutex. Drops what the link has written; the rest.
    size_t unsentLocked(Customer& c, const ProtocolClient::StreamPosition& now) {
        if (now.connection != connection) c.replies.clear();
        while (!c.replies.empty() && c.replies.front().end <= now.written) c.replies.pop_front();
        size_t total = 0;
        for (const Reply& r : c.replies) total += size_t(std::min<uint64_t>(r.bytes, r.end - now.written));
        return total;
    }
    // Caller holds mutex.
    bool mayRunLocked(Customer& c, const ProtocolClient::StreamPosition& now) {
        return c.inFlight < inFlight && unsentLocked(c, now) <= bound;
    }
    // Caller holds mutex: the request is answered or gone.
    void landedLocked(Tagged& t) {
        if (!t.inFlight) return;
        t.inFlight = false;
        auto it = customers.find(t.customer);
        if (it != customers.end() && it->second.inFlight > 0) --it->second.inFlight;
    }
};

// Ends the request's count when the request goes (on the loop thread).
struct ReplyBudget::RequestTag {
    RequestTag(std::weak_ptr<ReplyBudget::State> s, const QvcpRequest* r) : state(std::move(s)), request(r) {}
    RequestTag(const RequestTag&) = delete;
    RequestTag& operator=(const RequestTag&) = delete;
    std::weak_ptr<ReplyBudget::State> state;
    const QvcpRequest* request;
    ~RequestTag() {
        auto s = state.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->requests.find(request);
        if (it == s->requests.end()) return;
        s->landedLocked(it->second);
        s->requests.erase(it);
    }
};

ReplyBudget::ReplyBudget(EventLoop& loop, size_t bound, unsigned inFlight, Position position)
    : _state(std::make_shared<State>()),
      _timer(loop.watchTimer(
          kPollSeconds, [this](int) { release(); }, true, false)),
      _wake(loop.watchAsync([this] { release(); })) {
    _state->bound = bound;
    _state->inFlight = std::max(1u, inFlight);
    _state->position = std::move(position);
}

ReplyBudget::~ReplyBudget() = default;

void ReplyBudget::admit(QvcpRequest& request, const std::string& customer, std::function<void()> run) {
    if (customer.empty()) return run();
    const ProtocolClient::StreamPosition now = _state->position();
    bool hold;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        State::Customer& c = _state->customers[customer];
        hold = !c.held.empty() || !_state->mayRunLocked(c, now);
        _state->requests[&request] = State::Tagged{customer, !hold};
        if (hold) {
            // Counted in flight once handed on (release()).
            c.held.push_back([this, &request, run = std::move(run)] {
                {
                    std::lock_guard<std::mutex> lock(_state->mutex);
                    auto it = _state->requests.find(&request);
                    if (it != _state->requests.end()) it->second.inFlight = true;
                }
                run();
            });
            ++_state->heldCount;
        } else {
            ++c.inFlight;
        }
    }
    request.keepUntilDestroyed(std::make_shared<RequestTag>(_state, &request));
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
            auto it = _state->requests.find(&request);
            if (it == _state->requests.end()) return;
            _state->landedLocked(it->second);
            if (now.connection) {
                if (now.connection != _state->connection) {
                    // A new connection: what was counted went with the old one.
                    for (auto& [name, c] : _state->customers) c.replies.clear();
                    _state->connection = now.connection;
                }
                _state->customers[it->second.customer].replies.push_back({now.queuedEnd, bytes});
            }
            wake = _state->heldCount > 0;
        }
        if (wake) _wake->trigger();
    } catch (...) {
        // Counting a reply must never fail the command that made it.
    }
}

size_t ReplyBudget::unsent(const std::string& customer) {
    const ProtocolClient::StreamPosition now = _state->position();
    std::lock_guard<std::mutex> lock(_state->mutex);
    auto it = _state->customers.find(customer);
    return it == _state->customers.end() ? 0 : _state->unsentLocked(it->second, now);
}

size_t ReplyBudget::held() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->heldCount;
}

void ReplyBudget::release() {
    std::vector<std::function<void()>> ready;
    bool stillHeld = false;
    {
        const ProtocolClient::StreamPosition now = _state->position();
        std::lock_guard<std::mutex> lock(_state->mutex);
        for (auto it = _state->customers.begin(); it != _state->customers.end();) {
            State::Customer& c = it->second;
            while (!c.held.empty() && _state->mayRunLocked(c, now)) {
                ready.push_back(std::move(c.held.front()));
                c.held.pop_front();
                --_state->heldCount;
                ++c.inFlight;
            }
            stillHeld = stillHeld || !c.held.empty();
            if (c.held.empty() && c.replies.empty() && c.inFlight == 0)
                it = _state->customers.erase(it);
            else
                ++it;
        }
    }
    if (!stillHeld) _timer->stop();
    for (auto& run : ready) run();
}
