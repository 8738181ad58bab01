#include "guards/PreStart.h"

#include "guards/OffLoopRun.h"

#include <exception>

struct PreStart::Shared {
    std::vector<PreStartCheck> checks;
    PreStartResult result;
};

PreStart::PreStart(EventLoop& loop, std::vector<PreStartCheck> checks, Then then)
    : shared(std::make_shared<Shared>()) {
    shared->checks = std::move(checks);
    auto work = [s = shared] {
        if (testBefore) testBefore();
        PreStartResult result;
        try {
            for (const PreStartCheck& check : s->checks) check(result);
        } catch (const std::exception& e) {
            result = PreStartResult{};
            result.refusal = e.what();
        } catch (...) {
            result = PreStartResult{};
            result.refusal = "Unknown error while checking before the start";
        }
        s->result = std::move(result);
    };
    // then may destroy this PreStart, and the run with it: it holds what it
    // needs itself.
    auto done = [s = shared, then = std::move(then)] { then(std::move(s->result)); };
    run = std::make_unique<OffLoopRun>(loop, std::move(work), std::move(done), [] {
        if (testAfter) testAfter();
    });
}

PreStart::~PreStart() = default;
