#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"
#include "client/reports/ProcessList.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class EventLoop;
class EventWatcherAsync;
class EventWatcherTimer;
class LiveProcessReader;
class QvcpPacket;
class QvcpRequest;
class QvcpRouter;

// The live streams the panel subscribes to while it watches the host:
// "STATS.live", one resource sample every 0.5 s whose CPU counters are
// increases since the previous packet, shared by all its subscribers, and
// "proclist.live", one user's processes every 0.5 s per subscription (by task
// id). All process streams tick together from one timer. The packets go out
// queued on the server link, so they wait while it is down. None of the four
// commands answers.
//
// The process table is read off the loop thread: a walk of a large table
// takes a tenth of a second or more, and every other customer's command
// would wait behind it. At each tick the loop hands the streams that are due
// to the reader (LiveProcessReader), which walks the table once per user for
// that user's streams, each user on a thread of its own, and builds each
// stream's packet; the loop then only sends the finished packets.
//
// Threads and ownership: the state of Live belongs to the worker's loop
// thread. The four handlers are direct commands and the ticks and the
// deliveries of finished packets are loop callbacks, all run there; job-queue
// threads never touch this state (they share only the server link and the
// process table, which guard themselves). The timers are owned by statsTimer
// and proclistTimer, the reader by proclistReader; a disable deletes a timer
// on the loop thread (never from inside another timer's callback). The
// reader sees no stream: it gets a copy of what it needs (task id,
// uid, a shared hold of the payload and of the in-flight count) and hands
// back packets. shutdown() deletes the timers and the reader, which joins its
// threads first: on the loop thread between iterations, or on any thread once
// no thread runs the loop any more, but always before the loop is destroyed;
// the worker calls it before its loop goes. The four handlers assert the
// loop thread in debug builds (the loop of the last addRoutes, until
// shutdown). A tick never throws: a failed one is logged (ERR) and the
// stream goes on.
//
// Each "proclist.live" stream skips its tick while its table read is under
// way or its previous packet has not been written yet (held while the link
// is down, or waiting on the socket): its in-flight count is shared between
// the stream's entry in proclistStreams, the reader's job and result, and a
// notice queued behind each of its packets in the link's queues. The count
// is atomic because a notice fires on whichever thread drops the packet (the
// loop thread's writer, a sender that finds the socket closed, the link's
// teardown); it is freed by whichever holder lets go of it last, so deleting
// a stream while its read or its packet is under way is safe from any
// thread. A read's packet is sent only when its stream still runs under the
// same in-flight count when it comes back: a stream disabled or replaced
// meanwhile sends nothing more. At most MAX_PROCLIST_STREAMS streams run,
// and at most MAX_PROCLIST_STREAMS_PER_USER of them list one user, so
// whoever has one user's streams opened cannot take them all; a list is
// fitted to 1 MiB as ProcessList fits it and then carries "truncated": true.
class Live {
public:
    Live() = delete;

    // A stream's read under way plus its packets that the link holds or has
    // not written yet.
    using InFlight = std::shared_ptr<std::atomic<unsigned>>;
    static constexpr size_t MAX_PROCLIST_STREAMS = 16;
    static constexpr size_t MAX_PROCLIST_STREAMS_PER_USER = 4;

    struct ProcessStream {
        std::shared_ptr<const json> payload;
        uint32_t uid = 0;
        InFlight inFlight = std::make_shared<std::atomic<unsigned>>(0);
    };
    // What the reader needs of one stream for one tick, and what it hands
    // back: the stream's packet, or none when its list could not be made.
    struct ProcessJob {
        uint32_t task = 0;
        uint32_t uid = 0;
        std::shared_ptr<const json> payload;
        InFlight inFlight;
    };
    struct ProcessResult {
        uint32_t task = 0;
        InFlight inFlight;
        std::unique_ptr<QvcpPacket> packet;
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
    // other streams list the same user, leaving nothing behind. Starts the
    // reader with the first stream.
    static void proclistEnable(EventLoop& loop, QvcpRequest& request, json& payload);
    // Stops the stream of the request's task id, if there is one.
    static void proclistDisable(QvcpRequest& request, json& payload);

    // One "STATS.live" packet: payload (null: {}) with "stats" set to a
    // resource sample whose CPU counters went through cpuDelta. Throws what
    // sampling, the payload or sending throws.
    static void sendStats(const json& payload);
    // One tick of every process stream (loop thread): the streams with
    // nothing in flight are counted in flight and handed to the reader.
    static void sendProcessLists();
    // The reader's work for one tick (any thread; touches no state of Live):
    // the table is read once for the users of jobs, and each job gets its
    // packet ("proclist.live": payload with "proclist" set to its user's
    // list). Throws what reading the table throws.
    static std::vector<ProcessResult> readProcessLists(const std::vector<ProcessJob>& jobs);
    // Loop thread: the read of each result is over; a result whose stream
    // still runs under the same in-flight count is sent, the others are
    // dropped.
    static void deliverProcessLists(std::vector<ProcessResult>&& results);
    // One "proclist.live" packet, counted in inFlight until written. False
    // (nothing sent) while anything of inFlight is under way.
    static bool sendProcessList(const QvcpPacket& packet, const InFlight& inFlight);
    // Replaces stats[member] by its increase over previous and remembers the
    // new value; while previous is 0 the raw counter stays. A missing member
    // changes nothing.
    static void cpuDelta(json& stats, const char* member, uint64_t& previous);

    // Deletes every stream's timer and the reader and forgets the
    // subscribers; see above for the thread.
    static void shutdown();

    // Tests only: called on a reader thread before each read of the table,
    // with the user whose processes it lists; reads of different users call
    // it at the same time. Set it while no reader runs (before the first
    // stream or after shutdown()).
    static void setBeforeReadHook(std::function<void(uint32_t uid)> hook) {
        _beforeReadHook = std::move(hook);
    }

    static int64_t statsSubscribers;
    static WatcherPtr<EventWatcherTimer> statsTimer;
    // "cpu_user", "cpu_system", "cpu_nice", "cpu_idle", "cpu_wait",
    // "cpu_irq", "cpu_sirq", "cpu_steal", "cpu_guest".
    static uint64_t previousCpu[9];
    // The process streams by task id, and their one timer (running while
    // there is a stream).
    static std::map<uint32_t, ProcessStream> proclistStreams;
    static WatcherPtr<EventWatcherTimer> proclistTimer;
    // From the first stream until shutdown(), also while no stream runs.
    static std::unique_ptr<LiveProcessReader> proclistReader;

private:
    friend class LiveProcessReader;
    // The loop of the last addRoutes; null after shutdown().
    static EventLoop* _loop;
    static std::function<void(uint32_t uid)> _beforeReadHook;
};

// The threads that read the process table for the process streams. A user
// whose last read cost more than HEAVY_READ_SECONDS of CPU (many processes
// of its own) is read at nice 10 (that thread only), behind the worker's
// loop and job queue; other users' reads, which pass over a crowd that is
// not theirs with one status call per process, keep the worker's priority.
// Each user
// has a turn of its own: a read lists one user's processes for all of that
// user's due streams, and at most one read of a user runs at a time. Reads of
// different users run on different threads (up to MAX_THREADS, one for each
// user that can have a stream), so one user's large list holds back only
// that user's streams; users whose reads wait take their turns in the order
// they became due.
//
// Threads and ownership: made, fed (submit) and destroyed on the loop
// thread (destruction also on another thread once no thread runs the loop);
// Live::proclistReader owns it and its threads, which only submit starts.
// Each thread takes one user's jobs, reads and builds the packets without
// any lock held, puts the results in the mailbox and wakes the loop through
// _done, an async watcher that this object owns; the loop's callback takes
// the results out and delivers them. The destructor stops and joins every
// thread before it deletes _done, so no thread triggers a deleted watcher,
// and frees the jobs and results still waiting (their packets are never
// sent; their in-flight counts go with their last holder). A job or result
// holds only shared counts and copies, never a stream, so streams may go at
// any time.
class LiveProcessReader {
public:
    static constexpr size_t MAX_THREADS = Live::MAX_PROCLIST_STREAMS;

    explicit LiveProcessReader(EventLoop& loop);
    ~LiveProcessReader();
    LiveProcessReader(const LiveProcessReader&) = delete;
    LiveProcessReader& operator=(const LiveProcessReader&) = delete;

    // Queues jobs for their users' next reads, and starts another thread
    // while more users wait than threads do.
    void submit(std::vector<Live::ProcessJob>&& jobs);

private:
    void run();
    void deliver();

    std::mutex _mutex;
    std::condition_variable _wake;
    // Jobs by user; _ready holds the users with jobs and no read under way,
    // oldest first, _reading those whose read is under way.
    std::map<uint32_t, std::vector<Live::ProcessJob>> _jobs;
    std::deque<uint32_t> _ready;
    std::set<uint32_t> _reading;
    // Threads started and not reading.
    size_t _idle = 0;
    std::vector<Live::ProcessResult> _results;
    // CPU seconds of each user's last read: above HEAVY_READ_SECONDS the
    // user's next read runs at nice 10.
    static constexpr double HEAVY_READ_SECONDS = 0.02;
    std::map<uint32_t, double> _readCost;
    bool _stop = false;
    WatcherPtr<EventWatcherAsync> _done;
    std::vector<std::thread> _threads;
};
