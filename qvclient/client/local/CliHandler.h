#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class EventWatcherTimer;
class QvcpConnection;
class QvcpPacket;
class QvcpRequest;
class QvcpRouter;

// The command table of the local command-line client and its pending answers.
//
// "cli.execute" runs a command from the table: a non-null result is the
// answer, sent at once as "cli.execute.status"; a null result means the
// command went to the panel server under a task id chosen here (unique while
// pending), and the request waits under it until answerAsync() delivers the
// server's answer or its "timeout" expires. A task id of the client that is
// still waiting on the same connection is answered with an error at once.
//
// A pending entry holds the client's connection, not its request: the
// connection drops a finished request on its next read, while the connection
// itself lives until its disconnect callback has run. That callback must call
// connectionClosed(), after which no answer goes to the connection.
//
// Threads: addCommand() only before the loop runs. operator(), answerAsync()
// and the time-outs run on the loop of QvcpTask::getEvLoop(). connectionClosed()
// may be called from any thread (a connection can end on a job-queue thread).
// The pending table has its own lock. Destroy the router after its loop has
// stopped running; entries still pending then are dropped without an answer.
class CliCmdRouter {
public:
    // (command name, all words with the name first, the local request)
    typedef std::function<json(const std::string&, const std::vector<std::string>&, const QvcpRequest&)>
        Handler;

    CliCmdRouter() = default;
    CliCmdRouter(const CliCmdRouter&) = delete;
    CliCmdRouter& operator=(const CliCmdRouter&) = delete;

    // Replaces handler and help line of name; the detailed help only when
    // given.
    void addCommand(const std::string& name, Handler handler, const std::string& help,
                    const std::string& detailedHelp = "");

    // The "cli.execute" handler. Never throws; every failure becomes a
    // "success": false answer.
    void operator()(QvcpRequest& request, json& payload);

    // Sends answer to the client waiting for the forwarded taskId and ends
    // its entry; drops an answer nobody waits for (logged at DEBUG only).
    void answerAsync(uint32_t taskId, const json& answer);

    // Ends the entries of connection without an answer. Any thread.
    void connectionClosed(QvcpConnection& connection);

    size_t pendingCount() const;
    // Whether a command of connection waits for the panel's answer. Any
    // thread.
    bool hasPending(const QvcpConnection* connection) const;

private:
    struct Pending {
        // Null once the connection has closed.
        QvcpConnection* connection = nullptr;
        // The task id the client gave.
        uint32_t clientTask = 0;
        WatcherPtr<EventWatcherTimer> timer;
    };

    json execute(QvcpRequest& request, const json& payload);
    json help(const json& input) const;
    void addPending(QvcpRequest& request, const json& payload, uint32_t clientTask);
    bool waiting(const QvcpConnection* connection, uint32_t clientTask) const;
    // A non-zero id no pending entry has.
    uint32_t freshId() const;
    void timedOut(uint32_t taskId);
    void purgeClosed();

    std::map<std::string, Handler> _handlers;
    std::map<std::string, std::string> _help;
    std::map<std::string, std::string> _detailedHelp;

    mutable std::mutex _pendingMutex;
    std::map<uint32_t, Pending> _pending;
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
