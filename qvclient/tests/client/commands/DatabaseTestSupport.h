/*
 * Lets tests run DatabaseHandler functions against a real server and inspect what they send back.
 * SetUp starts the server, opens a local listening socket, connects a ProtocolClient to it and
 * hands that client to ServerLink. Packets the handlers send then end in RecordingConnection,
 * which stores them in a list shared with the fixture under a mutex instead of writing them out.
 * call() empties that list, runs one handler and picks its reply, while sql() asks the server
 * directly, so results can be checked apart from the reply. TearDown takes the link apart before
 * the objects it refers to are destroyed.
 */
#pragma once

// A private MariaDB server and a recording server link for the
// customer-database commands; the tests call the handlers as a worker would.

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Driver.h"
#include "Socket/ChunkQueue.h"
#include "Socket/Connection.h"
#include "Socket/ConnectionManager.h"
#include "Socket/ListenSocket.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/LogChannel.h"
#include "client/commands/DatabaseHandler.h"
#include "client/link/ServerLink.h"
#include "support/EventLoopTestSupport.h"
#include "support/MariaDbServer.h"
#include "support/TestSupport.h"

#include "ClientTestSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dbtest {

// One recorded packet; data is null when a packet sent as bytes had no payload.
struct Sent {
    std::string cmd;
    uint32_t task;
    json data;
};

// The server link's far side as the handlers see it: records every packet.
class RecordingConnection : public Connection {
public:
    // Keeps references only, so the mutex and the list must outlive the connection.
    RecordingConnection(ConnectionManager* m, Socket&& s, std::mutex& mutex, std::vector<Sent>& sent)
        : Connection(m, std::move(s)), _mutex(mutex), _sent(sent) {}
    size_t ioRead(const uint8_t*, size_t n, bool) override { return n; }
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    // Records QvcpPacket objects and ignores other types. The payload has to be JSON text, because
    // parse throws on anything else.
    uint32_t send(const SerializableInterface& o) override {
        if (auto* p = dynamic_cast<const QvcpPacket*>(&o)) {
            std::lock_guard<std::mutex> lock(_mutex);
            _sent.push_back({p->getCmd(), p->getTaskId(),
                             json::parse(std::string(p->getData().begin(), p->getData().end()))});
        }
        return 0;
    }
    // The link sends what it must not lose as bytes.
    uint32_t sendRaw(ChunkQueue& q) override {
        std::string bytes;
        q.copyTo(bytes);
        std::lock_guard<std::mutex> lock(_mutex);
        // One queue may hold several packets, so the bytes are cut first. An empty payload is
        // stored as null, since json::parse would throw on it.
        for (const qvcptest::Packet& p : qvcptest::cutPackets(bytes))
            _sent.push_back({p.cmd, p.task, p.data.empty() ? json() : json::parse(p.data)});
        return 0;
    }

private:
    std::mutex& _mutex;
    std::vector<Sent>& _sent;
};

// Every log line, for the secrets check.
class AllLines : public LogChannel {
public:
    AllLines() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t, const char*, unsigned, const std::string& msg) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _text += msg + "\n";
    }
    // Returns a copy made under the lock, so a test can search it while other threads go on
    // logging.
    std::string text() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _text;
    }

private:
    std::mutex _mutex;
    std::string _text;
};

class DatabaseHandlerFixture : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_MARIADB();
        // Writing to a socket whose other end has closed then returns an error instead of killing
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        Socket::init(loop);
        SocketClient::init(loop);
        // The client library from the system's search path.
        ASSERT_TRUE(clienttest::loadConfig(dir, "library_path = \"\"\n"));
        server = std::make_unique<qvtest::MariaDbServer>();
        ASSERT_EQ(server->start(), "");

        listener = std::make_unique<ListenSocket>(dir.file("link"), 0, "", "");
        // Accepted sockets are moved into peers, as they would otherwise be destroyed when the
        // callback returns.
        listener->listen(
            loop, [this](Socket&& s) { peers.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
        link = std::make_unique<ProtocolClient>(
            "link", loop,
            [this](ConnectionManager* m, Socket&& s) -> Connection* {
                auto* c = new RecordingConnection(m, std::move(s), sentMutex, sent);
                m->addConnection(c);
                return c;
            },
            nullptr);
        link->connect("socket:" + dir.file("link"));
        // The connection is only completed by running the loop, so ServerLink gets the client once
        // it is really open.
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return link->openConnections() == 1; }));
        ServerLink::setClient(link.get());
    }
    // GoogleTest runs this even if SetUp stopped early, so link and listener may still be null,
    // which reset() accepts.
    void TearDown() override {
        DatabaseHandler::closeConnections();
        // ServerLink was given a raw pointer, so it is cleared before the client is destroyed.
        ServerLink::setClient(nullptr);
        link.reset();
        peers.clear();
        listener.reset();
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
    }

    std::vector<Sent> take() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return std::exchange(sent, {});
    }
    // Runs one handler as a worker would and returns the one reply it sent.
    template <class Handler>
    Sent call(Handler handler, const std::string& cmd, json payload, uint32_t task = 77) {
        // Drops packets left from earlier calls, so that the count below covers this handler
        // alone.
        take();
        QvcpRequest request(nullptr);
        request.setCmd(cmd);
        request.setTaskId(task);
        handler(request, payload);
        // A statistics run of its own thread may report meanwhile.
        auto replies = take();
        replies.erase(std::remove_if(replies.begin(), replies.end(),
                                     [](const Sent& s) { return s.cmd == "MYSQLSTATS"; }),
                      replies.end());
        // This check does not end the function, hence the empty Sent below instead of back() on an
        // empty vector.
        EXPECT_EQ(replies.size(), 1u) << cmd;
        return replies.empty() ? Sent{} : replies.back();
    }
    // Members of extra replace the defaults of the same name: {"login": "x"} logs in as x instead
    // of root. The lambda supplies the loop, which call() does not pass.
    Sent connect(json extra = json::object(), const std::string& name = "s1") {
        json p{{"server", name}, {"login", "root"}, {"options", "socket=" + server->socket()}};
        p.update(extra);
        return call([this](QvcpRequest& r, json& d) { DatabaseHandler::connectDb(r, d, loop); },
                    "QV.db.connect", p);
    }
    // Names the server "s1", the default name in connect(), and gives no socket or login for it,
    // so connect() comes first.
    json add(const std::string& name, const std::string& login, json extra = json::object()) {
        json p{{"server", "s1"}, {"type", "mysql"}, {"name", name}, {"login", login}, {"passwd", "pw1"}};
        p.update(extra);
        return call(&DatabaseHandler::addDatabase, "QV.db.add", p).data;
    }
    // Appends the semicolon itself. A failing statement fails the test, but its output is still
    // returned.
    std::string sql(const std::string& statement) {
        auto r = server->sql(statement + ";\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    // The user name goes into the SQL unescaped, so it must not contain quotes. The ordering makes
    // the text comparable.
    std::string hostsOf(const std::string& user) {
        return sql("SELECT Host, ssl_type FROM mysql.user WHERE User='" + user + "' ORDER BY Host");
    }

    // Members are destroyed in reverse order, so the directory outlasts the server and the
    // sockets, and the loop outlasts the listener and the link.
    qvtest::TempDir dir;
    EventLoop loop;
    AllLines log;
    std::unique_ptr<qvtest::MariaDbServer> server;
    std::unique_ptr<ListenSocket> listener;
    std::vector<std::unique_ptr<Socket>> peers;
    std::unique_ptr<ProtocolClient> link;
    // Declared after link and therefore destroyed before it, which is why TearDown resets link
    // explicitly.
    std::mutex sentMutex;
    std::vector<Sent> sent;
};

}  // namespace dbtest
