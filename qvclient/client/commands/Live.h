#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"
#include "client/reports/ProcessList.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

class EventLoop;
class EventWatcherTimer;
class QvcpRequest;
class QvcpRouter;

// The live streams the panel subscribes to while it watches the host:
// "STATS.live", one resource sample every 0.5 s whose CPU counters are
// increases since the previous packet, shared by all its subscribers, and
// "proclist.live", one user's processes every 0.5 s per subscription (by task
// id). All process streams tick together from one timer, which reads the
// process table once for the users of every stream. The packets go out
// queued on the server link, so they wait while it is down. None of the four
// commands answers.
//
// Threads and ownership: everything here belongs to the worker's loop thread.
// The four handlers are direct commands and the ticks are timer callbacks,
// both run there; job-queue threads never touch this state (they share only
// the server link and the process table, which guard themselves). The timers
// are owned by statsTimer and proclistTimer; a disable deletes a timer on
// the loop thread (never from inside another timer's callback). shutdown()
// deletes them all: on the loop thread between iterations, or on any thread
// once no thread runs the loop any more; the worker calls it before its loop
// goes. The four handlers assert the loop thread in debug builds (the loop
// of the last addRoutes, until shutdown). A tick never throws: a failed one
// is logged (ERR) and the stream goes on.
//
// Each "proclist.live" stream skips its tick while its previous packet has
// not been written yet (held while the link is down, or waiting on the
// socket): its in-flight count is shared between the stream's entry in
// proclistStreams and a notice queued behind each of its packets in the
// link's queues. The
// count is atomic because a notice fires on whichever thread drops the
// packet (the loop thread's writer, a sender that finds the socket closed,
// the link's teardown); it is freed by whichever of the entry or the last
// notice lets go of it last, so deleting a stream while its packet still
// waits is safe from any thread. At most MAX_PROCLIST_STREAMS streams run,
// and at most MAX_PROCLIST_STREAMS_PER_USER of them list one user, so
// whoever has one user's streams opened cannot take them all; a list is
// fitted to 1 MiB as ProcessList fits it and then carries "truncated": true.
class Live {
public:
    Live() = delete;

    // Packets of one stream that the link holds or has not written yet.
    using InFlight = std::shared_ptr<std::atomic<unsigned>>;
    static constexpr size_t MAX_PROCLIST_STREAMS = 16;
    static constexpr size_t MAX_PROCLIST_STREAMS_PER_USER = 4;

    struct ProcessStream {
        json payload;
        uint32_t uid = 0;
        InFlight inFlight = std::make_shared<std::atomic<unsigned>>(0);
    };

    // Registers "STATS.live.enable", "STATS.live.disable",
    // "proclist.live.enable", "proclist.live.disable" as direct commands.
    static void addRoutes(QvcpRouter& server, EventLoop& loop);

    // One more subscriber; the first starts the stream, which echoes this
    // payload. A payload that is neither an object nor null is refused with
    // Qvcp::exception 400 and counts nothing.
    static void statsEnable(EventLoop& loop, QvcpRequest& request, json& payload);
    // One subscriber less; the last one's disable stops the stream. Nothing
    // happens while there is none.
    static void statsDisable(QvcpRequest& request, json& payload);
    // A stream of the processes of payload's "username" under the request's
    // task id; an earlier stream of that task id is stopped. Throws the JSON
    // library's type error for a payload or "username" of the wrong type,
    // "user not found" for an unknown name and Qvcp::exception 429 when
    // MAX_PROCLIST_STREAMS other streams run or MAX_PROCLIST_STREAMS_PER_USER
    // other streams list the same user, leaving nothing behind.
    static void proclistEnable(EventLoop& loop, QvcpRequest& request, json& payload);
    // Stops the stream of the request's task id, if there is one.
    static void proclistDisable(QvcpRequest& request, json& payload);

    // One "STATS.live" packet: payload (null: {}) with "stats" set to a
    // resource sample whose CPU counters went through cpuDelta. Throws what
    // sampling, the payload or sending throws.
    static void sendStats(const json& payload);
    // One tick of every process stream: the table is read once, for the
    // users of the streams whose last packet has gone, and each of those
    // streams sends its user's list. Throws what reading the table throws.
    static void sendProcessLists();
    // One "proclist.live" packet: payload with "proclist" set to listing,
    // counted in inFlight until written. False (nothing sent) while an
    // earlier packet of inFlight is unsent.
    static bool sendProcessList(const json& payload, const ProcessList::Listing& listing,
                                const InFlight& inFlight);
    // Replaces stats[member] by its increase over previous and remembers the
    // new value; while previous is 0 the raw counter stays. A missing member
    // changes nothing.
    static void cpuDelta(json& stats, const char* member, uint64_t& previous);

    // Deletes every stream's timer and forgets the subscribers; see above for
    // the thread.
    static void shutdown();

    static int64_t statsSubscribers;
    static WatcherPtr<EventWatcherTimer> statsTimer;
    // "cpu_user", "cpu_system", "cpu_nice", "cpu_idle", "cpu_wait",
    // "cpu_irq", "cpu_sirq", "cpu_steal", "cpu_guest".
    static uint64_t previousCpu[9];
    // The process streams by task id, and their one timer (running while
    // there is a stream).
    static std::map<uint32_t, ProcessStream> proclistStreams;
    static WatcherPtr<EventWatcherTimer> proclistTimer;

private:
    // The loop of the last addRoutes; null after shutdown().
    static EventLoop* _loop;
};
