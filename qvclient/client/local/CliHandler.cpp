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

#include <stdexcept>
#include <utility>

namespace {

json cliSuccess(json data) {
    return json{{"success", true}, {"data", std::move(data)}};
}

// Every answer of this router goes by name with task id 0: the client
// recognises it by its command.
void sendCliStatus(QvcpConnection& connection, const json& answer) {
    connection.send(QvcpPacket("cli.execute.status", answer, 1));
}

void sendCliStatus(QvcpRequest& request, const json& answer) {
    request.answer(QvcpPacket("cli.execute.status", answer, 1));
}

}  // namespace

void CliCmdRouter::addCommand(const std::string& name, Handler handler, const std::string& help,
                              const std::string& detailedHelp) {
    _handlers[name] = std::move(handler);
    _help[name] = help;
    if (!detailedHelp.empty()) _detailedHelp[name] = detailedHelp;
}

void CliCmdRouter::operator()(QvcpRequest& request, json& payload) {
    json answer;
    try {
        answer = execute(request, payload);
    } catch (const Qvcp::exception& e) {
        answer = commandFailure(e.what());
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "CLI error: %s",
               StringUtil::hexEscapeNonPrintable(e.what()).c_str());
        answer = commandFailure("an error occured while executing see log for details");
    }
    if (!answer.is_null()) sendCliStatus(request, answer);
}

json CliCmdRouter::execute(QvcpRequest& request, const json& payload) {
    // The command-line client gets one text for every malformed payload.
    if (!payload.is_object() || !payload.contains("input"))
        return commandFailure("malformed payload received");
    const json& input = payload["input"];
    // at() fails for an input that is no array or is empty.
    const json& first = input.at(0);
    if (!first.is_string()) return commandFailure("malformed payload received");
    const std::string name = first.get<std::string>();
    if (name == "help") return help(input);

    auto handler = _handlers.find(name);
    if (handler == _handlers.end() || !handler->second) return commandFailure("command not found");
    const std::vector<std::string> args = input.get<std::vector<std::string>>();

    const uint32_t clientTask = request.getTaskId();
    if (waiting(request.getQvcpConnection(), clientTask))
        return commandFailure("Task id " + std::to_string(clientTask) + " is already waiting for an answer");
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
    json result = handler->second(name, args, request);
    if (!result.is_null()) return result;
    addPending(request, payload, clientTask);
    return nullptr;
}

bool CliCmdRouter::waiting(const QvcpConnection* connection, uint32_t clientTask) const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    for (const auto& [id, entry] : _pending)
        if (entry.connection == connection && entry.clientTask == clientTask) return true;
    return false;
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

void CliCmdRouter::addPending(QvcpRequest& request, const json& payload, uint32_t clientTask) {
    const uint32_t taskId = request.getTaskId();
    const json& timeout = payload.at("timeout");
    if (!timeout.is_number()) throw std::runtime_error("timeout is no number");
    EventLoop* loop = QvcpTask::getEvLoop();
    if (!loop) throw std::runtime_error("No event loop for CLI time-outs");
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) throw std::runtime_error("No connection (invalid use?)");

    Pending entry;
    entry.connection = connection;
    entry.clientTask = clientTask;
    entry.timer = WatcherPtr<EventWatcherTimer>(loop->watchTimer(
        timeout.get<double>(), [this, taskId](int) { timedOut(taskId); }, false, true));
    std::lock_guard<std::mutex> lock(_pendingMutex);
    _pending.emplace(taskId, std::move(entry));
}

void CliCmdRouter::answerAsync(uint32_t taskId, const json& answer) {
    Pending entry;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        auto it = _pending.find(taskId);
        if (it == _pending.end()) {
            // Another user's data: never above DEBUG.
            QV_LOG(Log::DEBUG, Log::Category::Default, "TaskId for async cli answer not found: %s",
                   answer.dump(2).c_str());
            return;
        }
        entry = std::move(it->second);
        _pending.erase(it);
    }
    // On the loop thread a connection that is still in the entry is not yet
    // deleted: its manager deletes it on this thread, after the disconnect
    // callback has cleared the entry.
    if (entry.connection) sendCliStatus(*entry.connection, answer);
    // `entry` stops and destroys the timer, also when called from that timer.
}

void CliCmdRouter::timedOut(uint32_t taskId) {
    uint32_t clientTask = taskId;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        auto it = _pending.find(taskId);
        if (it != _pending.end()) clientTask = it->second.clientTask;
    }
    QV_LOG(Log::WARNING, Log::Category::Default, "CLI Task %u timed out", clientTask);
    answerAsync(taskId, commandFailure("Command timed out"));
}

void CliCmdRouter::connectionClosed(QvcpConnection& connection) {
    EventLoop* loop = QvcpTask::getEvLoop();
    const bool onLoop = loop && loop->isLoopThread();
    std::map<uint32_t, Pending> ended;
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        for (auto it = _pending.begin(); it != _pending.end();) {
            if (it->second.connection != &connection) {
                ++it;
                continue;
            }
            if (onLoop) {
                ended.insert(_pending.extract(it++));
            } else {
                // Timers belong to the loop thread: forget the connection here
                // and let the loop drop the entry.
                it->second.connection = nullptr;
                orphaned = true;
                ++it;
            }
        }
    }
    if (orphaned && connection.getManager())
        connection.getManager()->spoolAsyncCallback([this] { purgeClosed(); });
    // `ended` destroys its timers here, outside the lock.
}

void CliCmdRouter::purgeClosed() {
    std::map<uint32_t, Pending> ended;
    std::lock_guard<std::mutex> lock(_pendingMutex);
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->second.connection)
            ++it;
        else
            ended.insert(_pending.extract(it++));
    }
}

bool CliCmdRouter::hasPending(const QvcpConnection* connection) const {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    for (const auto& [id, entry] : _pending)
        if (entry.connection == connection) return true;
    return false;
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
    service.addCmd("cli.execute", false, QvcpConnection::JsonHandler([](QvcpRequest& request, json& payload) {
                       router()(request, payload);
                   }));
    server.addCmd("cli.domains.get.status", false, QvcpConnection::JsonHandler(&CliHandler::domainsAnswer));
    server.addCmd("cli.execute.onboarding.status", false,
                  QvcpConnection::JsonHandler(&CliHandler::onboardingAnswer));
    addCommands(router());
}

void CliHandler::addCommands(CliCmdRouter& table) {
    table.addCommand("domains", &CliHandler::domains,
                     "domains \t a series of commands to manage your domains\n");
    table.addCommand("onboarding", &CliHandler::onboarding, "");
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
    if (!ServerLink::send(packet)) return commandFailure("Unable to reach Quelvane Server");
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
    if (!ServerLink::send(packet)) return commandFailure("Unable to reach Quelvane Server");
    return nullptr;
}

json CliHandler::notify(const std::string& cmd, const std::vector<std::string>& args,
                        const QvcpRequest& request) {
    // Reaches every web user of the panel: only root may send it.
    if (request.getPeerUid() != 0)
        return commandFailure("Request '" + cmd + "' not allowed for unprivileged users!");
    QvcpCliPacket packet("notify", request);
    packet.setData(json{{"msg", args.at(1)}});
    if (!ServerLink::send(packet)) return commandFailure("Unable to reach Quelvane Server");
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
