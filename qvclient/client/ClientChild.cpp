#include "client/ClientChild.h"

#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Socket/TlsContext.h"
#include "Util/Configuration.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/EventWatcherTimer.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/TlsPtr.h"
#include "Util/Util.h"
#include "Util/WatcherPtr.h"
#include "Util/cURLpp.h"
#include "client/BasicHandler.h"
#include "client/CommandOwner.h"
#include "client/Handlers.h"
#include "client/MemoryTrim.h"
#include "client/RunState.h"
#include "client/link/ClientSettings.h"
#include "client/link/PanelSettingsHandler.h"
#include "client/link/ReplyBudget.h"
#include "client/link/ServerLink.h"
#include "client/local/BackupHandler.h"
#include "client/local/CliHandler.h"
#include "client/local/PolicyHandler.h"
#include "client/local/QvcpServiceAuth.h"
#include "client/local/QvcpServiceRouter.h"
#include "client/local/ServiceLoop.h"
#include "client/local/ServiceSocket.h"
#include "client/reports/HostFacts.h"
#include "client/reports/Reports.h"
#include "client/transfer/TransferClient.h"
#include "common/lua/QvClientJobQueue.h"
#include "common/lua/QvClientJobQueueWorker.h"
#include "common/lua/QvLua.h"
#include "common/lua/QvTimeout.h"
#include "common/lua/QvsTable.h"
#include "common/process/ProcessRegistry.h"
#include "common/systemd/Journald.h"
#include "common/systemd/Systemd.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <lua.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// Worker exit codes the supervisor turns into its own 65 and 68.
constexpr int EXIT_LUA_STARTUP = 193;
constexpr int EXIT_STARTUP = 196;

// The TLS library's packed error (SSL library, reason 244) with which a panel
// server that wants the legacy role ends our client handshake.
constexpr long LEGACY_TLS_ERRNO = 0xA0000F4;

// Output the panel server leaves unread: past the first the link is closed
// (and made again), as is a server that takes less than the second per write
// time-out. Sends that must not be lost stop at the held bound well before.
constexpr size_t LINK_MAX_OUTPUT = size_t(256) << 20;
constexpr size_t LINK_MIN_WRITE_PROGRESS = size_t(64) << 10;

std::string configPath(const char* key) {
    return FileUtil::absName((*cfg)[key], (*cfg)["base_path"]);
}

// A CA set is a few hundred certificates; the start check and every worker
// parse it, in a time that grows faster than its size.
constexpr off_t MAX_CA_FILE = off_t(4) << 20;

// The CA set of a PEM file as concatenated DER certificates.
std::vector<uint8_t> loadCaSet(const std::string& path) {
    FILE* file = ::fopen(path.c_str(), "re");
    if (!file) throw std::runtime_error("Can't open CA file '" + path + "'");
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || st.st_size > MAX_CA_FILE) {
        ::fclose(file);
        throw std::runtime_error("CA file '" + path + "' is larger than " + std::to_string(MAX_CA_FILE) +
                                 " bytes");
    }
    tlsptr::BioPtr bio(BIO_new_fp(file, BIO_CLOSE));
    if (!bio) {
        ::fclose(file);
        ERR_clear_error();
        throw std::runtime_error("Can't open CA file '" + path + "'");
    }
    std::vector<uint8_t> der;
    while (tlsptr::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        int length = i2d_X509(cert.get(), nullptr);
        if (length <= 0) break;
        size_t at = der.size();
        der.resize(at + size_t(length));
        unsigned char* out = der.data() + at;
        i2d_X509(cert.get(), &out);
    }
    // The end of the file shows up as a "no start line" error.
    ERR_clear_error();
    if (der.empty()) throw std::runtime_error("No CA certificate in '" + path + "'");
    return der;
}

// Runs the start-up calls into the main Lua script with a state of its own.
void luaStartUp(json& hostInfo) {
    QvLua lua((*cfg)["library_path"] + "/lua/quelvane.lua");
    hostInfo = collectHostInfo(lua);

    lua_State* L = lua.getState();
    {
        QvLua::StackGuard guard(lua);
        lua_getglobal(L, "QV");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "web");
            if (lua_istable(L, -1)) {
                lua_getfield(L, -1, "PHPCLI");
                if (lua_type(L, -1) == LUA_TSTRING) AppInstaller::setPhpPath(lua.toString(-1));
            }
        }
    }

    QvLua::StackGuard guard(lua);
    const int top = lua.getTop();
    QvLua::Ref(lua, "QV")["quelvane"]["updateSysconfig"].push();
    lua.pcall(0, LUA_MULTRET);
    if (lua.getTop() == top || !lua_toboolean(L, top + 1))
        QV_LOG(Log::ERR, Log::Category::Default, "QV.quelvane.updateSysconfig() failed");
}

}  // namespace

ClientChild::ClientChild() : ManagedChild("client") {
    const mode_t mode = mode_t(std::stol((*cfg)["qvcp_local_mode"], nullptr, 8));
    for (const std::string& value : cfg->getStringList("qvcp_local")) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "QVCP local listener at: " + value);
        if (value.rfind("socket:", 0) != 0)
            throw std::runtime_error("qvcp_local must be a Unix domain socket");
        const std::string path = FileUtil::absName(value.substr(7), (*cfg)["base_path"]);
        _listeners.push_back(std::make_unique<ListenSocket>(path, mode, "", ""));
        // Every local user can fill what waits in its queue.
        _listeners.back()->setBacklog(ListenSocket::unixBacklog(ListenSocket::hostWmemMax()));
    }
    // Root's and the service account's way in, which no other account can
    // reach: its directory is the gate, the file's mode a second one.
    const std::string& privateValue = (*cfg)["qvcp_private"];
    QV_LOG(Log::DEBUG, Log::Category::Default, "QVCP private listener at: " + privateValue);
    if (privateValue.rfind("socket:", 0) != 0 || privateValue.size() == 7)
        throw std::runtime_error("qvcp_private must be a Unix domain socket");
    const std::string path = ClientMain::privateSocketPath();
    ServiceSocket::makePrivateDirectory(path.substr(0, path.rfind('/')), Util::getgrnam((*cfg)["group"]));
    _listeners.push_back(std::make_unique<ListenSocket>(path, 0660, "root", (*cfg)["group"]));
}

ClientChild::~ClientChild() {
    if (!forked)
        for (auto& listener : _listeners) listener->remove();
    _listeners.clear();
    if (_serverLink) {
        ServerLink::setClient(nullptr);
        _serverLink.reset();
    }
    // The live streams' timers go before their loop.
    Live::shutdown();
    cURLpp::cleanup();
    _loop.reset();
    _tls.reset();
}

std::unique_ptr<TlsContext> ClientChild::makeTlsContext() {
    auto ctx = std::make_unique<TlsContext>(TlsContext::CLIENT);
    // The certificate first: setting it starts a fresh OpenSSL context.
    ctx->cert(configPath("ssl_cert"));
    ctx->key(configPath("ssl_key"));
    std::vector<uint8_t> caSet = loadCaSet(configPath("ssl_ca"));
    ctx->ca(caSet.data(), caSet.size());
    AppInstaller::setCaSet(caSet);
    ctx->alpn({"qvcp/1"});
    const std::string& server = (*cfg)["server"];
    if (server.rfind("socket:", 0) != 0)
        ctx->hostName(StringUtil::addrParseIpPort(parseServerAddress(server, QVCP_DEFAULT_PORT)).first);
    return ctx;
}

std::string ClientChild::serverConnectAddress(const std::string& server, pid_t mainPid) {
    return replacePidMarker(parseServerAddress(server, QVCP_DEFAULT_PORT), mainPid);
}

void ClientChild::initServerConnection(EventLoop& loop, TlsContext* ctx, QvcpRouter& server) {
    const bool unixSocket = (*cfg)["server"].rfind("socket:", 0) == 0;
    auto factory = [&server](ConnectionManager* manager, Socket&& socket) -> Connection* {
        auto* connection = new QvcpConnection(manager, std::move(socket));
        manager->addConnection(connection);
        connection->setMaxPacketSize(ClientMain::byteSetting((*cfg)["qvcp_server_max_packet"]).value());
        // A server that stops reading must not grow the worker without end.
        connection->boundOutput(LINK_MAX_OUTPUT, LINK_MIN_WRITE_PROGRESS);
        connection->setRequestCompleteCb([&server](QvcpRequest& request) { server.route(request); });
        return connection;
    };
    _serverLink =
        std::make_unique<ProtocolClient>("QVCP", loop, unixSocket ? nullptr : ctx, factory, 32, -1, nullptr);
    ServerLink::setClient(_serverLink.get());
    _serverLink->setConnectCb([this](ProtocolClient& client) { onServerConnected(client); });
    _serverLink->setDisconnectCb([this](ProtocolClient& client) { return onServerDisconnected(client); });
    _serverLink->setAuthRequired(true);
    const size_t held = ClientMain::byteSetting((*cfg)["qvcp_server_max_held"]).value();
    _serverLink->setHeldLimit(held);
    // Local users' forwards get a share each, and all of them half: the
    // daemons' final reports and the answers to the panel keep room of
    // their own through any outage.
    _serverLink->setHeldShares(ServerLink::usersHeldShare(held), ServerLink::userHeldShare(held));
}

void ClientChild::onServerConnected(ProtocolClient& client) {
    QV_LOG(Log::INFO, Log::Category::Default, "Connected to Quelvane server");
    client.sendAuth(QvcpPacket("AUTH", authData((*cfg)["host_id"]), 1));
}

bool ClientChild::onServerDisconnected(ProtocolClient& client) {
    QV_LOG(Log::INFO, Log::Category::Default, "Disconnected from Quelvane server");
    // The panel answers nothing that went out on the link that ended.
    CliHandler::router().linkDropped(client.lastGateWasOpen());
    if (_legacyMode) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "Switching back to default mode...");
        client.setTlsMode(SocketClient::TLS_MODE_CLIENT);
        _legacyMode = false;
    } else if (client.getLastTlsErrno() == LEGACY_TLS_ERRNO) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "Trying to connect in legacy mode...");
        client.setTlsMode(SocketClient::TLS_MODE_SERVER);
        _legacyMode = true;
    }
    return true;
}

void ClientChild::fillErrorReply(QvcpRequest& request, const std::exception&, json& details, bool& reply) {
    reply = true;
    // Answered: no longer one of the customer's commands in flight.
    ServerLink::replied(request, 0);
    try {
        json data = request.getDataJson();
        const std::string& cmd = request.getCmd();
        auto copy = [&](std::initializer_list<const char*> names) {
            for (const char* name : names) details[name] = data[name];
        };
        if (cmd.size() >= 10 && cmd.compare(cmd.size() - 10, 10, ".configure") == 0)
            copy({"server"});
        else if (cmd.rfind("QV.db.", 0) == 0)
            copy({"server", "name", "login"});
        else if (cmd.rfind("QV.mail.", 0) == 0)
            copy({"name", "domain"});
        else if (cmd.rfind("policy.", 0) == 0)
            copy({"mail"});
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "Exception while QVCP Error handler: %s", e.what());
    }
}

void ClientChild::sendToService(const std::string& service, const QvcpPacket& packet) {
    ServiceSocket::sendToService(service, packet);
}

bool ClientChild::luaTimerTick(int64_t now, const std::function<void(json&&)>& push) {
    std::optional<std::string> due = qv_timeout_expired(now);
    if (!due) return false;
    push(json{{"command", "execLua"}, {"function", *due}});
    return true;
}

// What one worker run holds between its steps. The members are declared so
// that, when a start-up fails, their destruction takes down what had started
// in a safe order: the timers and local connections first, the job queue
// (which stops its threads) before the routers its requests came from.
struct ClientChild::Running {
    Running()
        : serverRouter(
              [this](QvcpRequest& request) {
                  JobOwner owner = CommandOwner::ofPanelCommand(request);
                  const std::string customer = owner.customer.empty() ? owner.key : owner.customer;
                  const std::string group = owner.group;
                  replyBudget->admit(
                      request, customer,
                      [this, &request, owner = std::move(owner)] { jobs->push(&request, PANEL_JOBS, owner); },
                      group);
              },
              &ClientChild::fillErrorReply),
          serviceRouter(
              [this](QvcpRequest& request) {
                  jobs->push(&request, ServiceSocket::privilegedLane(request) ? PRIVILEGED_JOBS : LOCAL_JOBS,
                             CommandOwner::ofLocalRequest(request));
              },
              nullptr) {}

    // The panel's jobs and the local users' take turns on the job threads,
    // and within each the customers (local users) take turns, each held to
    // a share of the threads: no one waits behind a flood of another's.
    // Neither source may take every thread, and each keeps places for
    // customers with nothing running, however many others are busy.
    // Root's and the service account's requests (their "auth" first of
    // all) go before both, on threads of their own: no local user's flood
    // and no long panel job delays root's way in.
    static constexpr unsigned PANEL_JOBS = 0, LOCAL_JOBS = 1, PRIVILEGED_JOBS = 2;
    static constexpr unsigned MIN_THREADS = 3, MAX_THREADS = 10, PRIVILEGED_RESERVE = 2;
    static constexpr unsigned PANEL_SHARE = MAX_THREADS - 1, LOCAL_SHARE = MAX_THREADS / 2;
    static constexpr unsigned PANEL_RESERVE = 2, LOCAL_RESERVE = 1;
    // Past its places the panel's lane grows a thread for each customer
    // with nothing running, up to panelThreads(): most panel jobs wait (on
    // files, databases, children), so a customer with nothing running is
    // served at once however many others are busy. Commands that name a
    // database, domain or login (no account) are each a customer of their
    // own, but one customer can use any number of such names: together they
    // run on at most half the panel's threads, and the customers named by
    // their account keep the rest. Threads idle this long
    // end (down to MIN_THREADS), their Lua states with them.
    static constexpr std::chrono::seconds IDLE_TIME{30};
    static unsigned panelThreads() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        return std::clamp(8 * cores, 4 * MAX_THREADS, 256u);
    }

    // Each customer's replies waiting on the panel link: past her share (the
    // bound, or REPLY_LINK_BOUND divided among the customers counted when
    // less), or with this many of her commands unanswered, her next commands
    // wait. The link as a whole holds at most REPLY_LINK_BOUND of answers
    // (half its limit): past it answers wait on their job threads, each
    // customer within her share, so no number of customers closes the link
    // on everyone; the rest is left to the agent's other packets.
    static constexpr size_t REPLY_BOUND = size_t(32) << 20;
    static constexpr unsigned REPLY_IN_FLIGHT = 4;
    static constexpr size_t REPLY_LINK_BOUND = size_t(128) << 20;

    QvcpRouter serverRouter;
    QvcpServiceRouter serviceRouter;
    // Destroyed after the job queue, whose jobs report their replies to it;
    // the pointer the link's senders use is cleared just before.
    std::unique_ptr<ReplyBudget> replyBudget;
    struct ReplyBudgetLink {
        ~ReplyBudgetLink() { ServerLink::setReplyBudget(nullptr); }
    } replyBudgetLink;
    std::unique_ptr<QvClientJobQueue> jobs;
    std::unique_ptr<systemd> systemdClient;
    json hostInfo;
    RunState runState;
    WatcherPtr<EventWatcherSignal> onInt, onTerm;
    std::unique_ptr<ConnectionManager> localConnections;
    // The command-line router hands its time-outs to the main loop through
    // localConnections, whichever loop serves a command's connection; the
    // link goes before that manager.
    struct LoopManagerLink {
        ~LoopManagerLink() { CliHandler::router().setLoopManager(nullptr); }
    } loopManagerLink;
    WatcherPtr<EventWatcherTimer> luaTimer, statTimer, smtpTimer, diskTimer, trimTimer;
    MemoryTrim memoryTrim;
    // The local listeners' loops and threads, each with its connections:
    // the public sockets' (local users), so that their floods never delay
    // the panel's link on the main loop, and the private socket's. They go
    // first, their connections with them.
    ServiceLoop publicLoop{"local socket"};
    ServiceLoop privateLoop{"private socket"};
};

void ClientChild::run() {
    setenv("LC_ALL", "C", 1);
    Running running;
    if (const int status = startUp(running); status != 0) {
        setExitStatus(status);
        return;
    }
    setStartupDone();
    serve(running);
    shutdown(running);
}

int ClientChild::startUp(Running& running) {
    try {
        if (!startServices(running)) return EXIT_LUA_STARTUP;
        registerServerCommands(running);
        if (!connectServer(running)) return EXIT_STARTUP;
        openLocalListeners(running);
        startTimers(running);
        running.jobs->run([] { return std::make_unique<QvClientJobQueueWorker>(); });
    } catch (const std::exception& e) {
        QV_LOG(Log::EMERG, Log::Category::Default, "Failed to init child process: %s", e.what());
        return EXIT_STARTUP;
    }
    return 0;
}

bool ClientChild::startServices(Running& running) {
    _loop = std::make_unique<EventLoop>();
    EventLoop& loop = *_loop;
    QvcpTask::init(loop);
    cURLpp::init(&loop, 3);

    // Threads that were needed stay (up to the usual maximum) until they
    // have been idle a while: under a flood of small jobs a pool that shrank
    // to the minimum started a thread again for nearly every job, on the
    // loop thread that pushes it.
    const unsigned growth = Running::panelThreads() - Running::PANEL_SHARE;
    running.jobs = std::make_unique<QvClientJobQueue>(
        &loop, Running::MIN_THREADS, Running::MAX_THREADS + Running::PRIVILEGED_RESERVE,
        Running::MAX_THREADS + Running::PRIVILEGED_RESERVE + growth);
    running.jobs->setLaneGrowth(Running::PANEL_JOBS, growth);
    running.jobs->setGroupShare(Running::PANEL_JOBS, Running::panelThreads() / 2);
    running.jobs->setIdleTime(Running::IDLE_TIME);
    running.jobs->setOwnerShare(Running::MAX_THREADS / 3);
    running.jobs->setLaneShare(Running::PANEL_JOBS, Running::PANEL_SHARE);
    running.jobs->setLaneShare(Running::LOCAL_JOBS, Running::LOCAL_SHARE);
    running.jobs->setLaneReserve(Running::PANEL_JOBS, Running::PANEL_RESERVE);
    running.jobs->setLaneReserve(Running::LOCAL_JOBS, Running::LOCAL_RESERVE);
    running.jobs->setPriorityLane(Running::PRIVILEGED_JOBS, Running::PRIVILEGED_RESERVE);
    running.replyBudget = std::make_unique<ReplyBudget>(
        loop, Running::REPLY_BOUND, Running::REPLY_IN_FLIGHT,
        [] {
            ProtocolClient* link = ServerLink::client();
            return link ? link->streamPosition() : ProtocolClient::StreamPosition{};
        },
        Running::REPLY_LINK_BOUND);
    ServerLink::setReplyBudget(running.replyBudget.get());
    watchFdUpdate(loop);

    running.systemdClient = std::make_unique<systemd>(&loop);
    // A host without libsystemd runs without journals (logged there).
    loadJournalLibrary();
    ProcessRegistry::init(&loop);
    SocketClient::init(loop);
    Socket::init(loop);

    RunState& runState = running.runState;
    running.onInt = WatcherPtr<EventWatcherSignal>(loop.watchSignal(SIGINT, [&loop, &runState](int) {
        if (runState.workerInterrupt()) loop.Break();
    }));
    running.onTerm = WatcherPtr<EventWatcherSignal>(loop.watchSignal(SIGTERM, [&loop, &runState](int) {
        if (runState.terminate()) loop.Break();
    }));
    Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});

    try {
        luaStartUp(running.hostInfo);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, e.what());
        return false;
    }

    _tls = makeTlsContext();
    return true;
}

void ClientChild::registerServerCommands(Running& running) {
    EventLoop& loop = *_loop;
    QvcpRouter& serverRouter = running.serverRouter;
    QvcpServiceRouter& serviceRouter = running.serviceRouter;
    WebspaceHandler::addRoutes(serverRouter);
    AppInstaller::addRoutes(serverRouter);
    BackupHandler::addRoutes(serverRouter);
    BasicHandler::addRoutes(serverRouter, loop, _tls.get(), running.hostInfo);
    CronHandler::addRoutes(serverRouter);
    DatabaseHandler::addRoutes(serverRouter, loop);
    DkimHandler::addRoutes(serverRouter);
    DnsZoneHandler::addRoutes(serverRouter);
    DnsServerHandler::addRoutes(serverRouter);
    FileHandler::addRoutes(serverRouter);
    AccountHandler::addRoutes(serverRouter);
    FtpServerHandler::addRoutes(serverRouter);
    PopImapServerHandler::addRoutes(serverRouter);
    Live::addRoutes(serverRouter, loop);
    MailHandler::addRoutes(serverRouter);
    ProcessListHandler::addRoutes(serverRouter);
    ServiceHandler::addRoutes(serverRouter, *running.systemdClient);
    PanelSettingsHandler::addRoutes(serverRouter);
    SmtpServerHandler::addRoutes(serverRouter);
    SshKeyHandler::addRoutes(serverRouter, off_t(std::stoll((*cfg)["ssh_key_file_max_size"])));
    WebServerHandler::addRoutes(serverRouter);
    WebTermHandler::addRoutes(serverRouter, loop);
    serviceRouter.addAuthType("service", true, [](QvcpRequest& request, json& data) {
        QvcpServiceAuth::authHandler(request, data);
    });
    CliHandler::addRoutes(serviceRouter, serverRouter);
    BackupHandler::addRelayRoutes(serviceRouter, serverRouter);
    PolicyHandler::addRelayRoutes(serviceRouter, serverRouter);
}

bool ClientChild::connectServer(Running& running) {
    initServerConnection(*_loop, _tls.get(), running.serverRouter);

    const std::string address = serverConnectAddress((*cfg)["server"], Daemon::parentPid());
    QV_LOG(Log::DEBUG, Log::Category::Default, "Connecting to %s...", address.c_str());
    if (!_serverLink->connect(address)) {
        QV_LOG(Log::EMERG, Log::Category::Default, "Connection to Quelvane server failed");
        return false;
    }
    return true;
}

void ClientChild::openLocalListeners(Running& running) {
    EventLoop& loop = *_loop;
    QvcpConnection::init(loop);

    running.localConnections = std::make_unique<ConnectionManager>(&loop);
    ConnectionManager* manager = running.localConnections.get();
    CliHandler::router().setLoopManager(manager);
    ServiceSocketLimits limits;
    limits.maxPacketSize = ClientMain::byteSetting((*cfg)["qvcp_local_max_packet"]).value();
    limits.maxOutput = 2 * limits.maxPacketSize;
    try {
        limits.serviceUid = Util::getpwnam(QvcpServiceAuth::productUserName()).first;
    } catch (const std::exception& e) {
        // Then no one but root has the reserve; "policy" is refused anyway.
        QV_LOG(Log::WARNING, Log::Category::Default, "No service account for the local socket: %s", e.what());
    }
    ServiceSocket::setLimits(limits);
    QvcpServiceRouter& serviceRouter = running.serviceRouter;
    // The public listeners on one loop, the private one (the last) on another.
    std::vector<ListenSocket*> publicListeners;
    for (size_t i = 0; i + 1 < _listeners.size(); ++i) publicListeners.push_back(_listeners[i].get());
    if (!publicListeners.empty()) {
        running.publicLoop.start(
            [publicListeners, &serviceRouter](EventLoop& own, ConnectionManager& connections) {
                for (ListenSocket* listener : publicListeners) {
                    listener->listen(
                        own,
                        [&connections, &serviceRouter](Socket&& socket) {
                            ServiceSocket::accept(connections, serviceRouter, std::move(socket));
                        },
                        nullptr);
                }
            });
    }
    ListenSocket& privateListener = *_listeners.back();
    running.privateLoop.start(
        [&privateListener, &serviceRouter](EventLoop& own, ConnectionManager& connections) {
            privateListener.listen(
                own,
                [&connections, &serviceRouter](Socket&& socket) {
                    ServiceSocket::accept(connections, serviceRouter, std::move(socket));
                },
                nullptr);
        });
}

void ClientChild::startTimers(Running& running) {
    EventLoop& loop = *_loop;
    QvClientJobQueue& jobs = *running.jobs;
    running.luaTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        1,
        [&jobs](int) {
            luaTimerTick(int64_t(time(nullptr)), [&jobs](json&& job) { jobs.push(std::move(job)); });
        },
        true));
    running.statTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        60,
        [](int) {
            Reports::sendStatReport();
            Reports::sendWebReport();
        },
        true));
    // Agents started together do not all report mail statistics at once.
    std::mt19937 seeded(std::random_device{}());
    const double smtpDelay = double(std::uniform_int_distribution<int>(45, 344)(seeded));
    WatcherPtr<EventWatcherTimer>& smtpTimer = running.smtpTimer;
    smtpTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        smtpDelay, [&smtpTimer](int) { Reports::sendSmtpReport(smtpTimer.get()); }, true));
    running.diskTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        900, [](int) { Reports::sendDiskReport(); }, true));
    // A flood of local packets or panel jobs must not leave the worker at its
    // peak once it is over.
    MemoryTrim& trim = running.memoryTrim;
    running.trimTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        5, [&trim](int) { trim.check(); }, true));
}

void ClientChild::serve(Running& running) {
    int seen = RunState::RUNNING;
    for (;;) {
        _loop->run();
        const int state = running.runState.value();
        if (state == seen) continue;
        if (state == RunState::IMMEDIATE) break;
        if (state == RunState::GRACEFUL) {
            if (running.publicLoop.running()) {
                running.publicLoop.call([this] {
                    for (size_t i = 0; i + 1 < _listeners.size(); ++i) _listeners[i]->close();
                });
            }
            ListenSocket& privateListener = *_listeners.back();
            if (running.privateLoop.running())
                running.privateLoop.call([&privateListener] { privateListener.close(); });
            break;
        }
        seen = state;
    }
}

void ClientChild::shutdown(Running& running) {
    running.statTimer.reset();
    running.smtpTimer.reset();
    running.diskTimer.reset();
    running.trimTimer.reset();
    running.luaTimer.reset();
    QV_LOG(Log::DEBUG, Log::Category::Default, "Shutting down...");
    // Running jobs may still answer on local connections: they finish before
    // the connections go.
    // Answers waiting for room on the link go now: the loop that would
    // write them no longer runs.
    running.replyBudget->endWaits();
    running.jobs->stop();
    running.privateLoop.stop();
    running.publicLoop.stop();
    CliHandler::router().setLoopManager(nullptr);
    running.localConnections.reset();
    // Their timers run on the loop that goes with this worker.
    CliHandler::router().dropAll();

    TransferClient::destroyAll();
    DatabaseHandler::closeConnections();
    unloadJournalLibrary();
    qvs_cleanup();
    running.onInt.reset();
    running.onTerm.reset();
    running.hostInfo = json();
    running.systemdClient.reset();
    running.jobs.reset();
}
