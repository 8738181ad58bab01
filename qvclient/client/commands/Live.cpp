#include "client/commands/Live.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/SerializableInterface.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/Util.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"
#include "client/reports/ProcessList.h"
#include "client/reports/ResourceSample.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <string>
#include <utility>

int64_t Live::statsSubscribers = 0;
WatcherPtr<EventWatcherTimer> Live::statsTimer;
uint64_t Live::previousCpu[9] = {};
std::map<uint32_t, Live::ProcessStream> Live::proclistStreams;
WatcherPtr<EventWatcherTimer> Live::proclistTimer;
std::unique_ptr<LiveProcessReader> Live::proclistReader;
EventLoop* Live::_loop = nullptr;
std::function<void(uint32_t uid)> Live::_beforeReadHook;

namespace {

// The calling thread's CPU time so far.
double liveThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr double LIVE_PERIOD = 0.5;
// One customer's processes every half second: a smaller bound than a
// listing's, since a list is built per stream twice a second.
constexpr size_t LIVE_LIST_BYTES = 1024 * 1024;

const char* const liveCpuMembers[9] = {"cpu_user", "cpu_system", "cpu_nice",  "cpu_idle", "cpu_wait",
                                       "cpu_irq",  "cpu_sirq",   "cpu_steal", "cpu_guest"};

// An exception leaving a loop callback would end the worker; one failed
// tick must not end the stream either.
template <typename F>
void liveTick(const char* stream, F&& tick) noexcept {
    try {
        tick();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "%s tick failed: %s", stream, e.what());
    } catch (...) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "%s tick failed", stream);
    }
}

// A packet that counts itself in a stream's in-flight count while a copy of
// it waits in one of the link's queues (held or on the socket).
class TrackedPacket : public SerializableInterface {
public:
    TrackedPacket(const QvcpPacket& packet, const Live::InFlight& inFlight)
        : _packet(packet), _inFlight(inFlight) {}
    void serialize(ChunkQueue& queue) const override {
        _packet.serialize(queue);
        _inFlight->fetch_add(1);
        queue.addNotice([inFlight = _inFlight] { inFlight->fetch_sub(1); });
    }

private:
    const QvcpPacket& _packet;
    const Live::InFlight& _inFlight;
};

}  // namespace

void Live::addRoutes(QvcpRouter& server, EventLoop& loop) {
    _loop = &loop;
    server.addCmd("STATS.live.enable", false,
                  QvcpConnection::JsonHandler(
                      [&loop](QvcpRequest& request, json& payload) { statsEnable(loop, request, payload); }));
    server.addCmd("STATS.live.disable", false, QvcpConnection::JsonHandler(&Live::statsDisable));
    server.addCmd("proclist.live.enable", false,
                  QvcpConnection::JsonHandler([&loop](QvcpRequest& request, json& payload) {
                      proclistEnable(loop, request, payload);
                  }));
    server.addCmd("proclist.live.disable", false, QvcpConnection::JsonHandler(&Live::proclistDisable));
}

void Live::statsEnable(EventLoop& loop, QvcpRequest&, json& payload) {
    QV_ASSERT_LOOP_THREAD(loop);
    if (!payload.is_object() && !payload.is_null())
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST,
                              "STATS.live.enable: payload is neither an object nor null");
    if (statsSubscribers++ > 0) return;
    statsTimer.reset(loop.watchTimer(
        LIVE_PERIOD, [held = payload](int) { liveTick("STATS.live", [&] { sendStats(held); }); }, true));
}

void Live::statsDisable(QvcpRequest&, json&) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (statsSubscribers == 0) return;
    if (--statsSubscribers == 0) statsTimer.reset();
}

void Live::proclistEnable(EventLoop& loop, QvcpRequest& request, json& payload) {
    QV_ASSERT_LOOP_THREAD(loop);
    json held = payload;
    const uint32_t uid = Util::getpwnam(indexedString(held, "username")).first;
    const uint32_t task = request.getTaskId();
    // The stream this one replaces counts for neither bound.
    size_t others = 0, ofUser = 0;
    for (const auto& [otherTask, stream] : proclistStreams) {
        if (otherTask == task) continue;
        ++others;
        ofUser += stream.uid == uid;
    }
    if (others >= MAX_PROCLIST_STREAMS)
        throw Qvcp::exception(Qvcp::Status(429), "Too many live process lists (at most " +
                                                     std::to_string(MAX_PROCLIST_STREAMS) + ")");
    if (ofUser >= MAX_PROCLIST_STREAMS_PER_USER)
        throw Qvcp::exception(Qvcp::Status(429), "Too many live process lists of one user (at most " +
                                                     std::to_string(MAX_PROCLIST_STREAMS_PER_USER) + ")");
    if (!proclistReader) proclistReader = std::make_unique<LiveProcessReader>(loop);
    if (!proclistTimer)
        proclistTimer.reset(loop.watchTimer(
            LIVE_PERIOD, [](int) { liveTick("proclist.live", [] { sendProcessLists(); }); }, true));
    // A new stream: its own in-flight count, so a packet of the one it
    // replaces holds it back no longer.
    proclistStreams[task] = ProcessStream{std::make_shared<const json>(std::move(held)), uid};
}

void Live::proclistDisable(QvcpRequest& request, json&) {
    QV_ASSERT_LOOP_THREAD(_loop);
    auto found = proclistStreams.find(request.getTaskId());
    if (found == proclistStreams.end()) return;
    proclistStreams.erase(found);
    if (proclistStreams.empty()) proclistTimer.reset();
}

void Live::sendStats(const json& payload) {
    json data = payload.is_null() ? json::object() : payload;
    json stats = sampleResources();
    for (unsigned i = 0; i < 9; ++i) cpuDelta(stats, liveCpuMembers[i], previousCpu[i]);
    data["stats"] = std::move(stats);
    ServerLink::send(QvcpPacket("STATS.live", data, 1));
}

void Live::sendProcessLists() {
    // A link slower than the streams would otherwise gather one list per
    // tick, and a slow read one read per tick: a stream with anything in
    // flight is left out.
    std::vector<ProcessJob> jobs;
    for (const auto& [task, stream] : proclistStreams) {
        if (stream.inFlight->load() != 0) continue;
        stream.inFlight->fetch_add(1);
        jobs.push_back(ProcessJob{task, stream.uid, stream.payload, stream.inFlight});
    }
    if (!jobs.empty() && proclistReader) proclistReader->submit(std::move(jobs));
}

std::vector<Live::ProcessResult> Live::readProcessLists(const std::vector<ProcessJob>& jobs) {
    std::set<uint32_t> uids;
    for (const ProcessJob& job : jobs) uids.insert(job.uid);
    const std::map<uint32_t, ProcessList::Listing> listings = ProcessList::getByUids(uids, LIVE_LIST_BYTES);
    std::vector<ProcessResult> results;
    results.reserve(jobs.size());
    for (const ProcessJob& job : jobs) {
        ProcessResult result{job.task, job.inFlight, nullptr};
        auto listing = listings.find(job.uid);
        if (listing != listings.end())
            liveTick("proclist.live", [&] {
                json data = *job.payload;
                data["proclist"] = listing->second.list;
                if (listing->second.truncated) data["truncated"] = true;
                result.packet = std::make_unique<QvcpPacket>("proclist.live", data, 1);
            });
        results.push_back(std::move(result));
    }
    return results;
}

void Live::deliverProcessLists(std::vector<ProcessResult>&& results) {
    QV_ASSERT_LOOP_THREAD(_loop);
    for (ProcessResult& result : results) {
        // The read is over: only packets on their way count from here.
        result.inFlight->fetch_sub(1);
        auto stream = proclistStreams.find(result.task);
        if (!result.packet || stream == proclistStreams.end() || stream->second.inFlight != result.inFlight)
            continue;
        liveTick("proclist.live", [&] { sendProcessList(*result.packet, result.inFlight); });
    }
}

bool Live::sendProcessList(const QvcpPacket& packet, const InFlight& inFlight) {
    if (inFlight->load() > 0) return false;
    if (ProtocolClient* link = ServerLink::client()) link->send(TrackedPacket(packet, inFlight), true);
    return true;
}

void Live::cpuDelta(json& stats, const char* member, uint64_t& previous) {
    auto found = stats.find(member);
    if (found == stats.end()) return;
    const uint64_t value = jsonIntegerBits<uint64_t>(*found, member);
    if (value != 0 && previous == 0) {
        previous = value;
        return;
    }
    *found = value - previous;
    previous = value;
}

void Live::shutdown() {
    proclistTimer.reset();
    // Joins the reader thread before its results and their counts go.
    proclistReader.reset();
    proclistStreams.clear();
    statsTimer.reset();
    statsSubscribers = 0;
    _loop = nullptr;
}

LiveProcessReader::LiveProcessReader(EventLoop& loop) : _done(loop.watchAsync([this] { deliver(); })) {
    _idle = 1;
    _threads.emplace_back([this] { run(); });
}

LiveProcessReader::~LiveProcessReader() {
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread& thread : _threads) thread.join();
    _done.reset();
}

void LiveProcessReader::submit(std::vector<Live::ProcessJob>&& jobs) {
    {
        std::lock_guard<std::mutex> hold(_mutex);
        for (Live::ProcessJob& job : jobs) {
            std::vector<Live::ProcessJob>& queued = _jobs[job.uid];
            if (queued.empty() && !_reading.count(job.uid)) _ready.push_back(job.uid);
            queued.push_back(std::move(job));
        }
        // A thread for every user that waits, so no user's read waits behind
        // another's. The first thread stays, so a failed start only slows the
        // streams down.
        while (_ready.size() > _idle && _threads.size() < MAX_THREADS) {
            try {
                _threads.emplace_back([this] { run(); });
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "proclist.live: no reader thread: %s",
                             e.what());
                break;
            }
            ++_idle;
        }
    }
    _wake.notify_all();
}

void LiveProcessReader::run() {
    // A user whose last read was heavy (many processes of its own) reads at
    // nice 10, yielding to the worker's other threads: when the CPU is
    // short, that user's streams thin out (a stream skips its ticks while
    // its read lasts) rather than every command waiting. A light read runs
    // at the worker's own priority, so a host under load and one user's
    // crowd do not thin every other user's streams with it.
    int nice = 0;
    std::unique_lock<std::mutex> hold(_mutex);
    for (;;) {
        _wake.wait(hold, [this] { return _stop || !_ready.empty(); });
        if (_stop) return;
        const uint32_t uid = _ready.front();
        _ready.pop_front();
        auto queued = _jobs.find(uid);
        std::vector<Live::ProcessJob> jobs = std::move(queued->second);
        _jobs.erase(queued);
        _reading.insert(uid);
        --_idle;
        const auto lastCost = _readCost.find(uid);
        const int wanted = lastCost != _readCost.end() && lastCost->second > HEAVY_READ_SECONDS ? 10 : 0;
        hold.unlock();

        if (wanted != nice && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), wanted) == 0)
            nice = wanted;
        const double started = liveThreadSeconds();
        if (Live::_beforeReadHook) Live::_beforeReadHook(uid);
        std::vector<Live::ProcessResult> results;
        liveTick("proclist.live", [&] { results = Live::readProcessLists(jobs); });
        // A failed read still ends the jobs' reads, so the streams tick on.
        if (results.empty())
            for (Live::ProcessJob& job : jobs)
                results.push_back(Live::ProcessResult{job.task, job.inFlight, nullptr});

        const double cost = liveThreadSeconds() - started;
        hold.lock();
        _readCost[uid] = cost;
        for (Live::ProcessResult& result : results) _results.push_back(std::move(result));
        _reading.erase(uid);
        ++_idle;
        // Jobs of this user that came during the read wait for their turn
        // behind the users already waiting.
        if (_jobs.count(uid)) {
            _ready.push_back(uid);
            _wake.notify_one();
        }
        hold.unlock();
        if (EventWatcherAsync* done = _done.get()) done->trigger();
        hold.lock();
    }
}

void LiveProcessReader::deliver() {
    std::vector<Live::ProcessResult> results;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        results.swap(_results);
    }
    Live::deliverProcessLists(std::move(results));
}
