#include "client/link/ReplyBudget.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "client/ClientChild.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kListing = size_t(8) << 20;
constexpr size_t kBound = size_t(32) << 20;
constexpr unsigned kInFlight = 4;
constexpr size_t kLinkLimit = size_t(256) << 20;
// What the link may hold of answers, well below its limit.
constexpr size_t kLinkBound = size_t(64) << 20;

// The panel link as the agent makes it (its output limit included), a
// router whose queued commands run on threads of their own through the
// budget, and the panel's end, which reads only when the test says so.
class ReplyBudgetTest : public qvcptest::QvcpLoopTest {
protected:
    ReplyBudgetTest()
        : router([this](QvcpRequest& request) { dispatch(request); }, &ClientChild::fillErrorReply),
          link(
              "QVCP", loop,
              [this](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  connection->boundOutput(kLinkLimit, 0);
                  connection->setRequestCompleteCb([this](QvcpRequest& request) { router.route(request); });
                  return connection;
              },
              nullptr),
          budget(
              loop, kBound, kInFlight, [this] { return link.streamPosition(); }, kLinkBound) {
        link.setDisconnectCb([this](ProtocolClient&) {
            dropped = true;
            return false;
        });
        ServerLink::setClient(&link);
        ServerLink::setReplyBudget(&budget);
        // A listing of 8 MiB, as a large directory gives.
        router.addCmd("T.list", true, [this](QvcpRequest& request, json&) {
            answerCommandStatus(request, json{{"success", true}, {"data", std::string(kListing, 'l')}});
            ++answered;
        });
        // An upload's command: it answers nothing itself (its transfer's
        // status comes later, on a link of its own).
        router.addCmd("T.upload", true, [this](QvcpRequest&, json&) { ++answered; });
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        reader = std::make_unique<qvcptest::PeerReader>(panel);
    }
    ~ReplyBudgetTest() override {
        budget.endWaits();
        for (auto& t : workers) t.join();
        ServerLink::setReplyBudget(nullptr);
        ServerLink::setClient(nullptr);
        close(panel);
    }

    void dispatch(QvcpRequest& request) {
        const std::string customer = request.getDataJson().value("username", "");
        budget.admit(request, customer, [this, &request, customer] {
            ++started;
            if (customer == "b") otherStarted = true;
            std::lock_guard<std::mutex> lock(workersMutex);
            workers.emplace_back([&request] { QvcpRouter::execJobqueue(request); });
        });
    }
    void send(const std::string& customer, uint32_t task, const std::string& cmd = "T.list") {
        const std::string bytes = qvcptest::wire(cmd, json{{"username", customer}}.dump(), task);
        ASSERT_EQ(write(panel, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    QvcpRouter router;
    ProtocolClient link;
    ReplyBudget budget;
    int panel = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
    std::atomic<unsigned> started{0};
    std::atomic<unsigned> answered{0};
    std::atomic<bool> otherStarted{false};
    std::mutex workersMutex;
    std::vector<std::thread> workers;
    bool dropped = false;
};

// An answer waiting for room named its request by address and looked at it
// on every turn: a request that went meanwhile, on another thread, was read
// after it was freed, and a later request at the same address took its
// place in the table. Requests are named by id; the answer stops waiting
// once its request is aborted (its link closed) or has gone, or the link
// ended.
TEST(ReplyBudgetEntries, AnAnswerWaitingForRoomEndsWhenItsRequestOrLinkGoesOnAnotherThread) {
    EventLoop loop;
    int connection = 0;
    std::mutex positionMutex;
    // 5,000 bytes unwritten on a link whose bound is 4,000: every answer
    // waits.
    const ProtocolClient::StreamPosition full{&connection, 0, 5000, 1};
    ProtocolClient::StreamPosition position = full;
    ReplyBudget budget(
        loop, 1000, 4,
        [&] {
            std::lock_guard<std::mutex> lock(positionMutex);
            return position;
        },
        4000);
    enum End { ABORTED, DESTROYED, LINK_ENDED };
    for (End end : {ABORTED, DESTROYED, LINK_ENDED}) {
        SCOPED_TRACE(int(end));
        {
            std::lock_guard<std::mutex> lock(positionMutex);
            position = full;
        }
        auto request = std::make_unique<QvcpRequest>(nullptr);
        budget.admit(*request, "a", [] {});
        const QvcpRequest& waiting = *request;
        std::atomic<bool> returned{false};
        std::thread job([&] {
            budget.awaitRoom(waiting, 100);
            returned = true;
        });
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return budget.waiting() == 1; }));
        EXPECT_FALSE(returned);
        switch (end) {
            case ABORTED:
                request->abort();
                break;
            case DESTROYED:
                request.reset();
                break;
            case LINK_ENDED: {
                std::lock_guard<std::mutex> lock(positionMutex);
                position = {};
                break;
            }
        }
        job.join();
        EXPECT_EQ(budget.waiting(), 0u);
        request.reset();
        EXPECT_EQ(budget.customers(), 0u) << "nothing of hers is left";
    }
}

}  // namespace

// One customer's 40 listings of 8 MiB (320 MiB, past the link's limit)
// while the panel reads nothing: hers wait in the budget, not on the link,
// another customer's command runs at once, and once the panel reads every
// answer arrives, the other customer's well before the last of hers.
TEST_F(ReplyBudgetTest, OneCustomersLargeRepliesNeverFillTheLink) {
    constexpr unsigned kHers = 40;
    size_t most = 0;
    for (unsigned i = 1; i <= kHers; ++i) send("a", i);
    // Hers up to the bounds run; the rest wait for them to drain.
    ASSERT_TRUE(runUntil([&] {
        most = std::max(most, link.pendingBytes());
        return budget.held() > 0 && link.pendingBytes() >= kBound;
    })) << "started "
        << started << ", held " << budget.held() << ", on the link " << link.pendingBytes();
    send("b", 1000);
    ASSERT_TRUE(runUntil([&] {
        most = std::max(most, link.pendingBytes());
        return otherStarted.load();
    }));
    EXPECT_GT(budget.held(), 0u);

    std::vector<uint32_t> order;
    while (order.size() < kHers + 1 && !dropped) {
        most = std::max(most, link.pendingBytes());
        qvcptest::Packet p;
        bool got = reader->take(p);
        if (!got) {
            ASSERT_TRUE(runUntil([&] { return (got = got || reader->take(p)) || dropped; }))
                << order.size() << " answers";
            if (!got) break;
        }
        EXPECT_EQ(p.cmd, "T.list.status");
        order.push_back(p.task);
    }
    EXPECT_FALSE(dropped);
    ASSERT_EQ(order.size(), kHers + 1);
    // Never near the link's limit: her bound plus her replies in flight,
    // and the other customer's one.
    EXPECT_LE(most, kBound + (kInFlight + 2) * (kListing + 64));
    const size_t otherAt = size_t(std::find(order.begin(), order.end(), 1000u) - order.begin());
    // Ahead of it: hers within the bound, hers in flight, and what the
    // socket itself held; not the 40 of a link in the order made.
    EXPECT_LE(otherAt, (kBound + kInFlight * kListing) / kListing + 4) << "answer " << otherAt;
    EXPECT_EQ(budget.held(), 0u);
}

// Each customer was bounded (32 MiB and 4 in flight), the link not: five
// customers' listings of 8 MiB with a panel that reads nothing passed the
// link's 256 MiB and closed it with every answer in flight. Answers now
// wait on their threads once the link holds its bound, and every one
// arrives when the panel reads.
TEST_F(ReplyBudgetTest, ManyCustomersLargeRepliesWaitInsteadOfClosingTheLink) {
    constexpr unsigned kCustomers = 5, kEach = 12;
    for (unsigned c = 0; c < kCustomers; ++c)
        for (unsigned i = 1; i <= kEach; ++i) send("c" + std::to_string(c), 100 * c + i);
    // Every command handed on has answered or waits for room: nothing more
    // reaches the link until the panel reads.
    ASSERT_TRUE(runUntil([&] {
        const size_t waiting = budget.waiting();
        return waiting > 0 && started == answered + waiting;
    })) << "started "
        << started << ", answered " << answered << ", waiting " << budget.waiting();
    EXPECT_FALSE(dropped);
    EXPECT_LE(link.pendingBytes(), kLinkBound);
    EXPECT_GT(budget.held(), 0u);

    size_t most = 0;
    std::vector<unsigned> perCustomer(kCustomers);
    unsigned got = 0;
    while (got < kCustomers * kEach && !dropped) {
        most = std::max(most, link.pendingBytes());
        qvcptest::Packet p;
        bool taken = reader->take(p);
        if (!taken) {
            ASSERT_TRUE(runUntil([&] { return (taken = taken || reader->take(p)) || dropped; }))
                << got << " answers";
            if (!taken) break;
        }
        EXPECT_EQ(p.cmd, "T.list.status");
        perCustomer.at(p.task / 100)++;
        ++got;
    }
    EXPECT_FALSE(dropped);
    EXPECT_LE(most, kLinkBound);
    for (unsigned c = 0; c < kCustomers; ++c) EXPECT_EQ(perCustomer[c], kEach) << c;
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// Commands that answer through a transfer's status, not on the panel link,
// counted as in flight until their request went, which is when the panel
// sends again: of her 12 uploads 4 started and the rest waited through the
// panel's silence. A command whose handler has returned is in flight no
// more.
TEST_F(ReplyBudgetTest, CommandsAnsweringElsewhereLeaveNoPlaceInFlightOnceHandled) {
    constexpr unsigned kUploads = 3 * kInFlight;
    for (unsigned i = 1; i <= kUploads; ++i) send("a", i, "T.upload");
    EXPECT_TRUE(runUntil([&] { return answered == kUploads; }))
        << "started " << started << ", handled " << answered << ", held " << budget.held();
    EXPECT_EQ(budget.held(), 0u);
}

// Answers waiting for room while the panel went away waited for a link
// that would write nothing more: their requests never finished, so the
// closed link never ended and was never made again. They go once the link
// has closed, and the link ends.
TEST_F(ReplyBudgetTest, AnswersWaitingForRoomGoWhenTheLinkCloses) {
    constexpr unsigned kCustomers = 5, kEach = 12;
    for (unsigned c = 0; c < kCustomers; ++c)
        for (unsigned i = 1; i <= kEach; ++i) send("c" + std::to_string(c), 100 * c + i);
    ASSERT_TRUE(runUntil([&] {
        const size_t waiting = budget.waiting();
        return waiting > 0 && started == answered + waiting;
    })) << "started "
        << started << ", answered " << answered << ", waiting " << budget.waiting();

    ASSERT_EQ(shutdown(panel, SHUT_RDWR), 0);
    ASSERT_TRUE(runUntil([&] { return dropped; })) << "waiting " << budget.waiting();
    EXPECT_EQ(budget.waiting(), 0u);
}

// The budget kept an entry for every name the panel ever used (1.5 KB
// each, for the worker's life) and walked all of them on every reply once
// anything was held. An entry now goes with the last thing of its owner it
// counts: a reply unwritten, a command in flight, a command held.
TEST(ReplyBudgetEntries, AnEntryGoesWhenNothingOfItsOwnerIsHeld) {
    EventLoop loop;
    int connection = 0;
    ProtocolClient::StreamPosition position{&connection, 0, 0};
    ReplyBudget budget(
        loop, 1000, 1, [&] { return position; }, 4000);
    auto answer = [&](QvcpRequest& request, size_t bytes) {
        position.queuedEnd += bytes;
        budget.replied(request, bytes);
    };

    // Thirty thousand names, each answered; once the link has written the
    // answers nothing of them is left.
    for (int i = 0; i < 30000; ++i) {
        QvcpRequest request(nullptr);
        bool ran = false;
        budget.admit(request, "domain:n" + std::to_string(i) + ".test", [&] { ran = true; });
        ASSERT_TRUE(ran);
        answer(request, 10);
    }
    EXPECT_EQ(budget.customers(), 30000u) << "unwritten answers count";
    position.written = position.queuedEnd;
    EXPECT_EQ(budget.customers(), 0u);

    // A reply unwritten keeps its entry until written.
    {
        QvcpRequest request(nullptr);
        budget.admit(request, "a", [] {});
        answer(request, 100);
    }
    EXPECT_EQ(budget.unsent("a"), 100u);
    EXPECT_EQ(budget.customers(), 1u);
    position.written = position.queuedEnd;
    EXPECT_EQ(budget.customers(), 0u);

    // A command in flight, and one held behind it, keep theirs until the
    // last has gone.
    auto first = std::make_unique<QvcpRequest>(nullptr);
    auto second = std::make_unique<QvcpRequest>(nullptr);
    bool secondRan = false;
    budget.admit(*first, "b", [] {});
    budget.admit(*second, "b", [&] { secondRan = true; });
    EXPECT_EQ(budget.held(), 1u);
    first.reset();
    EXPECT_EQ(budget.customers(), 1u);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return secondRan; }));
    EXPECT_EQ(budget.customers(), 1u);
    second.reset();
    EXPECT_EQ(budget.customers(), 0u);
}

// A link made again may get the address of the one that went, and its
// stream starts again at 0: what was counted on the old one stayed counted
// against offsets the new stream had not reached, holding her commands
// (and her answers) until the new link had written as much. What the old
// link held is dropped once the link is another, whatever its address.
TEST(ReplyBudgetEntries, ALinkMadeAgainAtTheSameAddressStartsAfresh) {
    EventLoop loop;
    int connection = 0;
    ProtocolClient::StreamPosition position{&connection, 0, 0, 1};
    ReplyBudget budget(
        loop, 1000, 4, [&] { return position; }, 4000);
    QvcpRequest first(nullptr), second(nullptr);
    budget.admit(first, "a", [] {});
    position.queuedEnd += 1500;
    budget.replied(first, 1500);
    bool secondRan = false;
    budget.admit(second, "a", [&] { secondRan = true; });
    EXPECT_EQ(budget.held(), 1u) << "past her bound";

    // The old link went with its 1,500 bytes unwritten; the new one has the
    // same address and has written nothing yet.
    position = ProtocolClient::StreamPosition{&connection, 0, 0, 2};
    EXPECT_EQ(budget.unsent("a"), 0u);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return secondRan; }));
    EXPECT_EQ(budget.held(), 0u);
}

// A thread that read the link's position just before the link was made
// again, and took the lock after replies had been counted on the new one,
// took them for the old link's and dropped them: another customer's
// unwritten bytes were forgotten, and she went past her bound. A position
// older than the link counted on changes nothing.
TEST(ReplyBudgetEntries, APositionReadBeforeTheLinkWasMadeAgainDropsNothing) {
    EventLoop loop;
    int connection = 0;
    ProtocolClient::StreamPosition position{&connection, 0, 0, 2};
    std::optional<ProtocolClient::StreamPosition> readEarlier;
    ReplyBudget budget(
        loop, 1000, 4,
        [&] {
            if (!readEarlier) return position;
            const ProtocolClient::StreamPosition old = *readEarlier;
            readEarlier.reset();
            return old;
        },
        4000);
    QvcpRequest hers(nullptr), his(nullptr), hisNext(nullptr);
    budget.admit(hers, "a", [] {});
    budget.admit(his, "b", [] {});
    position.queuedEnd += 1500;
    budget.replied(his, 1500);
    ASSERT_EQ(budget.unsent("b"), 1500u);

    // Her reply's thread read the position of the link before this one.
    readEarlier = ProtocolClient::StreamPosition{&connection, 9000, 9100, 1};
    budget.replied(hers, 100);
    EXPECT_EQ(budget.unsent("b"), 1500u);
    bool ran = false;
    budget.admit(hisNext, "b", [&] { ran = true; });
    EXPECT_FALSE(ran) << "past his bound";
}

// Each name of the group of names no one can tell the customer of counted
// as a customer when the link's bound was divided: her answers under 80
// database and domain names cut a named customer's share to an 81st and
// held his next command after 1,500 bytes, while her names each had a
// share of their own. The group now counts as one customer, held to that
// one share together.
TEST(ReplyBudgetEntries, NamesOfAGroupShareOneShareOfTheLink) {
    EventLoop loop;
    int connection = 0;
    ProtocolClient::StreamPosition position{&connection, 0, 0, 1};
    ReplyBudget budget(
        loop, 4000, 4, [&] { return position; }, 4000);
    std::vector<std::unique_ptr<QvcpRequest>> requests;
    auto answered = [&](const std::string& customer, size_t bytes, const std::string& group) {
        requests.push_back(std::make_unique<QvcpRequest>(nullptr));
        bool ran = false;
        budget.admit(
            *requests.back(), customer, [&] { ran = true; }, group);
        EXPECT_TRUE(ran) << customer;
        position.queuedEnd += bytes;
        budget.replied(*requests.back(), bytes);
    };
    for (int i = 0; i < 80; ++i) answered("db:s1/her" + std::to_string(i), 30, "by-name");
    answered("account:b", 1500, "");

    // Two shares of 2,000: his next command runs.
    QvcpRequest hisNext(nullptr);
    bool hisRan = false;
    budget.admit(hisNext, "account:b", [&] { hisRan = true; });
    EXPECT_TRUE(hisRan);
    // Her 80 names hold 2,400 together: past the group's one share, a new
    // name of it waits until the link has written them.
    QvcpRequest another(nullptr);
    bool anotherRan = false;
    budget.admit(
        another, "domain:new.test", [&] { anotherRan = true; }, "by-name");
    EXPECT_FALSE(anotherRan);
    position.written = position.queuedEnd;
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return anotherRan; }));
}
