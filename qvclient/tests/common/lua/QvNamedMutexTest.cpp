/*
 * Checks the named mutexes that scripts take through QV.mutex: exclusion between states, forced
 * release when a protected call ends or a state is destroyed, errors on misuse, debug log lines
 * and cleanup. States a and b play two competing scripts. A gate stops one script in the middle of
 * its call while another thread acts, and keeps a list of events in the order they happened. Where
 * b locks and unlocks a name after a is done, the proof lies in its returning at all: a mutex
 * still held would block the test.
 */
#include "common/lua/QvNamedMutex.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <lua.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

using qvtest::eval;

namespace {

// Lets a test hold a Lua script inside its protected call: hold() blocks
// the script until release().
struct Gate {
    // Guards the two flags and the event list. One condition variable serves both directions, so
    // each wait checks its own flag. The flags are never reset, so a second hold() on the same
    // gate would pass straight through once it was released.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    std::vector<std::string> events;

    void event(const std::string& e) {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(e);
    }
    void waitReached() {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is tested first, so this returns at once if the script got to hold()
        // earlier.
        cv.wait(lk, [&] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
};
// Functions registered with Lua receive only a raw state, so they reach the current test's gate
// through this pointer.
Gate* gate;

int hold(lua_State*) {
    std::unique_lock<std::mutex> lk(gate->m);
    gate->reached = true;
    gate->cv.notify_all();
    // Waiting gives up the gate's lock, so other threads can record events and call release()
    // while the script stands still.
    gate->cv.wait(lk, [] { return gate->released; });
    return 0;
}

int event(lua_State* L) {
    // The argument is checked before event() takes the gate's lock, so a Lua error raised here
    // cannot jump over a held lock.
    gate->event(luaL_checkstring(L, 1));
    return 0;
}

class QvNamedMutexTest : public qvtest::LuaTest {
protected:
    QvNamedMutexTest() {
        gate = &g;
        for (QvLua* lua : {&a, &b}) {
            lua_register(lua->getState(), "hold", hold);
            lua_register(lua->getState(), "event", event);
        }
    }
    Gate g;
    QvLua a, b;
};

TEST_F(QvNamedMutexTest, MutexLeftLockedIsForcedOpenWithItsLogLine) {
    qvtest::LogCapture log;
    // The chunk fails while holding 'cfg'; the mutex is forced open before the exception reaches
    // the test.
    EXPECT_THROW(eval(a, "QV.mutex.lock('cfg') error('x')"), QvLua::exception);
    EXPECT_EQ(log.got, std::vector<std::string>{"ERR [LUA]QV.mutex: forcing unlock of mutex 'cfg'"});
    eval(b, "QV.mutex.lock('cfg') QV.mutex.unlock('cfg')");
    // Also after a call that succeeds.
    log.got.clear();
    eval(a, "QV.mutex.lock('cfg')");
    EXPECT_EQ(log.got, std::vector<std::string>{"ERR [LUA]QV.mutex: forcing unlock of mutex 'cfg'"});
    eval(b, "QV.mutex.lock('cfg') QV.mutex.unlock('cfg')");
    log.got.clear();
    // The forced releases also cleared the state's own record, so nothing is left to unlock or
    // log.
    a.unlockMutexes();
    EXPECT_TRUE(log.got.empty());
}

TEST_F(QvNamedMutexTest, MutexLockedInACoroutineBelongsToItsState) {
    qvtest::LogCapture log;
    // A coroutine runs on a lua_State of its own, so the lock must be booked to the main state for
    // the end of the call to find it.
    eval(a, "coroutine.wrap(function() QV.mutex.lock('co') end)()");
    EXPECT_EQ(log.got, std::vector<std::string>{"ERR [LUA]QV.mutex: forcing unlock of mutex 'co'"});
    // The other state gets it at once; before, it waited for ever.
    eval(b, "QV.mutex.lock('co') QV.mutex.unlock('co')");
    // Locked in a coroutine, unlocked by the main chunk of the same state.
    log.got.clear();
    // The unlock comes within the same call, so nothing is left to force open and the log stays
    // empty.
    eval(a, "coroutine.wrap(function() QV.mutex.lock('co') end)() QV.mutex.unlock('co')");
    EXPECT_TRUE(log.got.empty());
}

TEST_F(QvNamedMutexTest, LockingAHeldNameAgainIsAnErrorNotADeadlock) {
    std::string err = qvtest::errorText([&] { eval(a, "QV.mutex.lock('m') QV.mutex.lock('m')"); });
    EXPECT_NE(err.find("QV.mutex.lock('m'): this state already holds the mutex"), std::string::npos) << err;
    eval(b, "QV.mutex.lock('m') QV.mutex.unlock('m')");  // forced open by the failing call
}

TEST_F(QvNamedMutexTest, SecondStateWaitsAndCannotUnlockTheHoldersMutex) {
    // Runs on a thread of its own because hold() blocks it. The lock comes before hold(), so once
    // waitReached returns, 'cfg' is certainly taken.
    std::thread holder(
        [&] { eval(a, "QV.mutex.lock('cfg') hold() event('a unlocks') QV.mutex.unlock('cfg')"); });
    g.waitReached();
    std::string err = qvtest::errorText([&] { eval(b, "QV.mutex.unlock('cfg')"); });
    EXPECT_NE(err.find("QV.mutex.unlock('cfg'): this state does not hold the mutex"), std::string::npos)
        << err;
    std::thread waiter([&] { eval(b, "event('b waits') QV.mutex.lock('cfg') event('b locked')"); });
    // b has announced itself before a lets go; it gets the mutex only after.
    for (;; std::this_thread::yield()) {
        // Held for one pass only and released before the yield, so b can get in to record its
        // event.
        std::lock_guard<std::mutex> lk(g.m);
        if (!g.events.empty()) break;
    }
    g.release();
    holder.join();
    waiter.join();
    // Read without the lock, as both threads are joined. a records its event before it unlocks, so
    // "b locked" cannot come ahead of it.
    EXPECT_EQ(g.events, (std::vector<std::string>{"b waits", "a unlocks", "b locked"}));
}

TEST_F(QvNamedMutexTest, StateDestroyedWhileHoldingAMutexReleasesIt) {
    {
        QvLua c;
        lua_State* L = c.getState();
        // Locked by native code outside any protected call.
        lua_getglobal(L, "QV");
        lua_getfield(L, -1, "mutex");
        lua_getfield(L, -1, "lock");
        lua_pushstring(L, "left");
        lua_call(L, 1, 0);
        // The call used up the function and its argument, which leaves the QV and mutex tables to
        // remove.
        c.pop(2);
    }
    eval(b, "QV.mutex.lock('left') QV.mutex.unlock('left')");
}

TEST_F(QvNamedMutexTest, DebugLogsLockAndUnlockOnlyWhenSwitchedOn) {
    qvtest::LogCapture log;
    // Creates 'd' while logging is off, so its later lock line lacks the note about a new mutex
    // that 'n' gets. Unlocking an unknown name is no error, and it shows up only in the debug log.
    eval(a, "QV.mutex.lock('d') QV.mutex.unlock('d') QV.mutex.unlock('never')");
    EXPECT_TRUE(log.got.empty());
    eval(a,
         "QV.mutex.debug(true) QV.mutex.lock('d') QV.mutex.unlock('d') QV.mutex.lock('n') "
         "QV.mutex.unlock('n') QV.mutex.unlock('never') QV.mutex.lock(7) QV.mutex.unlock(7) "
         "QV.mutex.debug(false)");
    EXPECT_EQ(log.got, (std::vector<std::string>{
                           "DEBUG [LUA]QV.mutex.lock('d')",
                           "DEBUG [LUA]QV.mutex.unlock('d')",
                           "DEBUG [LUA]QV.mutex.lock('n') (creating new mutex)",
                           "DEBUG [LUA]QV.mutex.unlock('n')",
                           "DEBUG [LUA]QV.mutex.unlock('never') FAILED: no mutex known with that name",
                           "DEBUG [LUA]QV.mutex.lock('7') (creating new mutex)",
                           "DEBUG [LUA]QV.mutex.unlock('7')",
                       }));
    // Only a boolean switches logging, and a name must be given as a string or a number; the 7
    // above was accepted and became '7'.
    for (const char* bad : {"QV.mutex.debug(1)", "QV.mutex.lock({})", "QV.mutex.unlock()"}) {
        std::string err = qvtest::errorText([&] { eval(a, bad); });
        EXPECT_NE(err.find("bad argument #1"), std::string::npos) << bad << ": " << err;
    }
}

TEST_F(QvNamedMutexTest, CleanupWaitsForHeldMutexesAndForgetsAll) {
    eval(a, "QV.mutex.lock('x') QV.mutex.unlock('x') QV.mutex.lock('y') QV.mutex.unlock('y')");
    EXPECT_EQ(qv_mutex_count(), 2u);
    std::thread holder([&] { eval(a, "QV.mutex.lock('x') hold() QV.mutex.unlock('x')"); });
    g.waitReached();
    std::thread cleaner([] { qv_mutex_cleanup(); });
    // Must come before the joins: the holder goes on only after it, and cleanup waits until 'x' is
    // unlocked.
    g.release();
    holder.join();
    cleaner.join();
    EXPECT_EQ(qv_mutex_count(), 0u);
}

}  // namespace
