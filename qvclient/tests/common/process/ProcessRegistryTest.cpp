/*
 * Checks the process registry: its limits for each group, its counters, and when a process is
 * deleted. The registry's state outlives the single test, so each test first hands it a fresh loop
 * through init(), uses group names of its own and compares any totals with those read at its
 * start. In the threaded test a worker creates, executes and arms a probe process, the loop thread
 * drives it to its end, and the probe's destructor wakes the worker waiting in the arming hook.
 */
#include "common/process/ProcessRegistry.h"

#include "Util/EventLoop.h"

#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what it saw when it ended; the registry deletes it afterwards.
class RegistryProbeProcess : public Process {
public:
    // Filled from several threads under `mtx`. It must outlive the probes, whose destructors still
    // write to it.
    struct Sink {
        std::mutex mtx;
        std::condition_variable deleted;
        std::vector<std::string> outputs;
        std::vector<int> signals;
        std::set<int> deletedIds;
    };
    RegistryProbeProcess(EventLoop& loop, bool counted, std::string name, Sink* sink, int id = 0)
        : Process(loop, counted, std::move(name)), _sink(sink), _id(id) {}
    ~RegistryProbeProcess() override {
        std::lock_guard<std::mutex> lock(_sink->mtx);
        _sink->deletedIds.insert(_id);
        // Several workers can be waiting, each for its own id, so all are woken.
        _sink->deleted.notify_all();
    }
    void childExited(int pid, int status) override {
        // The base goes first so that the output and the signal are final when they are recorded.
        Process::childExited(pid, status);
        std::lock_guard<std::mutex> lock(_sink->mtx);
        _sink->outputs.push_back(stdoutData());
        _sink->signals.push_back(signal());
    }

private:
    Sink* _sink;
    int _id;
};

// What the worker thread armed last, for the hook below.
thread_local RegistryProbeProcess::Sink* tArmedSink = nullptr;
// One pair per thread, because the hook takes no arguments and several workers arm at the same
// time.
thread_local int tArmedId = 0;

// Holds the worker in startWatchers() until the loop has completed and
// deleted the process it just armed: whatever startWatchers() touched of
// the process after this point would be freed memory.
void registryWaitForDeletion() {
    if (!tArmedSink) return;
    std::unique_lock<std::mutex> lock(tArmedSink->mtx);
    tArmedSink->deleted.wait_for(lock, std::chrono::seconds(10),
                                 [] { return tArmedSink->deletedIds.count(tArmedId) != 0; });
}

// Creates until the registry refuses (at most `tries`); the number made.
size_t registryFill(const std::string& group, size_t tries, std::vector<Process*>& made) {
    // The result counts this call's creations, not the size of `made`, to which they are appended.
    // A result equal to `tries` means that no refusal was seen.
    for (size_t i = 0; i < tries; ++i) {
        try {
            made.push_back(ProcessRegistry::create(false, group));
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "Process limit reached!");
            return i;
        }
    }
    return tries;
}

// remove() deletes the process as well, so the pointers are dropped afterwards.
void registryRemoveAll(std::vector<Process*>& made) {
    for (Process* p : made) ProcessRegistry::remove(p);
    made.clear();
}

}  // namespace

TEST(ProcessRegistryTest, GroupLimits) {
    EventLoop loop;
    ProcessRegistry::init(&loop);
    // Traced for limits-two: five tries make 2, one removal leaves 1, and of two further tries one
    // succeeds, so `again` is 1.
    struct Case {
        std::string group;
        bool setLimit;
        int limit;
        size_t tries, made;
        // Made after one has left: the group's entry stays, so limit 0 now refuses.
        size_t again;
    };
    const std::vector<Case> cases = {
        // The first creation in a group is never refused.
        {"limits-zero", true, 0, 5, 1, 0},
        {"limits-two", true, 2, 5, 2, 1},
        {"limits-default", false, 0, 150, 100, 1},
        // Compared unsigned: never refuses.
        {"limits-negative", true, -1, 150, 150, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        if (c.setLimit) ProcessRegistry::setLimit(c.group, c.limit);
        // A group without a limit reports 0 although 100 can be made in it, so 0 does not tell an
        // unset limit from one set to 0.
        EXPECT_EQ(ProcessRegistry::getLimit(c.group), c.limit);
        std::vector<Process*> made;
        EXPECT_EQ(registryFill(c.group, c.tries, made), c.made);
        EXPECT_EQ(ProcessRegistry::countInGroup(c.group), c.made);
        for (Process* p : made) EXPECT_EQ(p->name(), c.group);
        ProcessRegistry::remove(made.back());
        made.pop_back();
        EXPECT_EQ(registryFill(c.group, 2, made), c.again);
        registryRemoveAll(made);
        EXPECT_EQ(ProcessRegistry::countInGroup(c.group), 0u);
    }
}

TEST(ProcessRegistryTest, CountsCountedAndUncountedProcesses) {
    EventLoop loop;
    ProcessRegistry::init(&loop);
    uint64_t all = ProcessRegistry::countAll(), counted = ProcessRegistry::countCounted();
    Process* a = ProcessRegistry::create(true, "counts");
    Process* b = ProcessRegistry::create(false, "counts");
    Process* c = ProcessRegistry::create(true, "counts-other");
    EXPECT_TRUE(a->counted());
    EXPECT_FALSE(b->counted());
    EXPECT_EQ(ProcessRegistry::countAll(), all + 3);
    EXPECT_EQ(ProcessRegistry::countCounted(), counted + 2);
    ProcessRegistry::remove(a);
    ProcessRegistry::remove(b);
    EXPECT_EQ(ProcessRegistry::countAll(), all + 1);
    EXPECT_EQ(ProcessRegistry::countCounted(), counted + 1);

    // A process the registry does not hold is refused and nothing changes.
    Process stranger(loop, true, "counts");
    // The matching group name does not help: the object itself must be registered.
    EXPECT_THROW(ProcessRegistry::remove(&stranger), std::out_of_range);
    EXPECT_EQ(ProcessRegistry::countAll(), all + 1);
    EXPECT_EQ(ProcessRegistry::countCounted(), counted + 1);

    ProcessRegistry::remove(c);
    EXPECT_EQ(ProcessRegistry::countAll(), all);
    EXPECT_EQ(ProcessRegistry::countCounted(), counted);
}

// Handlers on worker threads create and start processes; the loop thread
// drives them, and each leaves the registry once it has ended.
TEST(ProcessRegistryTest, WorkerThreadsCreateProcessesTheLoopDrivesAndRemoves) {
    EventLoop loop;
    ProcessRegistry::init(&loop);
    uint64_t all = ProcessRegistry::countAll();
    RegistryProbeProcess::Sink sink;
    constexpr int kThreads = 4, kEach = 5;
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    // Set before the first worker starts and cleared after the last is joined, so no worker reads
    // it while it changes.
    Process::_afterArming = registryWaitForDeletion;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Ids run from 1 to 20 (t = 3, i = 4 gives 1 + 15 + 4); 0 is left for the idle
                // ones.
                int id = 1 + t * kEach + i;
                auto* p = ProcessRegistry::create<RegistryProbeProcess>(true, "workers", &sink, id);
                p->exec("/bin/sh", {"-c", "echo out-" + std::to_string(t) + "-" + std::to_string(i)}, 30);
                // Has to be set before startWatchers(), which calls the hook. After that call `p`
                // may be gone and is not touched again.
                tArmedSink = &sink;
                tArmedId = id;
                p->startWatchers();
                tArmedSink = nullptr;
                ++started;
            }
            // Made but never started: its creator takes it out again.
            auto* idle = ProcessRegistry::create<RegistryProbeProcess>(false, "workers", &sink);
            ProcessRegistry::remove(idle);
        });
    }
    // Both conditions are needed: the group can be empty for a moment between two creations. An
    // idle process may still come and go after this holds; the join settles that.
    bool done = qvtest::runUntil(
        loop, [&] { return started == kThreads * kEach && ProcessRegistry::countInGroup("workers") == 0; });
    for (auto& w : workers) w.join();
    Process::_afterArming = nullptr;
    ASSERT_TRUE(done) << ProcessRegistry::countInGroup("workers");
    // 20 started ids plus one: all four idle processes share id 0, which the set keeps once.
    EXPECT_EQ(sink.deletedIds.size(), size_t(kThreads * kEach + 1));
    EXPECT_EQ(ProcessRegistry::countAll(), all);
    std::lock_guard<std::mutex> lock(sink.mtx);
    ASSERT_EQ(sink.outputs.size(), size_t(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(std::count(sink.outputs.begin(), sink.outputs.end(),
                                 "out-" + std::to_string(t) + "-" + std::to_string(i) + "\n"),
                      1);
}

TEST(ProcessRegistryTest, KillAllEndsEveryRunningProcess) {
    EventLoop loop;
    ProcessRegistry::init(&loop);
    RegistryProbeProcess::Sink sink;
    for (const char* group : {"kill-a", "kill-b"}) {
        auto* p = ProcessRegistry::create<RegistryProbeProcess>(false, group, &sink);
        // Neither the end of sleep nor the 60 s limit comes within the waits below, so the signals
        // recorded are those of killAll.
        p->exec("sleep", {"30"}, 60);
        p->startWatchers();
    }
    // Not started: killAll passes over it.
    Process* idle = ProcessRegistry::create(false, "kill-a");
    std::thread([] { ProcessRegistry::killAll(); }).join();
    EXPECT_TRUE(qvtest::runUntil(
        loop, [&] { return ProcessRegistry::countInGroup("kill-b") == 0; }, 10));
    // The one left is `idle`, a plain Process that adds nothing to the sink.
    EXPECT_TRUE(qvtest::runUntil(
        loop, [&] { return ProcessRegistry::countInGroup("kill-a") == 1; }, 10));
    EXPECT_EQ(sink.signals, (std::vector<int>{SIGKILL, SIGKILL}));
    ProcessRegistry::remove(idle);
}

// Forgotten processes are neither killed nor deleted; the counters stay.
TEST(ProcessRegistryTest, ClearGroupsForgetsWithoutDeleting) {
    EventLoop loop;
    ProcessRegistry::init(&loop);
    uint64_t all = ProcessRegistry::countAll();
    // The registry lets go of it without deleting, so the test owns it. Declared after the loop,
    // it is destroyed before it.
    std::unique_ptr<Process> p(ProcessRegistry::create(false, "clear"));
    ProcessRegistry::setLimit("clear", 1);
    ProcessRegistry::clearGroups();
    EXPECT_EQ(ProcessRegistry::countInGroup("clear"), 0u);
    // This one is never subtracted again, so later tests cannot expect the total to start at 0.
    EXPECT_EQ(ProcessRegistry::countAll(), all + 1);
    EXPECT_EQ(ProcessRegistry::getLimit("clear"), 1);
    EXPECT_THROW(ProcessRegistry::remove(p.get()), std::out_of_range);
}
