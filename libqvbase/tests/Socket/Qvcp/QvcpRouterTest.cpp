/*
 * Checks how a router finds the handler for a request and where that handler runs. Bytes fed into
 * the fixture's connection become requests, onRequest passes them to the router, and the handlers
 * leave a mark in ran or a counter. A test that keeps the default onRequest has to create its
 * router before it feeds anything. Queued commands take a second step: route hands the request to
 * the job queue function, and execJobqueue later runs the handler.
 */
#include "Socket/Qvcp/QvcpRouter.h"

#include "QvcpTestSupport.h"

#include <gtest/gtest.h>

using namespace qvcptest;

namespace {

class QvcpRouterTest : public PairTest {
protected:
    QvcpRouterTest() {
        // router is looked up for each request, so a test can replace it halfway and keep the same
        // connection.
        onRequest = [this](QvcpRequest& r) { router->route(r); };
    }
    std::unique_ptr<QvcpRouter> router;
    std::vector<std::string> ran;
};

TEST_F(QvcpRouterTest, FirstRegistrationWinsAndNamesAreExact) {
    router = std::make_unique<QvcpRouter>(nullptr, nullptr);
    router->addCmd("QV.a", false, [&](QvcpRequest&, json&) { ran.push_back("first"); });
    router->addCmd("QV.a", false, [&](QvcpRequest&, json&) { ran.push_back("second"); });
    router->addAuthType("auth", false, [&](QvcpRequest&, json&) { ran.push_back("auth"); });
    // Only the first packet finds a handler: "qv.A" differs in case, and "auth" was registered as
    // an auth type, which a plain command lookup does not consult.
    feed(wire("QV.a", "{}") + wire("qv.A", "{}") + wire("auth", "{}"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_EQ(log.matching("Command not found: qv.A").size(), 1u);
    EXPECT_EQ(log.matching("Command not found: auth").size(), 1u);
}

TEST_F(QvcpRouterTest, AuthTypesRouteByTheConnectionsType) {
    router = std::make_unique<QvcpRouter>(nullptr, nullptr);
    router->addAuthType("service", false, [&](QvcpRequest& r, json& d) {
        ran.push_back(r.getCmd() + ":" + d.value("service", ""));
    });
    conn->setAuthCb("service", [&](const std::string& type, QvcpRequest& r) { router->routeAuth(type, r); });
    feed(wire("auth", "{\"service\":\"backup\"}"));
    EXPECT_EQ(ran, std::vector<std::string>{"auth:backup"});
    // The type comes from the connection and not from the payload, so the same "auth" command now
    // looks for another handler.
    conn->setAuthCb("nosuch", [&](const std::string& type, QvcpRequest& r) { router->routeAuth(type, r); });
    feed(wire("auth", "{}"));
    EXPECT_EQ(log.matching("Handler for AuthType 'nosuch' not found").size(), 1u);
}

TEST_F(QvcpRouterTest, QueuedGoesToTheJobQueueOrRunsDirectlyWithoutOne) {
    std::vector<QvcpRequest*> queue;
    router = std::make_unique<QvcpRouter>([&](QvcpRequest& r) { queue.push_back(&r); }, nullptr);
    router->addCmd("q", true, [&](QvcpRequest&, json&) { ran.push_back("q"); });
    router->addCmd("d", false, [&](QvcpRequest&, json&) { ran.push_back("d"); });
    // "q" arrives first but is only put aside, so "d" is the one that has run when feed returns.
    feed(wire("q", "{}") + wire("d", "{}"));
    EXPECT_EQ(ran, std::vector<std::string>{"d"});
    ASSERT_EQ(queue.size(), 1u);
    QvcpRouter::execJobqueue(*queue[0]);
    EXPECT_EQ(ran, (std::vector<std::string>{"d", "q"}));

    // With no queue function a command marked as queued runs inside route, like an unqueued one.
    router = std::make_unique<QvcpRouter>(nullptr, nullptr);
    router->addCmd("q", true, [&](QvcpRequest&, json&) { ran.push_back("direct"); });
    feed(wire("q", "{}"));
    EXPECT_EQ(ran.back(), "direct");
}

TEST_F(QvcpRouterTest, ErrorHandlerIsCopiedIntoRecords) {
    int calls = 0;
    router = std::make_unique<QvcpRouter>(
        nullptr, [&](QvcpRequest&, const std::exception&, json&, bool&) { calls++; });
    router->addCmd("bin", false, [](QvcpRequest&) { throw std::runtime_error("x"); });
    feed(wire("bin", "x", 0, 1, 0) + wire("bin", "{}"));
    // The second is json, for which "bin" has no handler: also an error.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.matching("Json formated packet received but no json handler set!").size(), 1u);
}

TEST_F(QvcpRouterTest, ExecJobqueueWithoutHandlerFinishes) {
    int disconnects = 0;
    conn->setDisconnectCb([&](QvcpConnection&) { disconnects++; });
    // Keeps the request away from any router, so it reaches execJobqueue without a handler.
    onRequest = nullptr;
    feed(wire("lost", "{}"));
    ASSERT_EQ(received.size(), 1u);
    QvcpRouter::execJobqueue(*received[0]);
    auto lines = log.matching("did not find a handler -> ignoring request.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Log::EMERG);
    // The request is finished: the closing socket ends the connection at once.
    close(peer);
    // The number may be reused by the system once it is closed, so it must not stay in the
    // fixture.
    peer = -1;
    EXPECT_TRUE(runUntil([&] { return disconnects == 1; }));
}

}  // namespace
