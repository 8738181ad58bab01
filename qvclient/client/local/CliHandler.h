#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class EventWatcherTimer;
class ConnectionManager;
class ConnectionPost;
class QvcpConnection;
class QvcpPacket;
class QvcpRequest;
class QvcpRouter;

// The command table of the local command-line client and its pending answers.
//
// "cli.execute" runs a command from the table: a non-null result is the
// answer, sent at once as "cli.execute.status". A command registered as
// answered by the server sends its packet to the panel under a task id chosen
// here (unique while pending) and returns null; the request then waits under
// that id until answerAsync() delivers the server's answer or its "timeout"
// (clamped to the limits' longest wait) expires. A command answered by its
// time-out still counts against the bounds of its connection and its user
// until the panel's answer comes, the link drops (linkDropped()) or the
// longest wait has passed since it was forwarded, so that a short "timeout"
// does not let a client forward without bound; the time-out itself counts as
// a refusal of the connection (the time-out callback). The whole payload, that
// "timeout" included, is checked before the handler sends anything (see
// beforeForward()), so nothing invalid reaches the panel. A task id of the client that is still waiting on
// the same connection is answered with an error at once, and so is a command past the bound of waiting
// commands of its connection or of its user (root has the connection's bound only).
//
// A pending entry names its client's connection by the connection's id
// (never reused) and the post office of the connection's manager, never by a
// pointer: the connection belongs to the loop that serves it (the main loop,
// the public socket's or the private socket's), which deletes it there. An
// answer or a time-out is posted to that loop, and sent there only if the
// connection with that id is still open; an answer for a connection that
// has gone is dropped by its loop, and none can reach a later connection,
// whatever its address. A client's task id waits at most once per
// connection: the check and the record are one step, so commands of one
// connection run on several job threads at once cannot both wait under it
// (the later ones are refused). The disconnect callback (and the
// connection's destructor) call connectionClosed(), after which nothing is
// posted for the connection any more; its entries still count for their
// user until the panel's answer or their time-out ends them.
//
// Threads: addCommand(), setLimits() and setFailureCb() only before the loop
// runs. operator() runs on a job-queue thread (or the loop thread) while its
// request is active; answerAsync(), linkDropped(), dropAll() and the
// time-outs run on the loop of QvcpTask::getEvLoop() (the worker's main
// loop). connectionClosed() may be called from any thread (a connection can
// end on a job-queue thread). The pending table and its indexes have their
// own lock, never held while a packet is sent.
//
// Ownership: an entry is made by the thread that runs the command, before
// the command goes to the panel; its timer is made, and the entry with its
// timer destroyed, on the main loop thread only (a job thread hands both
// there through the loop manager, in order). Call dropAll() before that
// loop is destroyed (the entries' timers belong to it).
class CliCmdRouter {
public:
    // (command name, all words with the name first, the local request)
    typedef std::function<json(const std::string&, const std::vector<std::string>&, const QvcpRequest&)>
        Handler;
    // A command that failed at once: the request and, for an error the
    // client cannot be told, the text for the log (empty otherwise). Loop
    // thread.
    typedef std::function<void(QvcpRequest&, const std::string&)> FailureCb;
    // A forwarded command timed out: the post office of its connection's
    // loop (null once the connection has closed) and the connection's id,
    // its user and the line for the log. Main loop thread.
    typedef std::function<void(ConnectionPost*, uint64_t, uint32_t, const std::string&)> TimeoutCb;

    enum class Answer { AT_ONCE, BY_SERVER };

    struct Limits {
        // Commands waiting for the panel, per connection and per user.
        size_t perConnection = 16;
        size_t perUser = 64;
        // Longest "timeout" a client gets, in seconds.
        double longestWait = 600;
    };

    CliCmdRouter() = default;
    CliCmdRouter(const CliCmdRouter&) = delete;
    CliCmdRouter& operator=(const CliCmdRouter&) = delete;

    // Replaces handler and help line of name; the detailed help only when
    // given. A command answered BY_SERVER needs a numeric "timeout".
    void addCommand(const std::string& name, Handler handler, const std::string& help,
                    const std::string& detailedHelp = "", Answer answer = Answer::AT_ONCE);

    void setLimits(const Limits& limits) { _limits = limits; }
    // Without one, errors are logged at ERR as "CLI error: %s".
    void setFailureCb(FailureCb cb) { _failed = std::move(cb); }
    // Without one, time-outs are logged at WARNING as "CLI Task %u timed out".
    void setTimeoutCb(TimeoutCb cb) { _timedOutCb = std::move(cb); }
    // A manager of the loop the time-outs run on, through which other
    // threads hand the making and ending of entries there; without one the
    // connection's own manager is used, which must then be of that loop (a
    // connection served on another loop needs it). Set before the first
    // command and cleared once no thread runs commands any more.
    void setLoopManager(ConnectionManager* manager) { _loopManager = manager; }

    // The "cli.execute" handler. Never throws; every failure becomes a
    // "success": false answer, and each one the client caused (all but a
    // server link that cannot take the command) a call of the failure
    // callback. Any thread (see above).
    void operator()(QvcpRequest& request, json& payload);

    // "malformed payload received: <what>".
    static std::string malformed(const std::string& what);
    // Answers a "cli.execute" whose data cannot be read at all. Any thread.
    static void answerMalformed(QvcpRequest& request, const std::string& what);

    // Sends answer to the client waiting for the forwarded taskId and ends
    // its entry; drops an answer nobody waits for (logged at DEBUG only).
    void answerAsync(uint32_t taskId, const json& answer);

    // A handler calls this right before it sends its command to the panel:
    // for a command answered by the server it checks the payload's
    // "timeout" and the bounds of waiting commands, and throws as the
    // handler's own errors do, so that nothing invalid or past a bound
    // reaches the panel. Outside a handler run by operator() it does
    // nothing. Loop thread.
    static void beforeForward();

    // No answer goes to connection any more. Any thread.
    void connectionClosed(QvcpConnection& connection);
    // The server link dropped. sentOnIt: packets went out on it (it was
    // authenticated), so the panel answers none of the waiting commands:
    // each client is answered at once ("Connection to Quelvane Server
    // lost") and every entry ends. Otherwise the waiting commands are still
    // held for the next link and keep waiting; only those already answered
    // by their time-out end. Loop thread.
    void linkDropped(bool sentOnIt = true);
    // Ends every entry without an answer. Loop thread, or once it no longer
    // runs.
    void dropAll();

    // Forwarded commands that count against the bounds: those waiting and
    // those answered by their time-out that the panel has not answered yet.
    size_t pendingCount() const;
    // Whether a command of connection waits for the panel's answer, and the
    // latest time (steady clock, seconds) any of them may still get one. Any
    // thread.
    // The connection is named by its id (Connection::id()).
    bool hasPending(uint64_t connection) const;
    double pendingUntil(uint64_t connection) const;

private:
    struct Pending {
        // The client's connection and its loop's post office; null once the
        // connection has closed.
        std::shared_ptr<ConnectionPost> owner;
        uint64_t connection = 0;
        uint32_t uid = 0;
        // The task id the client gave.
        uint32_t clientTask = 0;
        // The clamped wait; answered by the time-out, the entry is kept
        // until the longest wait has passed.
        double wait = 0;
        bool expired = false;
        WatcherPtr<EventWatcherTimer> timer;
    };
    // What one connection has waiting: its client's task ids to the ids
    // they went to the panel with, the latest deadline among them, and the
    // ids of its commands answered by their time-out that still count.
    struct Waiting {
        std::map<uint32_t, uint32_t> tasks;
        std::set<uint32_t> expired;
        double until = 0;
    };

    // The command being run, for beforeForward().
    struct Forward {
        CliCmdRouter* router;
        const json* payload;
        QvcpRequest* request;
        uint32_t clientTask;
        bool byServer;
        bool checked = false;
        double wait = 0;
        void check();
    };
    static thread_local Forward* _forward;

    json execute(QvcpRequest& request, const json& payload);
    json help(const json& input) const;
    // The clamped wait of a payload for a command answered by the server.
    double waitOf(const json& payload) const;
    // Throws Qvcp::exception when clientTask already waits on connection, or
    // when a command that waits would pass the bound of connection or uid.
    void checkRoom(uint64_t connection, uint32_t uid, uint32_t clientTask, bool waits) const;
    // The same, lock held.
    void checkRoomLocked(uint64_t connection, uint32_t uid, uint32_t clientTask, bool waits) const;
    // Posts answer to the client of entry, if its connection is still open
    // on its loop by then. Lock not held.
    static void sendTo(const std::shared_ptr<ConnectionPost>& owner, uint64_t connection, const json& answer);
    void addPending(QvcpRequest& request, double wait, uint32_t clientTask);
    // Runs fn now on the loop thread, else spools it there through
    // connection's manager.
    void onLoopThread(QvcpConnection* connection, std::function<void()> fn);
    // Loop thread: the time-out of taskId's entry, unless it is gone.
    void armTimer(uint32_t taskId, double wait);
    // Ends taskId's entry without an answer, on the loop thread.
    void dropPending(QvcpConnection* connection, uint32_t taskId);
    // A non-zero id no pending entry has.
    uint32_t freshId() const;
    void timedOut(uint32_t taskId);
    // Lock held: takes taskId's entry out of the table and its indexes.
    bool extractLocked(uint32_t taskId, Pending& out);
    void failed(QvcpRequest& request, const std::string& logLine);

    std::map<std::string, Handler> _handlers;
    std::map<std::string, std::string> _help;
    std::map<std::string, std::string> _detailedHelp;
    std::map<std::string, Answer> _answers;
    Limits _limits;
    FailureCb _failed;
    TimeoutCb _timedOutCb;
    std::atomic<ConnectionManager*> _loopManager{nullptr};

    mutable std::mutex _pendingMutex;
    std::unordered_map<uint32_t, Pending> _pending;
    // By connection id.
    std::unordered_map<uint64_t, Waiting> _byConnection;
    std::unordered_map<uint32_t, size_t> _byUser;
};

// The command-line client's commands and the server answers that end them.
// Every member runs on the worker's loop thread.
class CliHandler {
public:
    // Registers "cli.helo" and "cli.execute" on the local service router, the
    // two answer commands on the server router, and fills router().
    static void addRoutes(QvcpRouter& service, QvcpRouter& server);

    // The worker's one command table.
    static CliCmdRouter& router();
    // For the local connections' disconnect callback.
    static void connectionClosed(QvcpConnection& connection);

    static void helo(QvcpRequest& request, json& payload);
    static json domains(const std::string& cmd, const std::vector<std::string>& args,
                        const QvcpRequest& request);
    static json domainsUsage(const std::string& message);
    static json onboarding(const std::string& cmd, const std::vector<std::string>& args,
                           const QvcpRequest& request);
    static json executeOnServer(const std::string& cmd, const std::vector<std::string>& args,
                                const QvcpRequest& request);
    static json notify(const std::string& cmd, const std::vector<std::string>& args,
                       const QvcpRequest& request);
    static json tableTest(const std::string& cmd, const std::vector<std::string>& args,
                          const QvcpRequest& request);
    static json listTest(const std::string& cmd, const std::vector<std::string>& args,
                         const QvcpRequest& request);
    static json test(const std::string& cmd, const std::vector<std::string>& args,
                     const QvcpRequest& request);

    // Server answers; a malformed one throws, and the command ends by its
    // time-out.
    static void domainsAnswer(QvcpRequest& request, json& payload);
    static void onboardingAnswer(QvcpRequest& request, json& payload);

    // Fills router with the commands and their help texts.
    static void addCommands(CliCmdRouter& router);
};
