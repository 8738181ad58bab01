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
#include <string>
#include <utility>

int64_t Live::statsSubscribers = 0;
WatcherPtr<EventWatcherTimer> Live::statsTimer;
uint64_t Live::previousCpu[9] = {};
std::map<uint32_t, WatcherPtr<EventWatcherTimer>> Live::proclistTimers;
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
    if (proclistTimers.size() >= MAX_PROCLIST_STREAMS && !proclistTimers.count(task))
        throw Qvcp::exception(Qvcp::Status(429), "Too many live process lists (at most " +
                                                     std::to_string(MAX_PROCLIST_STREAMS) + ")");
    proclistTimers[task].reset(loop.watchTimer(
        LIVE_PERIOD,
        [held = std::move(held), uid, inFlight = std::make_shared<std::atomic<unsigned>>(0)](int) {
            liveTick("proclist.live", [&] { sendProcessList(held, uid, inFlight); });
        },
        true));
}

void Live::proclistDisable(QvcpRequest& request, json&) {
    QV_ASSERT_LOOP_THREAD(_loop);
    auto found = proclistTimers.find(request.getTaskId());
    if (found == proclistTimers.end()) return;
    proclistTimers.erase(found);
}

void Live::sendStats(const json& payload) {
    json data = payload.is_null() ? json::object() : payload;
    json stats = sampleResources();
    for (unsigned i = 0; i < 9; ++i) cpuDelta(stats, liveCpuMembers[i], previousCpu[i]);
    data["stats"] = std::move(stats);
    ServerLink::send(QvcpPacket("STATS.live", data, 1));
}

bool Live::sendProcessList(const json& payload, uint32_t uid, const InFlight& inFlight) {
    // A link slower than the stream would otherwise gather one list per tick.
    if (inFlight->load() > 0) return false;
    json data = payload;
    bool truncated = false;
    data["proclist"] = ProcessList::getByUid(uid, &truncated, LIVE_LIST_BYTES);
    if (truncated) data["truncated"] = true;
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
    proclistTimers.clear();
    statsTimer.reset();
    statsSubscribers = 0;
    _loop = nullptr;
}
