#pragma once

#include "Util/Log.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qvbackup {
class Process;
class CurlFtp;
}  // namespace qvbackup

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
    using IoCb = std::function<void(int)>;
    using TimeoutCb = std::function<void()>;
    using FtpCb = std::function<void(qvbackup::CurlFtp*)>;
    using FtpErrorCb = std::function<void(qvbackup::CurlFtp*, CURLcode, const char*)>;
    using FtpDataCb = std::function<unsigned long(qvbackup::CurlFtp*, char*, unsigned long, unsigned long)>;
    // Receives the logged text of a caught exception.
    using FailureHandler = std::function<void(const std::string&)>;

    QvcpExceptionGuard(uint32_t taskId, std::string name, ExitCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, IoCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, TimeoutCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, FtpCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, FtpErrorCb cb, std::string suffix);
    QvcpExceptionGuard(uint32_t taskId, std::string name, FtpDataCb cb, std::string suffix);

    // Makes a caught exception fail the owner's operation instead of being
    // reported to the agent by the guard.
    QvcpExceptionGuard& onFailure(FailureHandler handler);

    void operator()(int exitCode, int signal) const;
    void operator()(int events) const;
    void operator()() const;
    void operator()(qvbackup::CurlFtp* ftp) const;
    void operator()(qvbackup::CurlFtp* ftp, CURLcode code, const char* text) const;
    // 0 after an exception.
    unsigned long operator()(qvbackup::CurlFtp* ftp, char* buf, unsigned long size,
                             unsigned long count) const;

protected:
    void invoke(const std::function<void()>& closure) const;
    unsigned long invokeReturning(const std::function<unsigned long()>& closure) const;

private:
    // The log text and level of the exception in flight.
    std::string describeCurrentException(Log::level_t& level) const;
    void report(Log::level_t level, const std::string& text) const;

    uint32_t taskId;
    std::string name;
    std::string suffix;
    ExitCb exitSlot;
    IoCb ioSlot;
    TimeoutCb timeoutSlot;
    FtpCb ftpSlot;
    FtpErrorCb ftpErrorSlot;
    FtpDataCb ftpDataSlot;
    FailureHandler failureHandler;
};
