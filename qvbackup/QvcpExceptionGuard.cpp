/*
 * Runs a callback so that what it throws ends here as a log line and one report. Each call
 * operator wraps its slot in a closure for invoke(), which returns quietly on success and
 * otherwise turns the exception into a text and a level. report() then logs the text and hands it
 * to the failure handler or, without one, sends it to the agent under the task id.
 */
#include "QvcpExceptionGuard.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Worker.h"

#include <exception>
#include <utility>

QvcpExceptionGuard::QvcpExceptionGuard(uint32_t taskId, std::string name, ExitCb cb, std::string suffix)
    : taskId(taskId), name(std::move(name)), suffix(std::move(suffix)), exitSlot(std::move(cb)) {}
QvcpExceptionGuard::QvcpExceptionGuard(uint32_t taskId, std::string name, TimeoutCb cb, std::string suffix)
    : taskId(taskId), name(std::move(name)), suffix(std::move(suffix)), timeoutSlot(std::move(cb)) {}
QvcpExceptionGuard::QvcpExceptionGuard(uint32_t taskId, std::string name, FtpDataCb cb, std::string suffix)
    : taskId(taskId), name(std::move(name)), suffix(std::move(suffix)), ftpDataSlot(std::move(cb)) {}
QvcpExceptionGuard::QvcpExceptionGuard(uint32_t taskId, std::string name, std::string suffix)
    : taskId(taskId), name(std::move(name)), suffix(std::move(suffix)) {}

QvcpExceptionGuard& QvcpExceptionGuard::onFailure(FailureHandler handler) {
    failureHandler = std::move(handler);
    return *this;
}

void QvcpExceptionGuard::operator()(int exitCode, int signal) const {
    invoke([&] { exitSlot(exitCode, signal); });
}
void QvcpExceptionGuard::operator()() const {
    invoke([&] { timeoutSlot(); });
}
unsigned long QvcpExceptionGuard::operator()(qvbackup::CurlFtp* ftp, char* buf, unsigned long size,
                                             unsigned long count) const {
    return invokeReturning([&] { return ftpDataSlot(ftp, buf, size, count); });
}

// The callers' closures capture their arguments by reference, which holds because the closure runs
// before this returns and is not kept.
void QvcpExceptionGuard::invoke(const std::function<void()>& closure) const {
    Log::level_t level = Log::EMERG;
    std::string text;
    try {
        closure();
        return;
    } catch (...) {
        text = describeCurrentException(level);
    }
    // Reported outside the handler: the exception object is gone by now.
    report(level, text);
}

std::string QvcpExceptionGuard::describeCurrentException(Log::level_t& level) const {
    std::string text;
    level = Log::EMERG;
    try {
        // Rethrows the exception in flight to sort it by type, so this may be called only from
        // inside a catch block: with no exception in flight, throw ends the process. The JSON
        // library's exceptions derive from std::exception and must be caught before it.
        throw;
    } catch (const nlohmann::detail::exception& e) {
        text = std::string("QVCP exception (JSON): ") + e.what() + " (command: " + name;
        level = Log::WARNING;
    } catch (const Qvcp::exception& e) {
        text = std::string("QVCP exception: ") + e.what() + " (command: " + name;
        // By its status: 404 logs at WARNING, 500 at EMERG.
        level = e.status() > 499 ? Log::EMERG : Log::WARNING;
    } catch (const std::exception& e) {
        text = std::string("Uncaught exception: ") + e.what() + " (command: " + name;
    } catch (...) {
        text = "Unknown exception (command: " + name;
    }
    // The branches above leave the bracket open for this: task 7 ends in "(command: x, taskId:
    // 7)", task 0 in "(command: x)".
    if (taskId != 0) text += ", taskId: " + std::to_string(taskId);
    return text + ")";
}

void QvcpExceptionGuard::report(Log::level_t level, const std::string& text) const {
    QV_LOG_NOPOS(level, Log::Category::Default, text);
    if (failureHandler) {
        // Runs outside the try block of invoke(), so a handler must not throw. The return after it
        // keeps the failure from being reported twice.
        failureHandler(text);
        return;
    }
    if (taskId == 0 || !agentClient) return;
    QvcpPacket packet(name + suffix, json{{"success", false}, {"detail", text}}, 1);
    packet.setTaskId(taskId);
    agentClient->send(packet, true);
}
