#include "ClientChild.h"

#include "JobCommands.h"
#include "JobRecords.h"
#include "RequestHelpers.h"
#include "ScopeGuard.h"
#include "Socket/Qvcp/QvcpAgentLink.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/Util.h"
#include "Util/WatcherPtr.h"
#include "Util/cURLpp.h"
#include "Worker.h"
#include "channels/TarTransportFtp.h"
#include "guards/RestoreStaging.h"
#include "jobs/Job.h"
#include "jobs/JobManagement.h"

#include <algorithm>
#include <csignal>
#include <utility>
#include <vector>

namespace {

enum WorkerRequest : int { WORKER_RUNNING = 0, WORKER_GRACEFUL = 1, WORKER_IMMEDIATE = 2 };

// "backup.status": every running job's record with its "id".
json runningJobs() {
    json jobs = json::array();
    for (auto& job : JobManagement::getJobs()) {
        json record = job->getResult();
        record["id"] = job->getId();
        jobs.push_back(std::move(record));
    }
    return jobs;
}

// A command that threw is answered as a failed, no longer running job.
void replyFailure(QvcpRequest&, const std::exception& e, json& details, bool& reply) {
    reply = true;
    details["running"] = false;
    details["success"] = false;
    details["detail"] = e.what();
}

// Looks again for a dead worker's scratch directories that its tools still
// held at the start: they end with their worker, but not at once.
constexpr double LEFTOVER_RETRY = 1.0;
constexpr int LEFTOVER_TRIES = 20;

// Readies the process for the tools the jobs start; returns how many
// scratch directories were still locked.
unsigned prepareTools(uid_t& toolUid) {
    // The tools the jobs start inherit these blocked.
    Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});
    // The tools end with this process (they start with a parent-death
    // signal), and what a dead predecessor left (key files, scratch
    // directories with option files) goes now.
    toolUid = uid_t(-1);
    try {
        toolUid = Util::getpwnam("quelvane").first;
    } catch (const std::exception&) {
        // No tool account: only root's scratch directories are ours.
    }
    return removeWorkerLeftovers("/run/qvbackup/", "/tmp", toolUid);
}

// Sends the final statuses the agent refused (its link to the panel held no
// more) again: at once after each "auth_ok", else after a wait that doubles
// from 1 s to 30 s while the agent goes on refusing them, so that an outage
// of the panel costs one small packet per status and wait. Loop thread; a
// local of ClientChild::run(), destroyed before the loop.
class StatusResend {
public:
    explicit StatusResend(EventLoop& loop) : _loop(loop) {}

    void refused() {
        if (_timer && _scheduled) return;
        if (!_timer)
            _timer = WatcherPtr<EventWatcherTimer>(_loop.watchTimer(
                _delay,
                [this](int) {
                    _scheduled = false;
                    _delay = std::min(_delay * 2, MAX_DELAY);
                    resend();
                },
                false, false));
        _timer->set(_delay);
        _scheduled = true;
    }
    void relayed() { _delay = MIN_DELAY; }
    // The refused statuses onto the authenticated link; none without it
    // (the next "auth_ok" sends them).
    void resend() {
        if (!agentClient || !agentClient->getAuthenticated()) return;
        const size_t sent = jobRecords.resendRefused([](const QvcpPacket& packet) {
            return agentClient->sendIfAuthenticated(packet) != Socket::SEND_CLOSED;
        });
        if (sent > 0)
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Sent %zu final statuses to the agent again",
                         sent);
    }

private:
    static constexpr double MIN_DELAY = 1, MAX_DELAY = 30;
    EventLoop& _loop;
    WatcherPtr<EventWatcherTimer> _timer;
    bool _scheduled = false;
    double _delay = MIN_DELAY;
};

// The agent's receipt for a status: its command and task id.
std::string receiptCmd(const json& data) {
    if (!data.is_object() || !data.contains("cmd") || !data["cmd"].is_string()) return {};
    return data["cmd"].get<std::string>();
}

void registerCommands(QvcpRouter& router, StatusResend& resend) {
    router.addCmd("auth_ok", false, QvcpConnection::JsonHandler([&resend](QvcpRequest&, json&) {
                      QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Got Auth OK!");
                      // The link sent its held final statuses before this.
                      jobRecords.statusesSent();
                      jobRecords.agentLinkAuthenticated();
                      if (agentClient) agentClient->send(QvcpPacket("backup.status", runningJobs(), 1), true);
                      resend.resend();
                  }));
    router.addCmd("backup.relayed", false, QvcpConnection::JsonHandler([&resend](QvcpRequest& r, json& data) {
                      jobRecords.statusRelayed(r.getTaskId(), receiptCmd(data));
                      resend.relayed();
                  }));
    router.addCmd("backup.refused", false, QvcpConnection::JsonHandler([&resend](QvcpRequest& r, json& data) {
                      const std::string cmd = receiptCmd(data);
                      if (!jobRecords.statusRefused(r.getTaskId(), cmd)) return;
                      QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                                   "[%u] The agent could not take the status %s for the panel; it is sent "
                                   "again later",
                                   r.getTaskId(), cmd.c_str());
                      resend.refused();
                  }));
    router.addCmd("backup.init", false, QvcpConnection::JsonHandler(JobCommands::startInitJob));
    router.addCmd("backup.backup", false, QvcpConnection::JsonHandler(JobCommands::startBackupJob));
    router.addCmd("backup.delete", false, QvcpConnection::JsonHandler(JobCommands::startDeleteJob));
    router.addCmd("backup.restore", false, QvcpConnection::JsonHandler(JobCommands::startRestoreJob));
}

// Makes agentClient the link to the agent at address and starts connecting.
void connectAgent(EventLoop& loop, QvcpRouter& router, const std::string& address) {
    // The largest agent packet: a backup request carries its whole target.
    auto link = std::make_unique<QvcpAgentLink>(loop, router, "backup", 16 * 1024 * 1024);
    link->setConnectCb([](ProtocolClient& client) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Qvcp Client Connected!");
        static_cast<QvcpAgentLink&>(client).sendAuth();
    });
    link->setDisconnectCb([](ProtocolClient&) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Qvcp Client Disconnected!");
        // What went out unconfirmed may not have reached the agent.
        jobRecords.agentLinkLost();
        return true;
    });
    agentClient = std::move(link);
    agentClient->connect(address);
}

constexpr const char* jobRecordsDir = "/run/qvbackup/jobs/";
const char* const deadWorkerText = "The backup worker running the job ended unexpectedly";
const char* const stoppedText = "The backup daemon was stopped while the job ran";
// How long a stop waits for the last statuses to go out; the supervisor's
// SIGKILL follows the SIGTERM after ten seconds.
constexpr double stopFlushLimit = 5;

// True once the status went out on the authenticated link.
bool sendFinalStatus(uint64_t id, const std::string& kind, const char* text) {
    QvcpPacket packet("backup." + kind + ".status",
                      json{{"running", false}, {"success", false}, {"detail", text}}, 1);
    packet.setTaskId(uint32_t(id));
    return Jobs::Job::sendFinalStatus(packet) == Jobs::Job::Delivery::SENT;
}

// What a worker that died left in the job records: each of its jobs gets its
// final status (held until the agent has answered "auth_ok", and recorded
// until then), and their partial outputs go.
void endJobsOfADeadWorker() {
    try {
        jobRecords.open(jobRecordsDir);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
        return;
    }
    jobRecords.recover(
        [](uint64_t id, const std::string& kind) {
            if (kind != "init" && kind != "backup" && kind != "delete" && kind != "restore") return true;
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] Ending the %s job of a worker that died", (unsigned long)id, kind.c_str());
            return sendFinalStatus(id, kind, deadWorkerText);
        },
        [](uint64_t id, const json& upload) {
            Channels::TarTransports::Ftp::removeRecordedUpload((unsigned long)id, upload);
        },
        RestoreStaging::removeLeftover,
        [](uint64_t id, const std::string& kind, const json& status) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                         "[%lu] Sending the kept final status of the %s job of a worker that died",
                         (unsigned long)id, kind.c_str());
            QvcpPacket packet("backup." + kind + ".status", status, 1);
            packet.setTaskId(uint32_t(id));
            return Jobs::Job::sendFinalStatus(packet) == Jobs::Job::Delivery::SENT;
        });
}

// An immediate stop: every running job ends as failed, its partial outputs
// removed, and the statuses go out while the link is up. Without a link the
// jobs stay in the records, for the next worker to report.
void endJobsNow(EventLoop& loop) {
    if (!agentClient->hasConnection() || !agentClient->getAuthenticated()) return;
    std::vector<std::pair<uint64_t, std::string>> ended;
    std::vector<Jobs::Job*> jobs;
    for (auto& job : JobManagement::getJobs()) jobs.push_back(job.get());
    for (Jobs::Job* job : jobs) {
        if (!job->isRunning()) continue;
        ended.emplace_back(job->getId(), job->getName());
        try {
            job->abort(stoppedText);
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Failed to end the job: %s",
                         (unsigned long)job->getId(), e.what());
        }
    }
    bool expired = false;
    WatcherPtr<EventWatcherTimer> limit(loop.watchTimer(stopFlushLimit, [&](int) {
        expired = true;
        loop.Break();
    }));
    while (!expired && agentClient->hasConnection() && agentClient->pendingBytes() > 0) loop.run();
    if (agentClient->hasConnection() && agentClient->pendingBytes() == 0) return;
    // Not surely delivered: the next worker reports them again.
    for (const auto& [id, kind] : ended) jobRecords.add(id, kind);
}

// Runs the loop until a stop is asked for: SIGTERM at once, SIGINT once no
// job is left and the last statuses are out.
void serve(EventLoop& loop, const int& request) {
    int seen = WORKER_RUNNING;
    for (;;) {
        loop.run();
        if (request != seen && request == WORKER_IMMEDIATE) break;
        seen = request;
        if (request == WORKER_GRACEFUL && !JobManagement::hasActiveJobs()) {
            // The last final statuses are still on their way out; a peer that
            // does not read is closed by the socket's write time-out.
            while (request == WORKER_GRACEFUL && agentClient->pendingBytes() > 0) loop.run();
            break;
        }
    }
}

}  // namespace

ClientChild::ClientChild(std::string address) : ManagedChild("qvbackup"), _address(std::move(address)) {}

void ClientChild::run() {
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Starting qvbackup child");
    workerLoop = std::make_unique<EventLoop>();
    EventLoop& loop = *workerLoop;
    startServices(loop);

    int request = WORKER_RUNNING;
    WatcherPtr<EventWatcherSignal> onInt(loop.watchSignal(SIGINT, [&](int) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got INT signal, shutting down gracefully");
        if (request > WORKER_RUNNING) return;
        request = WORKER_GRACEFUL;
        loop.Break();
    }));
    WatcherPtr<EventWatcherSignal> onTerm(loop.watchSignal(SIGTERM, [&](int) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got TERM signal, shutting down immediately");
        request = WORKER_IMMEDIATE;
        loop.Break();
    }));
    uid_t toolUid;
    int leftoverTries = LEFTOVER_TRIES;
    WatcherPtr<EventWatcherTimer> leftovers;
    if (prepareTools(toolUid) > 0)
        leftovers = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
            LEFTOVER_RETRY,
            [&leftovers, &leftoverTries, toolUid](int) {
                if (removeWorkerLeftovers("/run/qvbackup/", "/tmp", toolUid) == 0 || --leftoverTries == 0)
                    leftovers->stop();
            },
            true));

    StatusResend resend(loop);
    QvcpRouter router(nullptr, replyFailure);
    registerCommands(router, resend);
    connectAgent(loop, router, _address);

    endJobsOfADeadWorker();

    JobManagement::init();
    ScopeGuard jobsShutdown([] { JobManagement::shutdown(); });
    setStartupDone();
    serve(loop, request);
    if (request == WORKER_IMMEDIATE) endJobsNow(loop);
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Shutting down...");
}

void ClientChild::startServices(EventLoop& loop) {
    cURLpp::init(&loop, 3);
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    watchFdUpdate(loop);
}
