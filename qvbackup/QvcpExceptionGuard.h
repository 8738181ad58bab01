#pragma once

#include "Util/Log.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace qvbackup {
class CurlFtp;
}

// Wraps one callback that the event loop, the process layer or curl calls
// after the command handler has returned, so that no exception reaches them.
// A caught exception is logged once ("QVCP exception (JSON): ...", "QVCP
// exception: ...", "Uncaught exception: ..." or "Unknown exception ...", with
// the command and the task id) and then handed to the failure handler when
// one is set: the owner fails its operation with the text and reports it once.
// Without a handler and with a task id, the agent gets `name` + `suffix` with
// {"success": false, "detail": text} through agentClient. The guard never
// throws what the callback threw; a guard whose slot is empty reports the
// empty-function error the same way.
//
// Copied by value into the holder's std::function. Loop thread only.
class QvcpExceptionGuard {
public:
    using ExitCb = std::function<void(int, int)>;
    using TimeoutCb = std::function<void()>;
    using FtpDataCb = std::function<unsigned long(qvbackup::CurlFtp*, char*, unsigned long, unsigned long)>;
    // Receives the logged text of a caught exception.
    using FailureHandler = std::function<void(const std::string&)>;

    QvcpExceptionGuard(uint32_t taskId, std::string name, ExitCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, TimeoutCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, FtpDataCb cb, std::string suffix);
    // Without a slot of its own: for wrap().
    QvcpExceptionGuard(uint32_t taskId, std::string name, std::string suffix);

    // Makes a caught exception fail the owner's operation instead of being
    // reported to the agent by the guard.
    QvcpExceptionGuard& onFailure(FailureHandler handler);

    void operator()(int exitCode, int signal) const;
    void operator()() const;
    // 0 after an exception.
    unsigned long operator()(qvbackup::CurlFtp* ftp, char* buf, unsigned long size,
                             unsigned long count) const;

    // cb under a copy of this guard, whatever its shape: what cb returns, or
    // a value-initialised result (0, nullptr) after a caught exception.
    template <class R, class... Args>
    std::function<R(Args...)> wrap(std::function<R(Args...)> cb) const {
        return [guard = *this, cb = std::move(cb)](Args... args) -> R {
            if constexpr (std::is_void_v<R>) {
                guard.invoke([&] { cb(std::forward<Args>(args)...); });
            } else {
                return guard.invokeReturning([&] { return cb(std::forward<Args>(args)...); });
            }
        };
    }

protected:
    void invoke(const std::function<void()>& closure) const;
    // invoke for a closure with a result: the result, or a value-initialised
    // one (0, nullptr) after a caught exception.
    template <class Closure>
    auto invokeReturning(Closure&& closure) const {
        std::remove_cvref_t<decltype(closure())> result{};
        invoke([&] { result = closure(); });
        return result;
    }

private:
    // The log text and level of the exception in flight.
    std::string describeCurrentException(Log::level_t& level) const;
    void report(Log::level_t level, const std::string& text) const;

    uint32_t taskId;
    std::string name;
    std::string suffix;
    ExitCb exitSlot;
    TimeoutCb timeoutSlot;
    FtpDataCb ftpDataSlot;
    FailureHandler failureHandler;
};

// The one guard of the callbacks that the channels and resources give the
// process layer, the loop and curl for job jobId (its status command is
// statusName + ".status"): a caught exception is logged as above and its text
// handed to failed, which fails the running operation; the agent hears of it
// only through that operation's report. cb is a lambda or function of a
// fixed signature; the result is a std::function of that signature.
template <class Cb>
auto guardJobCallback(unsigned long jobId, const std::string& statusName,
                      QvcpExceptionGuard::FailureHandler failed, Cb cb) {
    QvcpExceptionGuard guard(uint32_t(jobId), statusName, ".status");
    guard.onFailure(std::move(failed));
    return guard.wrap(std::function(std::move(cb)));
}
