/*
 * Runs a list of checks on a separate thread and hands their result, or a refusal, to a callback
 * on the loop thread. Each run's thread and the PreStart meet in a Shared block: the thread
 * reports steps and position through thread-local pointers into it, and look(), called by a timer,
 * compares them to tell progress from a stall. A stall inside a named tree starts a fresh run
 * without that tree, within limits; other stalls and the time limit end in a refusal. A
 * process-wide table counts check threads by account, and a full share refuses the start before
 * any thread exists.
 */
#include "guards/PreStart.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "guards/OffLoopRun.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>

namespace {

// The progress of the check running on this thread.
thread_local std::atomic<uint64_t>* checkSteps = nullptr;
// These pointers are null on a thread that runs no check, which makes step() and at() do nothing
// there and skips() return false.
thread_local std::mutex* checkWhereMutex = nullptr;
thread_local std::string* checkWhere = nullptr;
thread_local const std::vector<std::string>* checkSkip = nullptr;
thread_local std::optional<uint32_t>* checkWhereOwner = nullptr;
thread_local std::optional<uint32_t> checkAccount;

// How often the watch looks.
constexpr double lookEvery = 0.25;

// Each account's check threads still running. Never destroyed: a thread
// held at the process's exit still counts itself out.
struct Running {
    std::mutex mutex;
    std::map<uint32_t, size_t> byAccount;
};
Running& runningThreads() {
    static Running* running = new Running;
    return *running;
}
// An account's entry goes when its count reaches zero, so the map holds only accounts with threads
// still counted.
void countOut(uint32_t account) {
    Running& all = runningThreads();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byAccount.find(account);
    if (it != all.byAccount.end() && --it->second == 0) all.byAccount.erase(it);
}

}  // namespace

// Each run gets its own block, so a thread left behind by an earlier run writes only to its old
// one and cannot disturb the run that replaced it.
struct PreStart::Shared {
    std::vector<PreStartCheck> checks;
    PreStartResult result;
    std::atomic<uint64_t> steps{0};
    std::mutex whereMutex;
    std::string where;
    std::optional<uint32_t> whereOwner;
    // The accounts' trees this run leaves out.
    std::vector<std::string> skip;
    // Under the running threads' mutex: the thread has ended, and the
    // account it was left held for (it counts itself out there).
    bool ended = false;
    std::optional<uint32_t> charged;
};

bool PreStartResult::leavesOut(const std::string& path) const {
    auto plain = [](const std::string& rel) {
        // Both sides are brought to one spelling first: "./a/b/" becomes "a/b". A file entry then
        // matches only itself, while a directory entry "a" also covers "a/b".
        std::string out = std::filesystem::path(rel).lexically_normal().string();
        while (out.starts_with("./")) out.erase(0, 2);
        while (out.size() > 1 && out.ends_with('/')) out.pop_back();
        return out;
    };
    const std::string at = plain(path);
    for (const LeftOut& entry : leftOut) {
        const std::string out = plain(entry.path);
        if (at == out || (entry.directory && StringUtil::pathWithin(at, out))) return true;
    }
    return false;
}

void PreStart::step() {
    // Relaxed order is enough: look() only asks whether the number changed and reads no other data
    // on the strength of it.
    if (checkSteps) checkSteps->fetch_add(1, std::memory_order_relaxed);
}

void PreStart::at(const std::string& where, std::optional<uint32_t> owner) {
    if (!checkWhere) return;
    std::lock_guard<std::mutex> lock(*checkWhereMutex);
    *checkWhere = where;
    *checkWhereOwner = where.empty() ? std::nullopt : owner;
}

bool PreStart::ownerShareFull(uint32_t owner) {
    // The check's own account is exempt here, since the constructor has already held it to the
    // limit.
    if (!checkWhere || checkAccount == owner) return false;
    return running(owner) >= maxPerAccount;
}

bool PreStart::skips(const std::string& tree) {
    // Compared as exact text, so a check must pass the same spelling here as it gave to at().
    return checkSkip && std::find(checkSkip->begin(), checkSkip->end(), tree) != checkSkip->end();
}

size_t PreStart::running(uint32_t account) {
    Running& all = runningThreads();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byAccount.find(account);
    return it == all.byAccount.end() ? 0 : it->second;
}

PreStart::PreStart(EventLoop& loop, std::vector<PreStartCheck> checks, Then then, double timeLimit,
                   std::string what, std::optional<uint32_t> account)
    : loop(loop),
      checks(std::move(checks)),
      then(std::move(then)),
      timeLimit(timeLimit),
      what(std::move(what)),
      account(account) {
    started = std::chrono::steady_clock::now();
    // With the limit at 8, the ninth start is refused. No run exists then and shared stays null;
    // the refusal waits for look(), because the caller does not hold this object yet.
    if (account && running(*account) >= maxPerAccount)
        refusedAtStart = this->what + " did not start: " + std::to_string(maxPerAccount) +
                         " checks of files of uid " + std::to_string(*account) +
                         " still run, held by a file system that does not answer";
    else
        begin();
    watch.reset(loop.watchTimer(
        lookEvery, [this](int) { look(); }, true));
}

void PreStart::begin() {
    shared = std::make_shared<Shared>();
    shared->checks = checks;
    shared->skip = skipped;
    lastSteps = 0;
    // A repeated run gets a full stallTime again, but started is left alone, so timeLimit bounds
    // all runs together.
    lastStep = std::chrono::steady_clock::now();
    // Counted in before the thread can count itself out.
    if (account) {
        Running& all = runningThreads();
        std::lock_guard<std::mutex> lock(all.mutex);
        ++all.byAccount[*account];
    }
    auto work = [s = shared, account = account] {
        checkSteps = &s->steps;
        checkWhereMutex = &s->whereMutex;
        checkWhere = &s->where;
        checkWhereOwner = &s->whereOwner;
        checkSkip = &s->skip;
        checkAccount = account;
        if (testBefore) testBefore();
        PreStartResult result;
        try {
            for (const PreStartCheck& check : s->checks) check(result);
        } catch (const std::exception& e) {
            // What earlier checks found is dropped, so a refusal never travels with half a result.
            result = PreStartResult{};
            result.refusal = e.what();
        } catch (...) {
            result = PreStartResult{};
            result.refusal = "Unknown error while checking before the start";
        }
        s->result = std::move(result);
        checkSteps = nullptr;
        checkWhereMutex = nullptr;
        checkWhere = nullptr;
        checkWhereOwner = nullptr;
        checkSkip = nullptr;
        checkAccount.reset();
        if (account) countOut(*account);
        std::optional<uint32_t> charged;
        {
            Running& all = runningThreads();
            std::lock_guard<std::mutex> lock(all.mutex);
            // Set under the mutex that charge() takes: either charge() sees ended and adds
            // nothing, or this thread sees charged and takes it back below. The extra count is
            // thus removed exactly once.
            s->ended = true;
            charged = s->charged;
        }
        if (charged) countOut(*charged);
    };
    // then may destroy this PreStart, and the run with it: what follows it
    // touches nothing of either.
    auto done = [this] {
        Then next = std::move(this->then);
        PreStartResult result = std::move(shared->result);
        next(std::move(result));
    };
    try {
        run = std::make_unique<OffLoopRun>(loop, std::move(work), std::move(done), [] {
            if (testAfter) testAfter();
        });
    } catch (...) {
        // No thread started, so nothing else would take back the count added above.
        if (account) countOut(*account);
        throw;
    }
}

void PreStart::look() {
    if (!then) return;
    // Must come before anything reads shared, which is null after a refused start.
    if (!refusedAtStart.empty()) {
        PreStartResult result;
        result.refusal = std::move(refusedAtStart);
        Then next = std::move(then);
        return next(std::move(result));
    }
    const auto now = std::chrono::steady_clock::now();
    const uint64_t steps = shared->steps.load(std::memory_order_relaxed);
    if (steps != lastSteps) {
        lastSteps = steps;
        // This is the time of the look, not of the step itself, so a stall may be noticed about
        // one timer interval later than stallTime.
        lastStep = now;
    }
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallTime).count());
    std::string refusal;
    if (now - lastStep >= stallTime) {
        std::string where;
        {
            std::lock_guard<std::mutex> lock(shared->whereMutex);
            where = shared->where;
        }
        // Held in an account's tree: the checks run again without it, once
        // per tree, and the tree is left out.
        if (!where.empty() && skipped.size() < maxSkipped &&
            std::find(skipped.begin(), skipped.end(), where) == skipped.end()) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s made no progress for %s s in %s: checking again without it", what.c_str(),
                         seconds.c_str(), Log::escape(where).c_str());
            skipped.push_back(where);
            // Must precede begin(), which replaces shared: the owner to charge is recorded in the
            // old run's block.
            charge();
            run.reset();
            begin();
            return;
        }
        charge();
        refusal = what + " made no progress for " + seconds + " s";
        if (!where.empty()) refusal += " in " + Log::escape(where);
    } else if (std::chrono::duration<double>(now - started).count() >= timeLimit) {
        refusal = what + " did not end within " + std::to_string(static_cast<long>(timeLimit)) + " s";
    }
    if (refusal.empty()) return;
    // The check's thread is left to end on its own; nothing of it follows.
    // then is last: it may destroy this PreStart, and the watch with it.
    run.reset();
    PreStartResult result;
    result.refusal = std::move(refusal);
    Then next = std::move(then);
    next(std::move(result));
}

void PreStart::charge() {
    std::optional<uint32_t> owner;
    {
        std::lock_guard<std::mutex> lock(shared->whereMutex);
        owner = shared->whereOwner;
    }
    // Nothing to add where the tree has no named owner, or where the thread already counts for
    // that same account.
    if (!owner || owner == account) return;
    Running& all = runningThreads();
    std::lock_guard<std::mutex> lock(all.mutex);
    // An ended thread has passed its last count-out, so a charge now would stay forever; a second
    // charge would be taken back only once.
    if (shared->ended || shared->charged) return;
    shared->charged = owner;
    ++all.byAccount[*owner];
}

// Defined here because destroying the unique_ptr needs the full OffLoopRun type, which the header
// only declares.
PreStart::~PreStart() = default;
