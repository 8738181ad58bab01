#include "client/local/CliHandler.h"

#include "Socket/ConnectionManager.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcher.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ClientVersion.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"
#include "client/local/QvcpCliPacket.h"
#include "client/local/ServiceSocket.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The link is down or holds too much: no fault of the client's, so the
// failure does not count against its connection.
Qvcp::exception unreachable() {
    return Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Unable to reach Quelvane Server");
}

json cliSuccess(json data) {
    return json{{"success", true}, {"data", std::move(data)}};
}

// Every answer of this router goes by name with task id 0: the client
// recognises it by its command.
void sendCliStatus(QvcpRequest& request, const json& answer) {
    request.answer(QvcpPacket("cli.execute.status", answer, 1));
}

}  // namespace

void CliCmdRouter::addCommand(const std::string& name, Handler handler, const std::string& help,
                              const std::string& detailedHelp, Answer answer) {
    _handlers[name] = std::move(handler);
    _help[name] = help;
    if (!detailedHelp.empty()) _detailedHelp[name] = detailedHelp;
    _answers[name] = answer;
}

std::string CliCmdRouter::malformed(const std::string& what) {
    return "malformed payload received: " + what;
}

void CliCmdRouter::answerMalformed(QvcpRequest& request, const std::string& what) {
    sendCliStatus(request, commandFailure(malformed(what)));
}

void CliCmdRouter::operator()(QvcpRequest& request, json& payload) {
    json answer;
    std::string logLine;
    try {
        answer = execute(request, payload);
    } catch (const Qvcp::exception& e) {
        answer = commandFailure(e.what());
        // What the panel's side lacks is not the client's failure.
        if (e.status() >= Qvcp::STATUS_INTERNAL_ERROR) {
            sendCliStatus(request, answer);
            return;
        }
    } catch (const std::exception& e) {
        logLine = "CLI error: " + StringUtil::hexEscapeNonPrintable(e.what());
        answer = commandFailure("an error occured while executing see log for details");
    }
    if (answer.is_null()) return;
    sendCliStatus(request, answer);
    const json* success = answer.is_object() ? &answer["success"] : nullptr;
    if (success && success->is_boolean() && !success->get<bool>()) failed(request, logLine);
}

void CliCmdRouter::failed(QvcpRequest& request, const std::string& logLine) {
    if (_failed) {
        try {
            _failed(request, logLine);
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "CLI failure not counted: %s", e.what());
        }
    } else if (!logLine.empty()) {
        QV_LOG(Log::ERR, Log::Category::Default, logLine);
    }
}

json CliCmdRouter::execute(QvcpRequest& request, const json& payload) {
    // The command-line client gets one text for every malformed payload,
    // with what is wrong where that is more than its shape.
    if (!payload.is_object() || !payload.contains("input"))
        return commandFailure("malformed payload received");
    const json& input = payload["input"];
    if (!input.is_array()) return commandFailure(malformed("\"input\" is no array of strings"));
    if (input.empty()) return commandFailure(malformed("\"input\" is empty"));
    const json& first = input[0];
    if (!first.is_string()) return commandFailure("malformed payload received");
    for (const json& word : input)
        if (!word.is_string()) return commandFailure(malformed("\"input\" is no array of strings"));
    if (auto lang = payload.find("lang"); lang != payload.end() && !lang->is_string())
        return commandFailure(malformed("\"lang\" is no string"));
    const std::string name = first.get<std::string>();
    if (name == "help") return help(input);

    auto handler = _handlers.find(name);
    if (handler == _handlers.end() || !handler->second) return commandFailure("command not found");
    const std::vector<std::string> args = input.get<std::vector<std::string>>();

    auto answers = _answers.find(name);
    const bool byServer = answers != _answers.end() && answers->second == Answer::BY_SERVER;
    const uint32_t clientTask = request.getTaskId();
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) throw std::runtime_error("No connection (invalid use?)");
    checkRoom(connection->id(), request.getPeerUid(), clientTask, false);
    // What waits for the panel is checked, and waits from then on, when the
    // handler is about to send it (beforeForward), after the handler's own
    // checks of its words: on a job thread the panel may answer before the
    // handler has returned.
    Forward forward{this, &payload, &request, clientTask, byServer};
    struct Current {
        Forward* previous;
        explicit Current(Forward* f) : previous(_forward) { _forward = f; }
        ~Current() { _forward = previous; }
    } current(&forward);
    // The panel answers by task id: what goes to it carries an id chosen
    // here, so no client can take another one's answer by choosing its id.
    // The request keeps the client's own id once this returns.
    struct ForwardedId {
        QvcpRequest& request;
        uint32_t clientTask;
        ~ForwardedId() { request.setTaskId(clientTask); }
    } forwarded{request, clientTask};
    const uint32_t id = freshId();
    request.setTaskId(id);
    // A handler that fails after it was checked sent nothing the panel
    // answers: its entry goes again.
    struct Unwind {
        CliCmdRouter& router;
        Forward& forward;
        QvcpConnection* connection;
        uint32_t id;
        bool keep = false;
        ~Unwind() {
            if (forward.checked && !keep) router.dropPending(connection, id);
        }
    } unwind{*this, forward, request.getQvcpConnection(), id};
    json result = handler->second(name, args, request);
    if (!result.is_null()) return result;
    if (!byServer) throw std::runtime_error("command '" + name + "' gave no answer");
    if (!forward.checked) forward.check();
    unwind.keep = true;
    return nullptr;
}

thread_local CliCmdRouter::Forward* CliCmdRouter::_forward = nullptr;

void CliCmdRouter::Forward::check() {
    wait = router->waitOf(*payload);
    // Checked and recorded in one step (addPending).
    router->addPending(*request, wait, clientTask);
    checked = true;
}

void CliCmdRouter::beforeForward() {
    if (_forward && _forward->byServer && !_forward->checked) _forward->check();
}

double CliCmdRouter::waitOf(const json& payload) const {
    auto timeout = payload.find("timeout");
    if (timeout == payload.end()) throw std::runtime_error("timeout is missing");
    if (!timeout->is_number()) throw std::runtime_error("timeout is no number");
    // Not below 0 nor past the longest wait: "1e9" would keep an entry, its
    // timer and its connection for ever.
    const double seconds = timeout->get<double>();
    if (!(seconds > 0)) return 0;
    return std::min(seconds, _limits.longestWait);
}

void CliCmdRouter::checkRoom(uint64_t connection, uint32_t uid, uint32_t clientTask, bool waits) const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    checkRoomLocked(connection, uid, clientTask, waits);
}

void CliCmdRouter::checkRoomLocked(uint64_t connection, uint32_t uid, uint32_t clientTask, bool waits) const {
    auto waiting = _byConnection.find(connection);
    if (waiting != _byConnection.end()) {
        if (waiting->second.tasks.count(clientTask))
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Task id " + std::to_string(clientTask) +
                                                                " is already waiting for an answer");
        if (waits && waiting->second.tasks.size() + waiting->second.expired.size() >= _limits.perConnection)
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Too many commands waiting for an answer");
    }
    if (!waits || uid == 0) return;
    auto user = _byUser.find(uid);
    if (user != _byUser.end() && user->second >= _limits.perUser)
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Too many commands waiting for an answer");
}

uint32_t CliCmdRouter::freshId() const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    uint32_t id;
    do id = Qvcp::randomTaskId();
    while (_pending.count(id));
    return id;
}

json CliCmdRouter::help(const json& input) const {
    if (input.size() == 2) {
        const std::string name = input[1].get<std::string>();
        auto line = _help.find(name);
        if (line != _help.end() && !line->second.empty()) {
            auto detailed = _detailedHelp.find(name);
            return cliSuccess(detailed != _detailedHelp.end() ? detailed->second : line->second);
        }
    }
    std::string listing = "Quelvane Commands:\n";
    for (const auto& [name, line] : _help) listing += line;
    return cliSuccess(listing);
}

void CliCmdRouter::addPending(QvcpRequest& request, double wait, uint32_t clientTask) {
    const uint32_t taskId = request.getTaskId();
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) throw std::runtime_error("No connection (invalid use?)");
    if (!QvcpTask::getEvLoop()) throw std::runtime_error("No event loop for CLI time-outs");

    Pending entry;
    entry.owner = connection->getManager()->post();
    entry.connection = connection->id();
    entry.uid = request.getPeerUid();
    entry.clientTask = clientTask;
    entry.wait = wait;
    const double until =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + wait;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Several job threads may run commands of one connection at once:
        // what the check finds room for is recorded before the lock goes, so
        // a client task id waits once and no record replaces another.
        checkRoomLocked(entry.connection, entry.uid, clientTask, true);
        Waiting& waiting = _byConnection[entry.connection];
        waiting.tasks[clientTask] = taskId;
        waiting.until = std::max(waiting.until, until);
        ++_byUser[entry.uid];
        _pending.emplace(taskId, std::move(entry));
    }
    // Timers are made and destroyed on the loop thread only.
    onLoopThread(connection, [this, taskId, wait] { armTimer(taskId, wait); });
}

void CliCmdRouter::onLoopThread(QvcpConnection* connection, std::function<void()> fn) {
    EventLoop* loop = QvcpTask::getEvLoop();
    ConnectionManager* manager = _loopManager.load();
    if (!manager) manager = connection->getManager();
    if ((loop && loop->isLoopThread()) || !manager) {
        fn();
        return;
    }
    // In order with what else this thread spools: the removal of an entry
    // comes after the making of its timer. Through a manager of the
    // time-outs' loop: the connection may be served on another.
    manager->spoolAsyncCallback(std::move(fn));
}

void CliCmdRouter::armTimer(uint32_t taskId, double wait) {
    EventLoop* loop = QvcpTask::getEvLoop();
    if (!loop) return;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Answered (or dropped) already.
        if (!_pending.count(taskId)) return;
    }
    WatcherPtr<EventWatcherTimer> timer(loop->watchTimer(
        wait, [this, taskId](int) { timedOut(taskId); }, false, true));
    std::lock_guard<std::mutex> lock(_pendingMutex);
    auto it = _pending.find(taskId);
    // Only this thread removes entries, so it is still there.
    if (it != _pending.end()) it->second.timer = std::move(timer);
}

void CliCmdRouter::dropPending(QvcpConnection* connection, uint32_t taskId) {
    auto drop = [this, taskId] {
        Pending ended;
        std::lock_guard<std::mutex> lock(_pendingMutex);
        extractLocked(taskId, ended);
    };
    if (connection)
        onLoopThread(connection, drop);
    else
        drop();
}

bool CliCmdRouter::extractLocked(uint32_t taskId, Pending& out) {
    auto it = _pending.find(taskId);
    if (it == _pending.end()) return false;
    out = std::move(it->second);
    _pending.erase(it);
    auto user = _byUser.find(out.uid);
    if (user != _byUser.end() && --user->second == 0) _byUser.erase(user);
    // A closed connection's index went with it.
    if (!out.owner) return true;
    auto waiting = _byConnection.find(out.connection);
    if (waiting != _byConnection.end()) {
        // The client may have given an expired command's task id again.
        if (out.expired)
            waiting->second.expired.erase(taskId);
        else
            waiting->second.tasks.erase(out.clientTask);
        if (waiting->second.tasks.empty() && waiting->second.expired.empty()) _byConnection.erase(waiting);
    }
    return true;
}

void CliCmdRouter::sendTo(const std::shared_ptr<ConnectionPost>& owner, uint64_t connection,
                          const json& answer) {
    if (!owner) return;
    owner->post(connection, [answer](Connection& open) {
        static_cast<QvcpConnection&>(open).send(QvcpPacket("cli.execute.status", answer, 1));
    });
}

void CliCmdRouter::answerAsync(uint32_t taskId, const json& answer) {
    Pending entry;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        if (!extractLocked(taskId, entry)) {
            // Another user's data: never above DEBUG.
            QV_LOG(Log::DEBUG, Log::Category::Default, "TaskId for async cli answer not found: %s",
                   answer.dump(2).c_str());
            return;
        }
    }
    // To the connection that asked, by its id, on its own loop.
    if (!entry.expired) sendTo(entry.owner, entry.connection, answer);
    // The client had its answer from the time-out.
    if (entry.expired)
        QV_LOG(Log::DEBUG, Log::Category::Default, "CLI answer after the time-out of task %u",
               entry.clientTask);
    // `entry` stops and destroys the timer, also when called from that timer.
}

void CliCmdRouter::timedOut(uint32_t taskId) {
    // Destroyed after the lock, and may be this very timer.
    Pending ended;
    std::shared_ptr<ConnectionPost> owner;
    uint64_t connection = 0;
    EventWatcherTimer* rearm = nullptr;
    double rest = 0;
    uint32_t clientTask = 0, uid = 0;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        auto it = _pending.find(taskId);
        if (it == _pending.end()) return;
        Pending& entry = it->second;
        if (entry.expired) {
            // The longest wait has passed: a panel that lost the answer does
            // not hold its user's room for ever.
            extractLocked(taskId, ended);
            return;
        }
        // The client is answered now, but the command stays with the panel:
        // it keeps counting until the panel answers, so that a "timeout" of
        // 0 cannot forward without bound.
        entry.expired = true;
        owner = entry.owner;
        connection = entry.connection;
        clientTask = entry.clientTask;
        uid = entry.uid;
        if (owner) {
            auto waiting = _byConnection.find(connection);
            if (waiting != _byConnection.end()) {
                waiting->second.tasks.erase(clientTask);
                waiting->second.expired.insert(taskId);
            }
        }
        rest = _limits.longestWait - entry.wait;
        // Only this thread removes entries: the timer stays while unlocked.
        if (rest > 0)
            rearm = entry.timer.get();
        else
            extractLocked(taskId, ended);
    }
    sendTo(owner, connection, commandFailure("Command timed out"));
    const std::string line = StringUtil::sprintf("CLI Task %u timed out", clientTask);
    if (!_timedOutCb) {
        QV_LOG(Log::WARNING, Log::Category::Default, line);
    } else {
        try {
            _timedOutCb(owner.get(), connection, uid, line);
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "CLI time-out not counted: %s", e.what());
        }
    }
    if (rearm) rearm->set(rest);
}

void CliCmdRouter::linkDropped(bool sentOnIt) {
    // Destroyed after the lock; their timers belong to this thread.
    std::vector<Pending> ended;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        std::vector<uint32_t> over;
        for (const auto& [taskId, entry] : _pending)
            if (sentOnIt || entry.expired) over.push_back(taskId);
        for (uint32_t taskId : over) extractLocked(taskId, ended.emplace_back());
    }
    // Their clients would otherwise wait, and their slots stay taken, until
    // the time-out.
    const json lost = commandFailure("Connection to Quelvane Server lost");
    for (Pending& entry : ended)
        if (!entry.expired) sendTo(entry.owner, entry.connection, lost);
}

void CliCmdRouter::connectionClosed(QvcpConnection& connection) {
    // The entries stay, without their connection, until the panel answers or
    // their time-out ends them: they still count for their user, or closing
    // and reconnecting would forward without bound. Their timers belong to
    // the loop thread, which ends them.
    std::lock_guard<std::mutex> lock(_pendingMutex);
    auto waiting = _byConnection.find(connection.id());
    if (waiting == _byConnection.end()) return;
    for (const auto& [clientTask, taskId] : waiting->second.tasks) {
        auto it = _pending.find(taskId);
        if (it != _pending.end()) it->second.owner.reset();
    }
    for (uint32_t taskId : waiting->second.expired) {
        auto it = _pending.find(taskId);
        if (it != _pending.end()) it->second.owner.reset();
    }
    _byConnection.erase(waiting);
}

void CliCmdRouter::dropAll() {
    std::unordered_map<uint32_t, Pending> ended;
    std::lock_guard<std::mutex> lock(_pendingMutex);
    ended.swap(_pending);
    _byConnection.clear();
    _byUser.clear();
}

bool CliCmdRouter::hasPending(uint64_t connection) const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    auto waiting = _byConnection.find(connection);
    return waiting != _byConnection.end() && !waiting->second.tasks.empty();
}

double CliCmdRouter::pendingUntil(uint64_t connection) const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    auto waiting = _byConnection.find(connection);
    return waiting == _byConnection.end() ? 0 : waiting->second.until;
}

size_t CliCmdRouter::pendingCount() const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    return _pending.size();
}

// ---------------------------------------------------------------------------

CliCmdRouter& CliHandler::router() {
    static CliCmdRouter table;
    return table;
}

void CliHandler::connectionClosed(QvcpConnection& connection) {
    router().connectionClosed(connection);
}

void CliHandler::addRoutes(QvcpRouter& service, QvcpRouter& server) {
    service.addCmd("cli.helo", false, QvcpConnection::JsonHandler(&CliHandler::helo));
    // Off the loop thread, in its user's turn: a flood of commands must not
    // hold up root's or the policy daemon's way in.
    service.addCmd("cli.execute", true, QvcpConnection::JsonHandler([](QvcpRequest& request, json& payload) {
                       router()(request, payload);
                   }));
    server.addCmd("cli.domains.get.status", false, QvcpConnection::JsonHandler(&CliHandler::domainsAnswer));
    server.addCmd("cli.execute.onboarding.status", false,
                  QvcpConnection::JsonHandler(&CliHandler::onboardingAnswer));
    addCommands(router());
    // Failed commands count against their connection and are logged once in
    // a while, not once each.
    router().setFailureCb(&ServiceSocket::commandFailed);
    router().setTimeoutCb(&ServiceSocket::commandTimedOut);
}

void CliHandler::addCommands(CliCmdRouter& table) {
    table.addCommand("domains", &CliHandler::domains,
                     "domains \t a series of commands to manage your domains\n", "",
                     CliCmdRouter::Answer::BY_SERVER);
    table.addCommand("onboarding", &CliHandler::onboarding, "", "", CliCmdRouter::Answer::BY_SERVER);
    table.addCommand("table.test", &CliHandler::tableTest, "table.test \t prints a sample table\n",
                     "table.test \t This command prints a formated table with some ascii art and this is its "
                     "detailed helptext!\n");
    table.addCommand("list.test", &CliHandler::listTest,
                     "list.test \t prints back a list of received command parameters\n");
    table.addCommand("test", &CliHandler::test,
                     "test \t prints back the input params as a single line string\n");
    table.addCommand("notify", &CliHandler::notify,
                     "notify <msg> \t Notifies all connected web clients with <message>\n");
}

void CliHandler::helo(QvcpRequest& request, json&) {
    request.answer(
        QvcpPacket(request, json{{"type", "server"}, {"version", ClientVersion::version}}, ".status"));
}

json CliHandler::domainsUsage(const std::string& message) {
    return commandFailure(message +
                          "\n\n"
                          "Usage: domains [list|get <domainname>]\n"
                          "  list \t\t list all domains that belong to you\n"
                          "  get <domainname> \t list details for domains matching <domainname>\n");
}

json CliHandler::domains(const std::string&, const std::vector<std::string>& args,
                         const QvcpRequest& request) {
    if (args.size() < 2 || (args[1] != "list" && args[1] != "get"))
        return domainsUsage("Only the operations list and get are allowed");
    QvcpCliPacket packet("domains.get", request);
    packet.setData(json::object());
    if (args[1] == "get") {
        if (args.size() < 3) return domainsUsage("Missing parameter for operation domains get <domainname>");
        packet.setParam("search", args[2]);
    }
    CliCmdRouter::beforeForward();
    if (!ServerLink::sendFor(request.getPeerUid(), packet)) throw unreachable();
    return nullptr;
}

json CliHandler::onboarding(const std::string& cmd, const std::vector<std::string>& args,
                            const QvcpRequest& request) {
    if (request.getPeerUid() != 0)
        return commandFailure("Request '" + cmd + "' not allowed for unprivileged users!");
    return executeOnServer(cmd, args, request);
}

json CliHandler::executeOnServer(const std::string& cmd, const std::vector<std::string>& args,
                                 const QvcpRequest& request) {
    QvcpCliPacket packet("execute." + cmd, request);
    packet.setData(json{{"cmd", cmd}, {"params", args}});
    CliCmdRouter::beforeForward();
    if (!ServerLink::sendFor(request.getPeerUid(), packet)) throw unreachable();
    return nullptr;
}

json CliHandler::notify(const std::string& cmd, const std::vector<std::string>& args,
                        const QvcpRequest& request) {
    // Reaches every web user of the panel: only root may send it.
    if (request.getPeerUid() != 0)
        return commandFailure("Request '" + cmd + "' not allowed for unprivileged users!");
    QvcpCliPacket packet("notify", request);
    packet.setData(json{{"msg", args.at(1)}});
    CliCmdRouter::beforeForward();
    if (!ServerLink::sendFor(request.getPeerUid(), packet)) throw unreachable();
    return cliSuccess("notified all clients!");
}

json CliHandler::tableTest(const std::string&, const std::vector<std::string>&, const QvcpRequest&) {
    return cliSuccess(json{{"header", {"test", "test2", "test3"}},
                           {"items",
                            {{"foooobar1", "barrfoo1", "blafasssdael1"},
                             {"foooooooobar2", "barfoo2", "blafaaaaaaaaaaaaasel2"},
                             {"foo3", "barf3", "bla3"}}}});
}

json CliHandler::listTest(const std::string&, const std::vector<std::string>& args, const QvcpRequest&) {
    return cliSuccess(args);
}

json CliHandler::test(const std::string&, const std::vector<std::string>& args, const QvcpRequest&) {
    std::string line = "successfully executed:";
    for (const std::string& word : args) line += " " + word;
    return cliSuccess(line);
}

void CliHandler::domainsAnswer(QvcpRequest& request, json& payload) {
    const json& success = payload.at("success");
    if (!success.is_boolean()) throw std::runtime_error("cli.domains.get.status: success is no boolean");
    if (success.get<bool>())
        router().answerAsync(request.getTaskId(), cliSuccess(payload));
    else
        router().answerAsync(request.getTaskId(), json{{"success", false}, {"detail", payload.at("detail")}});
}

void CliHandler::onboardingAnswer(QvcpRequest& request, json& payload) {
    router().answerAsync(request.getTaskId(), payload);
}
