/*
 * Checks which handler a command reaches, which variables it is given, and what the client sees
 * when nothing fits. Commands travel over a real websocket: call() sends the JSON, the fixture
 * passes the message to the router, and the handler echoes its own pattern and variables, so one
 * string shows the whole routing decision. Binary messages and queued commands are covered by
 * tests that set their own callbacks.
 */
#include "Http/WebsocketRouter.h"

#include "Http/Router.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketRequest.h"
#include "WebsocketTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

using namespace wstest;

namespace {

class WebsocketRouterTest : public WebsocketTest {
protected:
    // Registers command with a handler that answers "<command>|<var>=<value>..."
    // of the variables it was given.
    void answering(const std::string& command, bool queued = false) {
        // The command is captured by value, since the handler is kept by the router after this
        // call has returned.
        router.addCmd(command, queued, [command](WebsocketRequest& r) {
            std::string out = command;
            for (const auto& [name, value] : r.getParams()) out += "|" + name + "=" + value;
            WebsocketPacket p(WebsocketPacket::TEXT);
            p.setData(out);
            r.answer(p);
        });
    }
    // Sends cmd and returns the answer's payload, or "close <code bytes>"
    // when the websocket closed instead.
    std::string call(httptest::Client& c, const std::string& cmd) {
        json msg = {{"cmd", cmd}, {"data", json::object()}};
        c.send(textFrame(msg.dump()));
        ServerFrame f = nextFrame(c);
        // Only the payload is shown, so a close with status 1008 reads "close 03 F0".
        if (f.first == 0x88) return "close " + hex(f.payload);
        return f.payload;
    }
};

TEST_F(WebsocketRouterTest, CommandsMatchLikeHttpPaths) {
    answering("/a/{n:[0-9]}");
    answering("/b/**");
    answering("/c/*");
    answering("/d/x");
    answering("/d/{v:.}/y");
    answering("/e");
    auto c = open();
    // [0-9] finds the 1 inside x1y, and n still becomes x1y. "**" takes the rest of the path,
    // percent-decoded, while "*" yields only "one" although "/two" follows. /d/x takes the exact
    // route, and /d/z/y falls to the variable one.
    struct Case {
        std::string cmd;
        std::string want;
    } cases[] = {
        // The pattern is searched, not anchored; the whole segment is kept.
        {"/a/x1y", "/a/{n:[0-9]}|n=x1y"}, {"/b/c/d%20e", "/b/**|*=c/d e"},
        {"/c/one/two", "/c/*|*=one"},     {"/d/x", "/d/x"},
        {"/d/z/y", "/d/{v:.}/y|v=z"},     {"/e", "/e"},
    };
    // All commands share one connection, which also shows that a routed command leaves it open.
    for (const auto& k : cases) EXPECT_EQ(call(*c, k.cmd), k.want) << k.cmd;
}

TEST_F(WebsocketRouterTest, UnroutableCommandsCloseTheWebsocket) {
    answering("/a/{n:[0-9]}");
    answering("/d/x");
    answering("/d/{v:.}/y");
    // The client sees 1008 in each case; only the log tells a variable that failed its pattern, as
    // n does for xy, from a command that has no route.
    struct Case {
        std::string cmd;
        std::string close;
        std::string logged;
    } cases[] = {
        {"/a/xy", "close 03 F0", "Invalid input: URI variable n"},
        {"a/b", "close 03 F0", "Command not found: a/b"},
        // The exact segment wins and is not undone when nothing follows it.
        {"/d/x/y", "close 03 F0", "Command not found: /d/x/y"},
        {"/d", "close 03 F0", "Command not found: /d"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cmd);
        // Each case closes its websocket, so the next one needs a new connection.
        auto c = open();
        EXPECT_EQ(call(*c, k.cmd), k.close);
        EXPECT_TRUE(closes(*c));
        EXPECT_TRUE(log.has(k.logged));
    }
}

TEST_F(WebsocketRouterTest, RegistrationReplacesAndRefusesBadPaths) {
    answering("/twice");
    router.addCmd("/twice", false, [](WebsocketRequest& r) {
        WebsocketPacket p(WebsocketPacket::TEXT);
        p.setData(std::string("second"));
        r.answer(p);
    });
    // The first path lacks the leading slash and the second never closes its brace; they are
    // refused with different exception types.
    EXPECT_THROW(router.addCmd("nope", false, nullptr), std::runtime_error);
    EXPECT_THROW(router.addCmd("/x/{bad", false, nullptr), Router::internalException);
    auto c = open();
    // The earlier handler would have answered "/twice", so this also shows which of the two is in
    // place.
    EXPECT_EQ(call(*c, "/twice"), "second");
}

TEST_F(WebsocketRouterTest, BinaryMessagesGoToTheirHandlerOrAreFinishedUnseen) {
    auto c = open();
    // No binary callback is set at this point, so the message reaches no handler and gets no
    // answer.
    c->send(clientFrame(0x2, "bin"));
    settle();
    // Finished unseen: the close is not held up by it.
    c->send(clientFrame(0x8, ""));
    EXPECT_EQ(nextFrame(*c).first, 0x88);
    EXPECT_TRUE(closes(*c));

    router.setBinaryFrameCb(false, [](WebsocketRequest& r) {
        WebsocketPacket p(WebsocketPacket::BINARY);
        p.setData(std::string("got ") + std::string(r.getData().begin(), r.getData().end()));
        r.answer(p);
    });
    // The first connection is closed by now, so the new callback is tried on a second one.
    auto d = open();
    d->send(clientFrame(0x2, "bin"));
    ServerFrame f = nextFrame(*d);
    // The fin bit plus opcode 2: the answer keeps the type of the packet the handler built.
    EXPECT_EQ(f.first, 0x82);
    EXPECT_EQ(f.payload, "got bin");
}

TEST_F(WebsocketRouterTest, QueuedCommandsGoThroughTheJobQueueHook) {
    answering("/q", true);
    answering("/direct", false);
    int queued = 0;
    // Runs the handler in place, so the hook can be counted without a thread. The hook has to call
    // runHandler itself, or the command would never be answered.
    queue = [&](WebsocketRequest& r) {
        ++queued;
        WebsocketConnection::runHandler(&r);
    };
    auto c = open();
    EXPECT_EQ(call(*c, "/q"), "/q");
    EXPECT_EQ(call(*c, "/direct"), "/direct");
    // Both commands are answered alike, but only the one registered as queued passed through the
    // hook.
    EXPECT_EQ(queued, 1);

    // Without a job-queue function a queued command runs at once.
    WebsocketRouter plain(nullptr);
    plain.addCmd("/q", true, [](WebsocketRequest& r) { r.answer(r); });
    // Sends messages to the local router instead of the fixture's, whose hook would otherwise run
    // the command.
    onMessage = [&](WebsocketRequest& m) { plain.route(m); };
    auto d = open();
    d->send(textFrame("{\"cmd\":\"/q\"}"));
    EXPECT_EQ(nextFrame(*d).payload, "{\"cmd\":\"/q\"}");
}

}  // namespace
