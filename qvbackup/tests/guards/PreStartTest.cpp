// One account's check threads, held where her file system never answers (a
// latch of the test's here): at most her bound of them, the next of hers
// refused at once while another account's and root's still run, and her
// count going as her held threads end, after their PreStarts are gone.
#include "guards/PreStart.h"

#include "support/EventLoopTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Latch {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(PreStartTest, HerHeldChecksTakeAtMostHerShareAndGoWhenTheyEnd) {
    const auto stallTime = PreStart::stallTime;
    const size_t most = PreStart::maxPerAccount;
    PreStart::stallTime = std::chrono::milliseconds(300);
    PreStart::maxPerAccount = 2;
    constexpr uint32_t her = 4242, him = 4343;
    // Held past the test's end where it fails: never destroyed while a
    // thread waits on it.
    auto latch = std::make_shared<Latch>();
    EventLoop loop;
    std::vector<std::string> refusals;
    auto collect = [&refusals](PreStartResult found) { refusals.push_back(found.refusal); };
    auto held = [latch](PreStartResult&) { latch->wait(); };

    // Two of hers held: one given up by its watch, one whose job is stopped.
    auto first =
        std::make_unique<PreStart>(loop, std::vector<PreStartCheck>{held}, collect, 60.0, "Hers", her);
    auto second =
        std::make_unique<PreStart>(loop, std::vector<PreStartCheck>{held}, collect, 60.0, "Hers", her);
    EXPECT_EQ(PreStart::running(her), 2u);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !refusals.empty(); }));
    EXPECT_EQ(refusals[0], "Hers made no progress for 0 s");
    second.reset();
    first.reset();

    // Her third: refused at once, no thread of hers more.
    refusals.clear();
    PreStart third(loop, {[](PreStartResult&) { ADD_FAILURE() << "her check ran"; }}, collect, 60.0, "Hers",
                   her);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return refusals.size() == 1; }));
    EXPECT_EQ(refusals[0],
              "Hers did not start: 2 checks of files of uid 4242 still run, held by a file "
              "system that does not answer");
    EXPECT_EQ(PreStart::running(her), 2u);

    // His and root's run meanwhile.
    refusals.clear();
    PreStart his(loop, {[](PreStartResult&) {}}, collect, 60.0, "His", him);
    PreStart roots(loop, {[](PreStartResult&) {}}, collect);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return refusals.size() == 2; }));
    EXPECT_EQ(refusals, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(PreStart::running(him), 0u);

    // Her file system answers: her threads end on their own, and her next
    // check runs.
    latch->release();
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return PreStart::running(her) == 0; }));
    refusals.clear();
    PreStart fourth(loop, {[](PreStartResult&) {}}, collect, 60.0, "Hers", her);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return refusals.size() == 1; }));
    EXPECT_EQ(refusals[0], "");
    PreStart::stallTime = stallTime;
    PreStart::maxPerAccount = most;
}

// Root's checks held in her tree: they run again without it, and the
// thread left behind there counts in her share until it ends: her own next
// check is refused while it is full, and root's next walk leaves her trees
// out rather than be held there too. A thread held outside every tree is
// charged to nobody.
TEST(PreStartTest, RootsCheckHeldInHerTreeCountsInHerShare) {
    const auto stallTime = PreStart::stallTime;
    const size_t most = PreStart::maxPerAccount;
    PreStart::stallTime = std::chrono::milliseconds(300);
    PreStart::maxPerAccount = 1;
    static constexpr uint32_t her = 4444;
    auto latch = std::make_shared<Latch>();
    EventLoop loop;
    std::vector<std::string> refusals;
    auto collect = [&refusals](PreStartResult found) { refusals.push_back(found.refusal); };
    auto inHerTree = [latch](PreStartResult& found) {
        if (PreStart::skips("her")) return found.parts.push_back("left out");
        PreStart::at("her", her);
        latch->wait();
        PreStart::at({});
    };

    auto roots =
        std::make_unique<PreStart>(loop, std::vector<PreStartCheck>{inHerTree}, [&](PreStartResult found) {
            EXPECT_EQ(found.parts, std::vector<std::string>{"left out"});
            collect(found);
        });
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !refusals.empty(); }));
    EXPECT_EQ(refusals[0], "");
    roots.reset();
    EXPECT_EQ(PreStart::running(her), 1u);

    refusals.clear();
    PreStart hers(loop, {[](PreStartResult&) { ADD_FAILURE() << "her check ran"; }}, collect, 60.0, "Hers",
                  her);
    std::optional<bool> full;
    PreStart rootsNext(loop, {[&full](PreStartResult&) { full = PreStart::ownerShareFull(her); }}, collect);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return refusals.size() == 2; }));
    EXPECT_NE(std::find(refusals.begin(), refusals.end(),
                        "Hers did not start: 1 checks of files of uid 4444 still run, held by a file "
                        "system that does not answer"),
              refusals.end());
    EXPECT_EQ(full, true);

    // Held outside every tree: the job fails, nobody's share grows.
    auto elsewhere = std::make_shared<Latch>();
    refusals.clear();
    PreStart held(loop, {[elsewhere](PreStartResult&) { elsewhere->wait(); }}, collect);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return refusals.size() == 1; }));
    EXPECT_EQ(refusals[0], "The checks before the tool's start made no progress for 0 s");
    EXPECT_EQ(PreStart::running(her), 1u);

    latch->release();
    elsewhere->release();
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return PreStart::running(her) == 0; }));
    PreStart::stallTime = stallTime;
    PreStart::maxPerAccount = most;
}

}  // namespace
