#include "client/commands/Live.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/SerializableInterface.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/Util.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"
#include "client/reports/ProcessList.h"
#include "client/reports/ResourceSample.h"

#include <exception>
#include <set>
#include <string>
#include <utility>

int64_t Live::statsSubscribers = 0;
WatcherPtr<EventWatcherTimer> Live::statsTimer;
uint64_t Live::previousCpu[9] = {};
std::map<uint32_t, Live::ProcessStream> Live::proclistStreams;
WatcherPtr<EventWatcherTimer> Live::proclistTimer;
EventLoop* Live::_loop = nullptr;

namespace {

constexpr double LIVE_PERIOD = 0.5;
// One customer's processes every half second: a smaller bound than a
// listing's, since the loop thread builds it.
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
    if (!proclistTimer)
        proclistTimer.reset(loop.watchTimer(
            LIVE_PERIOD, [](int) { liveTick("proclist.live", [] { sendProcessLists(); }); }, true));
    // A new stream: its own in-flight count, so a packet of the one it
    // replaces holds it back no longer.
    proclistStreams[task] = ProcessStream{std::move(held), uid};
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
    // tick: a stream whose last packet waits is left out.
    std::set<uint32_t> uids;
    for (const auto& [task, stream] : proclistStreams)
        if (stream.inFlight->load() == 0) uids.insert(stream.uid);
    if (uids.empty()) return;
    const std::map<uint32_t, ProcessList::Listing> listings = ProcessList::getByUids(uids, LIVE_LIST_BYTES);
    for (const auto& entry : proclistStreams) {
        const ProcessStream& stream = entry.second;
        auto listing = listings.find(stream.uid);
        if (listing != listings.end())
            liveTick("proclist.live",
                     [&] { sendProcessList(stream.payload, listing->second, stream.inFlight); });
    }
}

bool Live::sendProcessList(const json& payload, const ProcessList::Listing& listing,
                           const InFlight& inFlight) {
    if (inFlight->load() > 0) return false;
    json data = payload;
    data["proclist"] = listing.list;
    if (listing.truncated) data["truncated"] = true;
    if (ProtocolClient* link = ServerLink::client())
        link->send(TrackedPacket(QvcpPacket("proclist.live", data, 1), inFlight), true);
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
    proclistStreams.clear();
    statsTimer.reset();
    statsSubscribers = 0;
    _loop = nullptr;
}
