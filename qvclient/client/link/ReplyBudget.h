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

// The customers' replies that wait unsent on the panel link, bounded. The
// link carries every answer in the order made and closes past its output
// limit: one customer's large replies (listings, say) would queue ahead of
// everyone's and then cut the link with every answer in flight.
//
// Commands: while more than her share of bytes of one customer's replies
// wait, or `inFlight` commands of hers have been handed on and not answered
// yet, her next commands are held, in order, and handed on as hers drain; a
// command whose request is aborted (its link closed) is not held either. A
// command of no customer is never held (its answers count as those of one
// more customer, the empty name). Her share is `bound`, or the link's
// bound divided among the customers with anything counted here, when that
// is less. Names of a group (whose customer no one can tell) count as one
// customer there, and are held to that one share together: however many
// names the panel makes for one customer, they never shrink the others'.
//
// Answers: a reply of a command handed on through admit() waits, on its own
// job thread, until the link has room for it (awaitRoom): what the link
// holds unwritten stays within `linkBound`, and while it is full a customer
// that already has replies waiting goes only within her share of it. The
// link is thus never closed for answers the agent made itself; they wait.
//
// A reply counts for the customer of the request it answers until the link
// has written past its end (ProtocolClient::streamPosition); a command is
// in flight until its first reply, or until its request is finished (its
// handler has returned) or goes. Replies
// counted on a link that has ended (or been made again) wait no more.
//
// A customer's entry lives while anything of hers is counted (a reply
// unwritten, a command held or in flight, an answer waiting) and goes with
// the last of it: names the panel makes up leave nothing behind. The work
// of a reply is bounded by what it counts, not by the customers known.
//
// Threads: admit(), linkDropped(), the counters and the destructor belong
// to the loop thread, which built the object; replied() and awaitRoom() may
// be called from any thread (awaitRoom() waits only off the loop thread).
// While commands are held a timer of the loop looks at the link's progress;
// waiting answers look at it themselves. Destruction: by its owner
// (ClientChild's Running) on the loop thread, after the job queue has
// stopped (endWaits() first lets every waiting answer go); requests it
// tagged may outlive it (they hold only a weak reference to its state). It
// names requests by their ids (Request::id()), never by address: a request
// may go on another thread while its answer waits, and a later one may get
// its address.
class ReplyBudget {
public:
    using Position = std::function<ProtocolClient::StreamPosition()>;

    ReplyBudget(EventLoop& loop, size_t bound, unsigned inFlight, Position position,
                size_t linkBound = SIZE_MAX);
    ~ReplyBudget();
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Runs `run` now, or holds it while the customer's unsent replies pass
    // her share or earlier commands of hers are held. Tags the request with
    // its customer for replied() and awaitRoom(). An empty customer runs at
    // once. A customer of a group (not empty) shares the group's share.
    void admit(QvcpRequest& request, const std::string& customer, std::function<void()> run,
               const std::string& group = {});
    // A reply of `bytes` to request has just been queued on the link. Any
    // thread; nothing for a request admit() did not tag. Never throws.
    void replied(const QvcpRequest& request, size_t bytes) noexcept;
    // Before a reply of `bytes` to request is queued: waits while the link
    // has no room for it (above). Returns at once on the loop thread, for a
    // request admit() did not tag, without a connected link, once the link
    // is made again or the request is aborted (its link closed), and after
    // endWaits(). Never throws.
    void awaitRoom(const QvcpRequest& request, size_t bytes) noexcept;
    // Every answer waiting goes, and none waits from now on. Any thread.
    void endWaits() noexcept;

    // Bytes of the customer's replies not yet written; commands held;
    // customers with an entry (after what the link wrote is dropped);
    // answers waiting for room.
    size_t unsent(const std::string& customer);
    size_t held() const;
    size_t customers();
    size_t waiting() const;

private:
    struct State;
    struct RequestTag;
    struct FinishTag;
    // Hands on the held commands of customers now below the bounds; stops
    // the timer once nothing is held.
    void release();

    EventLoop& _loop;
    std::shared_ptr<State> _state;
    WatcherPtr<EventWatcherTimer> _timer;
    WatcherPtr<EventWatcherAsync> _wake;
};
