#pragma once

#include "Util/Json.h"
#include "Util/ManagedChild.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class ListenSocket;
class ProtocolClient;
class QvcpPacket;
class QvcpRequest;
class QvcpRouter;
class TlsContext;

// The agent's supervised worker: built in the supervisor (which makes the
// local listening sockets once, so every worker inherits them) and run by
// the ChildManager in each forked worker, where run() builds the loop, the
// routers, the job queue, the TLS client context, the command sets, the
// server link, the local listeners and the timers, runs until SIGINT or
// SIGTERM and takes everything down again.
//
// Threads and ownership: the supervisor's copy is constructed and destroyed
// on the supervisor's loop thread (the main thread); the worker's copy lives
// on the worker's main thread, which is its loop thread, and the
// ChildManager deletes it there after run() returned, once the job queue's
// threads have been joined. No member is called from another thread; the
// job queue's threads reach the server link only through ServerLink::client()
// and ProtocolClient::send. The local listeners are served by loops and
// threads of their own (ServiceLoop): the public ones on one, the private
// one (the last) on another. They listen, accept and close there, and the
// worker stops those threads, after the job queue's, before it takes down
// the main loop's manager of local time-outs; the listener objects stay in
// _listeners and are destroyed here after their loops have gone.
class ClientChild : public ManagedChild {
public:
    // Reads qvcp_local and qvcp_local_mode of the loaded configuration and
    // creates the listeners, the private one of qvcp_private last (its
    // directory made for root and `group`). Throws std::runtime_error
    // "qvcp_local must be a Unix domain socket" (or qvcp_private) for another
    // address, what makePrivateDirectory throws, std::invalid_argument or
    // std::out_of_range ("stol") for a mode that is no octal number, and what
    // ListenSocket throws.
    ClientChild();
    // In the supervisor also deletes the listeners' socket files; the
    // worker's copy leaves them for the next worker.
    ~ClientChild() override;

    // The worker's whole life. The process ends with 193 when the start-up
    // Lua calls fail and with 196 when the rest of the start-up fails, after
    // what had started is taken down.
    void run() override;

    // The server router's error handler: always an error reply, with a few
    // identifying members of the request's data in the details.
    static void fillErrorReply(QvcpRequest& request, const std::exception& error, json& details, bool& reply);

    // Sends packet to a connected local service; throws Qvcp::exception 503
    // when it is not connected. Loop thread.
    static void sendToService(const std::string& service, const QvcpPacket& packet);

    // One poll of the Lua time-outs at `now` (seconds): the due one, if any,
    // becomes an "execLua" job handed to push. True when a job was made.
    static bool luaTimerTick(int64_t now, const std::function<void(json&&)>& push);

    // The address the server link connects to: the `server` value with the
    // default port and "#pid#" replaced by mainPid.
    static std::string serverConnectAddress(const std::string& server, pid_t mainPid);

    const std::vector<std::unique_ptr<ListenSocket>>& listeners() const { return _listeners; }

    // Server link callbacks (worker's loop thread).
    void onServerConnected(ProtocolClient& client);
    bool onServerDisconnected(ProtocolClient& client);
    bool legacyMode() const { return _legacyMode; }

    // Builds the TLS client context of the configuration's certificate, key
    // and CA set, offering "qvcp/1" and checking the server's name (host of
    // the `server` value). Throws TlsException or std::runtime_error.
    static std::unique_ptr<TlsContext> makeTlsContext();

    // Creates the server link on loop (packets held until "AUTH_OK"),
    // routing to server; ctx is used unless `server` is a UNIX socket. The
    // link is also ServerLink::client() until this object goes.
    void initServerConnection(EventLoop& loop, TlsContext* ctx, QvcpRouter& server);
    ProtocolClient* serverLink() const { return _serverLink.get(); }

private:
    struct Running;

    // The steps of run(), in order. startUp returns the worker's exit status
    // for a failed start (0 when all started); startServices is false when
    // the start-up Lua calls failed, connectServer when the server link
    // could not be started. The rest throw on failure.
    int startUp(Running& running);
    bool startServices(Running& running);
    void registerServerCommands(Running& running);
    bool connectServer(Running& running);
    void openLocalListeners(Running& running);
    void startTimers(Running& running);
    // Runs the loop until a stop request; a graceful one closes the listeners.
    void serve(Running& running);
    // Stops the timers and the jobs, then takes down the rest in order.
    void shutdown(Running& running);

    std::unique_ptr<EventLoop> _loop;
    std::unique_ptr<TlsContext> _tls;
    bool _legacyMode = false;
    std::vector<std::unique_ptr<ListenSocket>> _listeners;
    std::unique_ptr<ProtocolClient> _serverLink;
};
