// The guard with the Python QVCP peer as the agent.
#include "BackupTestSupport.h"
#include "QvcpExceptionGuard.h"
#include "Socket/Qvcp/Qvcp.h"

#include <stdexcept>

namespace {

class ExceptionGuard : public backuptest::AgentFixture {};

TEST_F(ExceptionGuard, EachExceptionKindIsLoggedAndReportedOnceWithATaskId) {
    struct Case {
        std::function<void()> thrower;
        const char* prefix;
        const char* level;
    };
    const Case cases[] = {
        {[] { (void)json("x").get<int>(); }, "QVCP exception (JSON): [json.exception.type_error.302]",
         "WARNING"},
        {[] { throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "bad"); }, "QVCP exception: bad", "WARNING"},
        {[] { throw Qvcp::exception(Qvcp::STATUS_INTERNAL_ERROR, "broken"); }, "QVCP exception: broken",
         "EMERG"},
        {[] { throw std::runtime_error("boom"); }, "Uncaught exception: boom", "EMERG"},
        {[] { throw 5; }, "Unknown exception", "EMERG"},
    };
    // Task 0 stands for no task: its text has no taskId part and no packet goes out. Task 42
    // expects both for the same five exceptions.
    for (uint32_t task : {0u, 42u}) {
        for (const Case& c : cases) {
            // Without this, the size check below would count the lines of earlier cases too.
            log.got.clear();
            bool after = false;
            // The callback holds c and after by reference, which is fine because the guard lives
            // no longer than this pass of the loop.
            QvcpExceptionGuard guard(task, "backup.backup", QvcpExceptionGuard::ExitCb([&](int, int) {
                                         c.thrower();
                                         after = true;
                                     }),
                                     ".status");
            guard(1, 0);  // returns normally
            EXPECT_FALSE(after);
            // For task 42 the line ends in " (command: backup.backup, taskId: 42)", for task 0 in
            // " (command: backup.backup)".
            std::string tail = std::string(" (command: backup.backup") + (task ? ", taskId: 42)" : ")");
            ASSERT_EQ(log.got.size(), 1u) << c.prefix;
            const std::string& line = log.got[0];
            // rfind with position 0 is a starts-with test. The JSON library adds its own words
            // after the error id, so only the start and the end of the line are compared.
            EXPECT_EQ(line.rfind(std::string(c.level) + " " + c.prefix, 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
            if (task) {
                json p = nextPacket("backup.backup.status");
                ASSERT_FALSE(p.is_null()) << line;
                EXPECT_EQ(p["task"], 42);
                // The detail is the log line without its level: "WARNING QVCP exception: bad
                // (...)" is cut after the first space and leaves "QVCP exception: bad (...)".
                EXPECT_EQ(p["json"], (json{{"success", false}, {"detail", line.substr(line.find(' ') + 1)}}));
            }
        }
    }
    // Task 0 sent nothing: the marker is the next packet the agent sees.
    QvcpExceptionGuard(7, "backup.init", QvcpExceptionGuard::TimeoutCb(), ".status")();
    // Asked for without a name, so a packet sent by a task 0 case would turn up here in place of
    // the marker.
    json p = nextPacket();
    ASSERT_FALSE(p.is_null());
    EXPECT_EQ(p["cmd"], "backup.init.status");
    EXPECT_EQ(p["task"], 7);
    // An empty std::function throws std::bad_function_call when called, so the marker needs no
    // thrower of its own.
    EXPECT_EQ(p["json"]["detail"], "Uncaught exception: bad_function_call (command: backup.init, taskId: 7)");
    // Nothing is left over, so no exception was reported a second time.
    EXPECT_TRUE(peer->packets().empty());
}

TEST_F(ExceptionGuard, FailureHandlerTakesTheTextInsteadOfAPacket) {
    std::vector<std::string> failed;
    QvcpExceptionGuard guard(42, "backup.restore",
                             QvcpExceptionGuard::TimeoutCb([] { throw std::runtime_error("late"); }),
                             ".status");
    // Set before the copy below is made, as the copy is the one that gets called.
    guard.onFailure([&](const std::string& text) { failed.push_back(text); });
    QvcpExceptionGuard::TimeoutCb held = guard;  // copies keep the handler
    held();
    // The handler gets the same form of text that a packet would carry as its detail, with no log
    // level in front.
    EXPECT_EQ(failed,
              std::vector<std::string>{"Uncaught exception: late (command: backup.restore, taskId: 42)"});
    // Marker again: this guard has no handler and does send. If its packet comes first, task 42
    // sent none.
    QvcpExceptionGuard(8, "backup.init", QvcpExceptionGuard::TimeoutCb(), ".status")();
    json p = nextPacket();
    EXPECT_EQ(p["task"], 8);
}

TEST_F(ExceptionGuard, DataCallbackPassesItsCountAndGivesZeroAfterAThrow) {
    char buf[4];
    QvcpExceptionGuard ok(0, "backup.backup",
                          QvcpExceptionGuard::FtpDataCb([](qvbackup::CurlFtp*, char*, unsigned long s,
                                                           unsigned long n) { return s * n; }),
                          ".status");
    // The callback's own product comes through: 2 * 2 = 4. Neither callback touches buf.
    EXPECT_EQ(ok(nullptr, buf, 2, 2), 4u);
    QvcpExceptionGuard bad(
        0, "backup.backup",
        QvcpExceptionGuard::FtpDataCb([](qvbackup::CurlFtp*, char*, unsigned long,
                                         unsigned long) -> unsigned long { throw std::runtime_error("x"); }),
        ".status");
    EXPECT_EQ(bad(nullptr, buf, 2, 2), 0u);
}

// Any callback shape: its result passes, a throw gives 0 and fails the job's
// operation; the agent gets no packet of its own.
TEST_F(ExceptionGuard, JobCallbackHandsTheTextToTheOperation) {
    std::vector<std::string> failed;
    // The callable's own signature is kept, here (int, const char*) to long, so callers see no
    // difference until it throws.
    auto cb = guardJobCallback(
        42, "backup.backup", [&](const std::string& text) { failed.push_back(text); },
        [](int n, const char*) -> long {
            if (n < 0) throw std::runtime_error("negative");
            return 2 * n;
        });
    EXPECT_EQ(cb(3, "x"), 6);
    // The throw ends in the result type's zero, which a caller cannot tell from a real 0; the
    // failure itself shows only in the text handed over.
    EXPECT_EQ(cb(-1, "x"), 0);
    // One entry after two calls: the call that returned 6 reported nothing.
    EXPECT_EQ(failed,
              std::vector<std::string>{"Uncaught exception: negative (command: backup.backup, taskId: 42)"});
    QvcpExceptionGuard(8, "backup.init", QvcpExceptionGuard::TimeoutCb(), ".status")();
    json p = nextPacket();
    EXPECT_EQ(p["task"], 8);
}

}  // namespace
