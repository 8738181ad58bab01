/*
 * Runs the embedded HTTP and websocket code as a standalone program for tests to talk to.
 * parseArguments() turns --name=value words into Settings, and run() builds everything from them
 * and stays in the event loop until SIGTERM or SIGINT. Accepted sockets become connections held by
 * a manager, whose callbacks hand requests to the router. Routes registered with true have their
 * handlers queued to WorkerPool threads, while the others are answered directly. Websocket
 * messages take the same two ways through a second router, reached by the upgrade at /ws.
 */
#include "HttpTestServer.h"

#include "DB/DBException.h"
#include "Http/HttpConnection.h"
#include "Http/HttpException.h"
#include "Http/HttpHandlers.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Http/HttpResponseJson.h"
#include "Http/HttpRouter.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketException.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketRouter.h"
#include "Http/basic_Object.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/Socket.h"
#include "Socket/TlsContext.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/LogFd.h"
#include "Util/WatcherPtr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace httpserver {

namespace {

// The embedding program's job queue: worker threads that run queued stages.
class WorkerPool {
public:
    // Each thread runs work() until the destructor stops it. With n at 0 there is no thread, so
    // pushed jobs stay in the queue.
    explicit WorkerPool(int n) {
        for (int i = 0; i < n; ++i) _threads.emplace_back([this] { work(); });
    }
    // Waits for the queue to run empty, not just for the jobs in progress. The flag is set under
    // the mutex so that a worker between testing the condition and falling asleep cannot miss the
    // wake-up.
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        for (auto& t : _threads) t.join();
    }
    // May be called from different threads. The job must not let an exception out, because nothing
    // in work() catches it and it would end the process.
    void push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _jobs.push_back(std::move(job));
        }
        _cv.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(_mtx);
                // The predicate covers spurious wake-ups as well as jobs pushed before this thread
                // began to wait.
                _cv.wait(lock, [&] { return _stop || !_jobs.empty(); });
                // An empty queue at this point can only mean _stop. If three jobs are left when
                // _stop is set, they are still taken and run before the threads return.
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Runs with the mutex released, so other workers can fetch jobs and push() is not held
            // up by a slow one.
            job();
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

// Finds the real port after binding to port 0, where the kernel picks a free one. The port sits in
// network byte order, hence ntohs(). If getsockname() fails, the zeroed storage yields 0.
int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void text(HttpRequest& r, const std::string& body) {
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add(body);
    r.answer(res);
}

void addRoutes(HttpRouter& router, const Settings& settings) {
    router.get("/hello", false, [](HttpRequest& r) { text(r, "hello\n"); });
    router.get("/queued", true, [](HttpRequest& r) { text(r, "queued\n"); });
    // The pattern admits one to seven digits, so stoul() can neither fail nor overflow and the
    // body is at most 9,999,999 bytes.
    router.get("/size/{n:^[0-9]{1,7}$}", false,
               [](HttpRequest& r) { text(r, std::string(std::stoul(r.uriVar("n")), 'a')); });
    router.post("/echo/json", true,
                [](HttpRequest& r, json& data) { r.answer(HttpResponseJson(r, std::move(data), Http::OK)); });
    router.post("/echo/form", false, [](HttpRequest& r) {
        json out = json::object();
        // Assigning by name means that a name met again replaces the earlier value.
        for (const auto& v : r.getFormVars()) out[v.first] = v.second;
        r.answer(HttpResponseJson(r, std::move(out), Http::OK));
    });
    router.post("/echo/body", true,
                [](HttpRequest& r) { text(r, std::string(r.getData().begin(), r.getData().end())); });
    router.get("/stream", true, [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.setChunked();
        // Every answer() within the loop sends the piece just added. The one after the loop has
        // nothing new to send and ends the chunked body.
        for (const char* piece : {"one\n", "two\n", "three\n"}) {
            res.add(std::string(piece));
            r.answer(res);
        }
        r.answer(res);
    });
    // n pieces of 200 bytes each, every one big enough to be compressed.
    router.get("/stream/{n:^[0-9]{1,3}$}", true, [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.setChunked();
        const unsigned long n = std::stoul(r.uriVar("n"));
        for (unsigned long i = 0; i < n; ++i) {
            std::string piece = "piece " + std::to_string(i) + " ";
            // Pads to 199 so that the newline makes 200 whatever the number of digits: "piece 12 "
            // has 9 characters and gets 190 x. With n at 0 the loop is skipped and only the final
            // answer() runs.
            piece.resize(199, 'x');
            res.add(piece + "\n");
            r.answer(res);
        }
        r.answer(res);
    });
    // Maps each kind to one exception type, so a client can see how the server reports each of
    // them.
    router.get("/throw/{kind:^[a-z]+$}", true, [](HttpRequest& r) {
        const std::string& kind = r.uriVar("kind");
        if (kind == "http") throw Http::exception(Http::FORBIDDEN, "not for you");
        if (kind == "input") throw basic_Object::InputException("bad input", json{{"field", "name"}});
        if (kind == "notavailable") throw basic_Object::NotAvailableException("down");
        if (kind == "notfound") throw basic_Object::NotFoundException("gone");
        if (kind == "exists") throw basic_Object::ObjectExistsException("already there");
        if (kind == "db") throw DB::DBException("db failed", "SELECT 1");
        if (kind == "std") throw std::runtime_error("plain failure");
        // Any other kind ends here. An int is not derived from std::exception, so handlers for
        // that base class do not catch it.
        throw 42;
    });
    // The route exists only if a directory was given. The lambda keeps its own copy of the path
    // and does not depend on the lifetime of settings.
    if (!settings.staticDir.empty())
        router.get("/static/**", true,
                   [dir = settings.staticDir](HttpRequest& r) { HttpHandlers::fileHandler(r, dir, false); });
    if (!settings.cdbDir.empty())
        router.get("/res/{resource:^[a-z]+$}/*", true,
                   [dir = settings.cdbDir](HttpRequest& r) { HttpHandlers::cdbHandler(r, dir, ".cdb"); });
    router.get("/error:no-SSL-request", false,
               [](HttpRequest& r) { HttpRouter::handleNonSslRedirect(r, ""); });
}

// Answers {"cmd":<cmd>,"data":{"vars":<command variables>,"data":<the message's data>}}.
void wsEcho(WebsocketRequest& r) {
    json in = r.getDataJson();
    json vars = json::object();
    for (const auto& v : r.getParams()) vars[v.first] = v.second;
    // A message without "data" is echoed with null in its place. For cmd "/echo/bob" with data 5
    // the answer is {"cmd":"/echo/bob","data":{"vars":{"name":"bob"},"data":5}}.
    json out = {{"cmd", in["cmd"]}, {"data", {{"vars", vars}, {"data", in.value("data", json())}}}};
    WebsocketPacket answer(WebsocketPacket::TEXT);
    answer.setDataJson(out);
    r.answer(answer);
}

void addWebsocketCommands(WebsocketRouter& router) {
    router.addCmd("/echo/{name:^[a-z]+$}", false, wsEcho);
    router.addCmd("/queued/echo/**", true, wsEcho);
    router.addCmd("/throw/ws", false,
                  [](WebsocketRequest&) { throw WebsocketException("/throw/ws", "websocket failure"); });
    router.addCmd("/throw/std", true, [](WebsocketRequest&) { throw std::runtime_error("plain failure"); });
    // Holds a worker for "ms" milliseconds (at most 10 s) before it answers.
    router.addCmd("/queued/wait", true, [](WebsocketRequest& r) {
        json in = r.getDataJson();
        // Clamps from both sides: -5 becomes 0, 20000 becomes 10000, and a missing "data" or "ms"
        // gives 0.
        int ms = std::min(10000, std::max(0, in.value("data", json::object()).value("ms", 0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        wsEcho(r);
    });
    // Passes the request itself as the answer, so binary frames need no JSON parsing.
    router.setBinaryFrameCb(false, [](WebsocketRequest& r) { r.answer(r); });
}

}  // namespace

// Accepts only words of the form --name=value and throws std::invalid_argument for others. A
// repeated name overwrites the earlier value, so callers can append overrides. Numeric values go
// through the std::sto functions, which throw on text that does not start with a number.
Settings parseArguments(const std::vector<std::string>& args) {
    Settings s;
    for (const auto& arg : args) {
        auto eq = arg.find('=');
        if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos)
            throw std::invalid_argument("bad argument: " + arg);
        // Splits at the first equals sign, so a value may contain more of them. For "--port=0" eq
        // is 6, which gives the name "port" and the value "0".
        std::string name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
        if (name == "host")
            s.host = value;
        else if (name == "port")
            s.port = value;
        else if (name == "tls-port")
            s.tlsPort = value;
        else if (name == "tls-cert")
            s.tlsCert = value;
        else if (name == "tls-key")
            s.tlsKey = value;
        else if (name == "access-log")
            s.accessLog = value;
        else if (name == "server-software")
            s.serverSoftware = value;
        else if (name == "canonical-host")
            s.canonicalHost = value;
        else if (name == "canonical-redirect")
            s.canonicalRedirect = value;
        else if (name == "proxy-from")
            s.proxyFrom = value;
        else if (name == "proxy-header")
            s.proxyHeader = value;
        else if (name == "static")
            s.staticDir = value;
        else if (name == "cdb-dir")
            s.cdbDir = value;
        else if (name == "workers")
            s.workers = std::stoi(value);
        else if (name == "max-per-ip")
            s.maxPerIp = std::stoi(value);
        else if (name == "keepalive-timeout")
            s.keepaliveTimeout = std::stoi(value);
        else if (name == "write-timeout")
            s.writeTimeout = std::stoi(value);
        else if (name == "hsts")
            s.hsts = std::stoul(value);
        else if (name == "ws-max-message")
            s.wsMaxMessage = std::stoull(value);
        else
            throw std::invalid_argument("unknown argument: " + arg);
    }
    return s;
}

int run(const Settings& settings) {
    // Writing to a socket whose peer has gone would otherwise kill the process; with the signal
    // ignored the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    EventLoop loop;
    Socket::init(loop);
    // Zero or a negative value leaves the timeout that Socket has by itself.
    if (settings.writeTimeout > 0) Socket::setWriteTimeout(settings.writeTimeout);
    HttpConnection::init(loop);
    HttpConnection::setMaxConnectionsPerIp(static_cast<uint16_t>(settings.maxPerIp));
    HttpConnection::setCanonicalHost(settings.canonicalHost);
    HttpConnection::setCanonicalRedirect(settings.canonicalRedirect);
    HttpConnection::setProxyIpFrom(settings.proxyFrom);
    HttpConnection::setProxyIpHeader(settings.proxyHeader);
    HttpResponse::setServerSoftware(settings.serverSoftware);

    std::unique_ptr<LogFd> accessLog;
    if (!settings.accessLog.empty()) accessLog = std::make_unique<LogFd>(settings.accessLog);

    // Torn down in this order: the listeners stop, the workers run out their
    // queue (finishing through the manager), then the connections go.
    auto workers = std::make_unique<WorkerPool>(settings.workers);
    // The job carries only a pointer, so the request has to stay alive until a worker has run it.
    HttpRouter router(
        [&workers](HttpRequest& r) { workers->push([req = &r] { HttpRouter::execJobqueue(*req); }); });
    addRoutes(router, settings);
    WebsocketConnection::init(loop);
    WebsocketConnection::setMaxMessageSize(settings.wsMaxMessage);
    WebsocketRouter wsRouter([&workers](WebsocketRequest& r) {
        workers->push([req = &r] { WebsocketConnection::runHandler(req); });
    });
    addWebsocketCommands(wsRouter);
    // Registered here and not in addRoutes() because it needs wsRouter, which is captured by
    // reference and must outlive the connections using it.
    router.get("/ws", false, [&wsRouter](HttpRequest& r) {
        WebsocketConnection::httpUpgradeHandler(r, "",
                                                [&wsRouter](WebsocketRequest& m) { wsRouter.route(m); });
    });
    auto manager = std::make_unique<ConnectionManager>(&loop);

    // Used by both listeners. The connection callbacks hold a reference to router, which is
    // declared before the manager and so is still there when the manager is torn down.
    auto accept = [&](Socket&& socket) {
        auto* conn = new HttpConnection(manager.get(), std::move(socket), accessLog.get());
        manager->addConnection(conn);
        conn->setHsts(settings.hsts);
        conn->setKeepaliveTimeout(static_cast<uint16_t>(settings.keepaliveTimeout));
        conn->setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
        conn->setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
    };

    ListenSocket plain(settings.host, settings.port);
    plain.listen(loop, accept, nullptr);
    // Reports the first descriptor only, even if the host name led to several. The at() call
    // throws if there is none.
    std::string banner = "listening http=" + std::to_string(boundPort(plain.getDescriptors().at(0)));
    // Declared before secure, so the context outlives the listener that was given a pointer to it.
    std::unique_ptr<TlsContext> tls;
    std::unique_ptr<ListenSocket> secure;
    if (!settings.tlsPort.empty()) {
        tls = std::make_unique<TlsContext>(TlsContext::SERVER);
        tls->cert(settings.tlsCert);
        tls->key(settings.tlsKey);
        secure = std::make_unique<ListenSocket>(settings.host, settings.tlsPort);
        secure->listen(loop, accept, tls.get());
        banner += " https=" + std::to_string(boundPort(secure->getDescriptors().at(0)));
    }
    // Printed once all listeners are open, because a parent process takes this line as the sign
    // that it may connect. Without the flush it would sit in the buffer when stdout is a pipe.
    printf("%s\n", banner.c_str());
    fflush(stdout);

    // Tells a requested stop from loop.run() returning for another reason, in which case the loop
    // is entered again.
    bool stopping = false;
    auto stop = [&](int) {
        stopping = true;
        loop.Break();
    };
    WatcherPtr<EventWatcherSignal> term(loop.watchSignal(SIGTERM, stop));
    WatcherPtr<EventWatcherSignal> intr(loop.watchSignal(SIGINT, stop));
    while (!stopping) loop.run();

    plain.close();
    if (secure) secure->close();
    workers.reset();
    manager.reset();
    // These managers are static and would outlive the event loop, which is local to this function,
    // so they are let go while it still exists.
    HttpConnection::_timeoutManager.release();
    WebsocketConnection::_timeoutManager.release();
    Socket::_timeoutManager.release();
    return 0;
}

}  // namespace httpserver
