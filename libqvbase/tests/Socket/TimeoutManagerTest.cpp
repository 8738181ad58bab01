/*
 * Drives TimeoutManager with a clock that the tests set themselves and checks firing order,
 * rescheduling, removal, throwing handlers and managers without a loop. An Item appends its name
 * to a shared vector when its timeout runs, and the tests compare that vector with the expected
 * order. Time moves when a test changes fakeNow; the test then lets the loop run or calls
 * timerHandler() directly.
 */
#include "Socket/TimeoutManager.h"

#include "Socket/TimeoutInterface.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using sockettest::LoopTest;

namespace {

struct Item : TimeoutInterface {
    Item(std::string n, std::vector<std::string>* order) : name(std::move(n)), order(order) {}
    // The name is recorded before the hook runs, so an item whose hook throws still shows up in
    // the order.
    void timeoutHandler() override {
        order->push_back(name);
        if (onTimeout) onTimeout();
    }
    void at(int64_t d) { _deadline = d; }
    std::string name;
    std::vector<std::string>* order;
    std::function<void()> onTimeout;
};

class TimeoutManagerTest : public LoopTest {
protected:
    TimeoutManagerTest() {
        // Starting at 5000 keeps even fakeNow - 10 above 0, the value that stands for no deadline.
        qvtest::fakeNow = 5000;
        TimeoutManager::setClock(qvtest::fakeClock);
        manager.init(loop);
    }
    ~TimeoutManagerTest() override { manager.release(); }
    // The deadline has to be set first, because add() is given nothing but the item and takes the
    // deadline from it.
    void add(Item& i, int64_t d) {
        i.at(d);
        manager.add(&i);
    }
    TimeoutManager manager;
    std::vector<std::string> order;
};

TEST_F(TimeoutManagerTest, ExpiresByDeadlineThenInOrderOfAdding) {
    Item a("a", &order), b("b", &order), c("c", &order), d("d", &order);
    add(a, qvtest::fakeNow + 2);
    add(b, qvtest::fakeNow + 1);
    add(c, qvtest::fakeNow + 2);
    add(d, qvtest::fakeNow + 1);
    // The deadlines are now a 5002, b 5001, c 5002 and d 5003. At 5002 b fires first, then a and c
    // in the order they were added, and d stays behind as the one remaining entry.
    add(d, qvtest::fakeNow + 3);  // moved: listed once, at the new place
    EXPECT_EQ(manager.size(), 4u);
    qvtest::fakeNow += 2;
    manager.timerHandler(0);  // the loop timer would fire later in real time
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(manager.size(), 1u);
    add(d, 0);  // only takes it out
    EXPECT_EQ(manager.size(), 0u);
}

TEST_F(TimeoutManagerTest, PastDeadlineFiresOnTheNextIteration) {
    Item a("a", &order);
    add(a, qvtest::fakeNow - 10);
    EXPECT_TRUE(runUntil([&] { return order.size() == 1; }, qvtest::kReadyWait));
}

TEST_F(TimeoutManagerTest, ThrowingHandlerIsLoggedAndOthersStillRun) {
    Item a("a", &order), b("b", &order);
    a.onTimeout = [] { throw std::runtime_error("x"); };
    add(a, qvtest::fakeNow);
    add(b, qvtest::fakeNow);
    runOnce();
    runOnce();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.has("Exception during timeout callback"));
}

TEST_F(TimeoutManagerTest, HandlersMayRescheduleThemselvesAndRemoveOthers) {
    Item a("a", &order), b("b", &order), c("c", &order);
    int runs = 0;
    // The first run, at 5000, puts a behind b at 5001 and takes c out before it is due. The second
    // run removes c again, which must be harmless, and does not reschedule, so the manager ends up
    // empty.
    a.onTimeout = [&] {
        if (++runs == 1) add(a, qvtest::fakeNow + 1);
        manager.remove(&c);
    };
    add(a, qvtest::fakeNow);
    add(b, qvtest::fakeNow + 1);
    add(c, qvtest::fakeNow + 1);
    runOnce();
    runOnce();
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
    qvtest::fakeNow += 1;
    manager.timerHandler(0);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(manager.size(), 0u);
}

TEST_F(TimeoutManagerTest, SecondInitKeepsTheFirstLoop) {
    TimeoutManager other;
    other.init(loop);
    EventLoop* first = &loop;
    other.init(*first);  // nothing changes, no second timer
    Item a("a", &order);
    a.at(qvtest::fakeNow);
    other.add(&a);
    runOnce();
    runOnce();
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    other.release();
}

// A manager that was never bound used to take the deadline and never fire.
TEST_F(TimeoutManagerTest, DeadlineWithoutInitSilentlyNeverFired) {
    TimeoutManager unbound;
    Item a("a", &order);
    a.at(0);
    unbound.add(&a);  // no deadline: nothing to refuse
    a.at(qvtest::fakeNow + 1);
    std::string text = qvtest::errorText([&] { unbound.add(&a); });
    EXPECT_NE(text.find("Item::init(loop) must be called"), std::string::npos) << text;
    EXPECT_THROW(unbound.add(&a), std::logic_error);
    EXPECT_EQ(unbound.size(), 0u);
    unbound.remove(&a);  // destructors call it: never throws
}

}  // namespace
