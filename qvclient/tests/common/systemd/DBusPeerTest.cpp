/*
 * Sends method calls, property reads and signal matches over one bus connection to a test peer and
 * checks what the handlers receive. The fixture starts the peer, adds the unit nginx.service and
 * ties the bus to an event loop; replies reach their handlers while a test runs that loop. Several
 * tests rely on the order of messages on one connection: once a later call has its reply, an
 * earlier reply or signal would have arrived too. The last test needs no peer and opens a socket
 * path that does not exist.
 */
#include "common/systemd/DBusBus.h"
#include "common/systemd/DBusMatch.h"
#include "common/systemd/DBusMessage.h"
#include "common/systemd/DBusMethodCall.h"

#include "SystemdBusPeer.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/WatcherPtr.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

class DBusLayerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SYSTEMD_BUS_PEER();
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use bus
        // without checking it for null.
        ASSERT_TRUE(peer.start()) << qvtest::readFile(peer.dir.file("mock.err"));
        ASSERT_TRUE(peer.addUnit("nginx.service"));
        bus = std::make_unique<dBus::Bus>(
            &loop,
            [this](const std::string& m, bool fatal) { errors.push_back(m + (fatal ? " (fatal)" : "")); },
            peer.address);
    }
    // Sends a call and runs the loop until its reply.
    std::optional<dBus::Message> roundTrip(dBus::MethodCall& call) {
        // The handler copies the message, so the reply stays usable after the handler has
        // returned. The result of waitOnBus is not used: without a reply the optional stays empty,
        // and callers check for that with ASSERT_TRUE. The call is pending from sending until its
        // reply has been handled.
        std::optional<dBus::Message> reply;
        call.call([&](dBus::Message& m) {
            reply = m;
            return 0;
        });
        EXPECT_TRUE(call.pending());
        qvtest::waitOnBus(loop, [&] { return reply.has_value(); });
        EXPECT_FALSE(call.pending());
        return reply;
    }

    // The order of these members matters. They are destroyed in reverse, so bus goes first, while
    // the loop it points to, the vector its error callback writes to and the peer still exist.
    qvtest::SystemdBusPeer peer;
    EventLoop loop;
    std::vector<std::string> errors;
    std::unique_ptr<dBus::Bus> bus;
    // systemd writes a character that is not a letter or digit in a unit's object path as an
    // underscore and its hex code. The dot is 0x2e, so nginx.service becomes nginx_2eservice.
    const char* unitPath = "/org/freedesktop/systemd1/unit/nginx_2eservice";
};

}  // namespace

TEST_F(DBusLayerPeer, RepliesBecomeJsonWithVariantsAndDictionaries) {
    dBus::MethodCall all(*bus, "org.freedesktop.systemd1", unitPath, "org.freedesktop.DBus.Properties",
                         "GetAll");
    all.append("s", "org.freedesktop.systemd1.Unit");
    auto reply = roundTrip(all);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->isMethodError(nullptr));
    // The outer array has one entry for each argument of the message. GetAll returns a single
    // dictionary, hence one object, and the variants in it appear as their bare values.
    EXPECT_EQ(reply->getDataJSON(), json::parse(R"([{"ActiveState": "inactive", "Id": "nginx.service",
                                                    "LoadState": "loaded", "Names": ["nginx.service"]}])"));
    // Read twice: the message is read from its start each time.
    EXPECT_EQ(reply->getDataJSON()[0]["Id"], "nginx.service");

    std::optional<dBus::Message> state;
    // getProperty sends the request itself. The returned call must be kept until the reply is in,
    // because destroying a call also drops its handler.
    dBus::MethodCall get =
        bus->getProperty("org.freedesktop.systemd1", unitPath, "org.freedesktop.systemd1.Unit", "ActiveState",
                         [&](dBus::Message& m) {
                             state = m;
                             return 0;
                         });
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return state.has_value(); }));
    EXPECT_EQ(state->getDataJSON(), json::parse(R"(["inactive"])"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(DBusLayerPeer, ErrorRepliesCarryNameAndMessage) {
    dBus::MethodCall call(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", "NoSuchMethod");
    auto reply = roundTrip(call);
    ASSERT_TRUE(reply);
    // A null name matches any error, while a given name matches only that error. The first test
    // shows the other side: a normal reply is false even for null.
    EXPECT_TRUE(reply->isMethodError(nullptr));
    EXPECT_TRUE(reply->isMethodError("org.freedesktop.DBus.Error.UnknownMethod"));
    EXPECT_FALSE(reply->isMethodError("org.freedesktop.systemd1.NoSuchUnit"));
    EXPECT_EQ(reply->getError().first, "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_FALSE(reply->getError().second.empty());
}

TEST_F(DBusLayerPeer, BadArgumentsAndSecondSendAreRefused) {
    // A D-Bus object path must begin with a slash, so the constructor already throws and nothing
    // is sent.
    EXPECT_THROW(dBus::MethodCall(*bus, "org.freedesktop.systemd1", "no/slash", "a.b", "M"),
                 std::runtime_error);
    dBus::MethodCall spoilt(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "GetUnit");
    EXPECT_THROW(spoilt.append("o", "not a path"), std::runtime_error);
    // sd-bus refuses everything on a message after a failed append.
    EXPECT_THROW(spoilt.append("s", "nginx.service"), std::runtime_error);

    dBus::MethodCall call(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", "GetUnit");
    call.append("s", "nginx.service");
    ASSERT_TRUE(roundTrip(call));
    // The reply has already been handled, so these are refused because the call was sent once, not
    // because it is still pending. Another request needs a new MethodCall.
    EXPECT_THROW(call.call([](dBus::Message&) { return 0; }), std::runtime_error);
    EXPECT_THROW(call.append("s", "late"), std::runtime_error);
}

TEST_F(DBusLayerPeer, HandlerExceptionLeavesTheLoopAndBusGoesOn) {
    dBus::MethodCall call(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", "GetUnit");
    call.append("s", "nginx.service");
    // The exception has to come out of loop.run() in the test's own frame, where the loop below
    // catches it.
    call.call([](dBus::Message&) -> int { throw std::logic_error("handler failed"); });
    std::string caught;
    bool expired = false;
    // Without this timer a lost exception would leave the test running for ever. run() may also
    // return before either has happened, so it is called again until one of them has.
    WatcherPtr<EventWatcherOneShotTimer> guard(loop.watchTimerOneShot(60, [&](int) { expired = true; }));
    while (caught.empty() && !expired) {
        try {
            loop.run();
        } catch (const std::logic_error& e) {
            caught = e.what();
        }
    }
    EXPECT_EQ(caught, "handler failed");

    // A new call on the same bus must still get its reply, which shows that the exception did not
    // break the connection or the loop.
    dBus::MethodCall again(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "GetUnit");
    again.append("s", "nginx.service");
    auto reply = roundTrip(again);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getDataJSON(), json::parse(R"(["/org/freedesktop/systemd1/unit/nginx_2eservice"])"));
}

TEST_F(DBusLayerPeer, HandlerMayDestroyOrReplaceItsOwnCall) {
    auto holder =
        std::make_unique<dBus::MethodCall>(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "GetUnit");
    holder->append("s", "nginx.service");
    bool first = false, second = false;
    std::string big(4096, 'x');  // captured by value: freed with the handler if it ran from the call
    // Two handlers run in turn. The first assigns a new call over *holder and so destroys the call
    // it was started from; the second resets holder and destroys its own call.
    holder->call([&, big](dBus::Message&) {
        first = true;
        *holder = bus->getProperty("org.freedesktop.systemd1", unitPath, "org.freedesktop.systemd1.Unit",
                                   "Id", [&, big](dBus::Message& m) {
                                       // The message is read before the reset, so the check does
                                       // not depend on whether it outlives its call.
                                       second = m.getDataJSON() == json::parse(R"(["nginx.service"])");
                                       holder.reset();
                                       return 0;
                                   });
        // The call that was given this handler has been replaced by now. Reading the captured
        // string still works only if the handler is kept alive elsewhere until it returns.
        EXPECT_EQ(big.size(), 4096u);
        return 0;
    });
    // Resetting holder is the last step of the second handler, so a null pointer means that both
    // flags have their final values.
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return holder == nullptr; }));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

TEST_F(DBusLayerPeer, DroppedCallNeverRunsItsHandler) {
    // A suspended peer cannot answer, so the call is certain to be destroyed before its reply
    // arrives. If the peer were running, the reply could come during the single loop turn below
    // and the handler would rightly run.
    peer.suspend();
    bool called = false;
    {
        dBus::MethodCall call(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager", "GetUnit");
        call.append("s", "nginx.service");
        call.call([&](dBus::Message&) {
            called = true;
            return 0;
        });
        qvtest::runOnce(loop);
    }
    peer.resume();
    // A later call's reply arrives after the dropped one would have.
    dBus::MethodCall later(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "GetUnit");
    later.append("s", "nginx.service");
    ASSERT_TRUE(roundTrip(later));
    EXPECT_FALSE(called);
}

TEST_F(DBusLayerPeer, SignalsReachTheMatchUntilItIsDropped) {
    int installed = 0, signals = 0;
    std::string path;
    dBus::Match match = bus->addMatchSignal(
        nullptr, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        [&](dBus::Message& m) {
            // A successful install adds 1 and an error adds 100, so the later check for exactly 1
            // rules out both an error and a second reply.
            installed += m.isMethodError(nullptr) ? 100 : 1;
            return 0;
        },
        [&](dBus::Message& m) {
            ++signals;
            // The unit's path is not given to the match, so it is taken from the message and
            // compared after the wait.
            path = m.getPath();
            // The three arguments of PropertiesChanged are the interface, the changed properties
            // with their values, and the names of properties that became invalid, here none.
            EXPECT_EQ(m.getDataJSON(),
                      json::parse(R"(["org.freedesktop.systemd1.Unit", {"ActiveState": "failed"}, []])"));
            return 0;
        });
    // The state may be changed only after the match is installed, since the bus does not deliver
    // earlier signals to it later.
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return installed > 0; }));
    EXPECT_EQ(installed, 1);
    ASSERT_TRUE(peer.setState("nginx.service", "failed"));
    ASSERT_TRUE(qvtest::waitOnBus(loop, [&] { return signals > 0; }));
    EXPECT_EQ(path, unitPath);

    // Moving hands over the subscription and leaves the source false. Assigning an empty Match
    // then drops it, so the change to active must leave signals at 1.
    dBus::Match moved = std::move(match);
    EXPECT_FALSE(match);
    moved = dBus::Match();
    ASSERT_TRUE(peer.setState("nginx.service", "active"));
    // A round trip after the change: its signal would have come first.
    dBus::MethodCall call(*bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", "GetUnit");
    call.append("s", "nginx.service");
    ASSERT_TRUE(roundTrip(call));
    EXPECT_EQ(signals, 1);
}

TEST(DBusBusOpen, MissingSocketRaisesWithTheReason) {
    qvtest::TempDir dir;
    EventLoop loop;
    std::string text =
        qvtest::errorText([&] { dBus::Bus bus(&loop, nullptr, "unix:path=" + dir.file("none.sock")); });
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    // The constructor threw, so there is no Bus object left. A watcher still registered in the
    // loop would refer to one that no longer exists.
    EXPECT_EQ(loop.watcherCount(), 0u);
}
