#pragma once

#include "Socket/ProtocolClient.h"
#include "Util/WatcherPtr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class EventLoop;
class EventWatcherAsync;
class EventWatcherTimer;
class QvcpRequest;

// Each customer's replies that wait unsent on the panel link, bounded. The
// link carries every answer in the order made and closes past its output
// limit: one customer's large replies (listings, say) would queue ahead of
// everyone's and then cut the link with every answer in flight. While more
// than `bound` bytes of one customer's replies wait, or `inFlight` commands
// of hers have been handed on and not answered yet, her next commands are
// held, in order, and handed on as hers drain; a command of no customer is
// never held. One customer's output on the link thus stays below bound +
// inFlight times the largest reply, far from the link's limit.
//
// A reply counts for the customer of the request it answers until the link
// has written past its end (ProtocolClient::streamPosition). A command is
// in flight until its first reply, or until its request goes. Replies
// counted on a link that has ended (or been made again) wait no more.
//
// Threads: admit(), linkDropped(), the counters and the destructor belong to
// the loop thread, which built the object; replied() may be called from any
// thread. While commands are held a timer of the loop looks at the link's
// progress. Destruction: by its owner (ClientChild's Running) on the loop
// thread, after the job queue has stopped; requests it tagged may outlive
// it (they hold only a weak reference to its state).
class ReplyBudget {
public:
    using Position = std::function<ProtocolClient::StreamPosition()>;

    ReplyBudget(EventLoop& loop, size_t bound, unsigned inFlight, Position position);
    ~ReplyBudget();
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Runs `run` now, or holds it while the customer's unsent replies pass
    // the bound or earlier commands of hers are held. Tags the request with
    // its customer for replied(). An empty customer runs at once.
    void admit(QvcpRequest& request, const std::string& customer, std::function<void()> run);
    // A reply of `bytes` to request has just been queued on the link. Any
    // thread; nothing for a request admit() did not tag. Never throws.
    void replied(const QvcpRequest& request, size_t bytes) noexcept;

    // Bytes of the customer's replies not yet written; commands held.
    size_t unsent(const std::string& customer);
    size_t held() const;

private:
    struct State;
    struct RequestTag;
    // Hands on the held commands of customers now below the bounds; stops
    // the timer once nothing is held.
    void release();

    std::shared_ptr<State> _state;
    WatcherPtr<EventWatcherTimer> _timer;
    WatcherPtr<EventWatcherAsync> _wake;
};
