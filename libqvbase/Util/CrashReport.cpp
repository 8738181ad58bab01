/*
 * Sends crash reports over HTTP along two paths. submit queues a report and startSubmission begins
 * an asynchronous transfer of the oldest one; when it ends, either callback calls transferEnded,
 * which starts the next or marks the client free. submitNow and flush go through postNow instead,
 * which blocks on an HttpClient of its own and leaves the shared one alone. _clientUsageMtx guards
 * the queue, the shared client and _httpClientInUse. init has to come first, since without a
 * marker file name isEnabled is false and reports are not accepted.
 */
#include "Util/CrashReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Util/HttpClient.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Versions.h"

std::string CrashReport::_backtraceSubmitUrl;
nlohmann::json CrashReport::_additionalBacktracePayload;
std::string CrashReport::_crashReportEnabledFile;
std::list<nlohmann::json> CrashReport::_crashDumps;
std::unique_ptr<HttpClient> CrashReport::_httpClient;
// Stays true between two queued transfers as well; it is cleared when the queue has run empty or
// when submit fails to start.
bool CrashReport::_httpClientInUse = false;
std::mutex CrashReport::_clientUsageMtx;

namespace {

void logResult(const HttpResult& result) {
    if (result.getStatus() >= 200 && result.getStatus() <= 299) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Crash report successfully submitted.");
    } else {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to submit crash report got %d: %s",
                     result.getStatus(), result.getStatusTxt().c_str());
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Bod: %s", result.getBody().c_str());
    }
}

// Sets everything but the callbacks for posting `report`.
void preparePost(HttpClient& client, const std::string& url, const nlohmann::json& report) {
    // The shared client may still carry settings of the previous transfer, so the reset precedes
    // the others. dump() throws on strings that are not valid UTF-8, so callers must expect an
    // exception from here.
    client.reset();
    client.setUrl(url, Http::POST);
    client.setContentType("application/json");
    client.setData(report.dump(), true);
    client.sslVerifyStatus(false);
}

}  // namespace

void CrashReport::init(const std::string& url, const nlohmann::json& additional,
                       const std::string& markerFile) {
    _backtraceSubmitUrl = url;
    _additionalBacktracePayload = additional;
    _crashReportEnabledFile = markerFile;
}

bool CrashReport::isEnabled() {
    return !_crashReportEnabledFile.empty() && ::access(_crashReportEnabledFile.c_str(), F_OK) == 0;
}

void CrashReport::setEnabled(bool enabled) {
    if (_crashReportEnabledFile.empty()) return;
    bool present = ::access(_crashReportEnabledFile.c_str(), F_OK) == 0;
    if (enabled && !present) {
        // Without O_EXCL, a marker that another process created since the access() call is simply
        // opened, not reported as an error.
        int fd = ::open(_crashReportEnabledFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            char buf[256];
            // The return value of strerror_r is printed, so this relies on the GNU form, which
            // returns the message and need not place it in buf.
            throw std::runtime_error(StringUtil::sprintf("Failed to create crash report enabled file: %s",
                                                         strerror_r(errno, buf, sizeof(buf))));
        }
        ::close(fd);
    } else if (!enabled && present) {
        ::unlink(_crashReportEnabledFile.c_str());
    }
}

void CrashReport::prepare(nlohmann::json& report) {
    if (_additionalBacktracePayload.empty()) return;
    // The payload is copied into the report, so filling in the version below leaves the shared
    // original as init stored it.
    nlohmann::json& additional = report["additional"] = _additionalBacktracePayload;
    // The description leaves libcurl's version empty so that starting the
    // program does not load libcurl; sending loads it anyway.
    auto libs = additional.find("libs");
    if (libs == additional.end() || !libs->is_array()) return;
    for (auto& lib : *libs) {
        // An entry without a name yields a null value here, which differs from "cURL", so it is
        // skipped.
        if (!lib.is_object() || lib.value("name", nlohmann::json()) != "cURL") continue;
        auto version = lib.find("version");
        if (version != lib.end() && *version == "") *version = libqvbase::Versions::getCurlVersion();
    }
}

void CrashReport::submit(nlohmann::json&& report) {
    if (!isEnabled()) return;
    std::lock_guard<std::mutex> lock(_clientUsageMtx);
    _crashDumps.push_back(std::move(report));
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Submitting crash report!");
    // The report stays queued; transferEnded picks it up after the running transfer.
    if (_httpClientInUse) return;
    _httpClientInUse = true;
    try {
        startSubmission();
    } catch (...) {
        // Nothing is in flight, so nothing would ever clear the flag.
        _httpClientInUse = false;
        throw;
    }
}

void CrashReport::startSubmission() {
    nlohmann::json report = std::move(_crashDumps.front());
    // Taken off the queue before the steps that can throw, so a report that fails to start is not
    // tried again and cannot block those behind it.
    _crashDumps.pop_front();
    prepare(report);
    if (!_httpClient) _httpClient = std::make_unique<HttpClient>();
    preparePost(*_httpClient, _backtraceSubmitUrl, report);
    // execute runs with _clientUsageMtx held, and both callbacks lock it again in transferEnded.
    // They must therefore be called later, from the event loop; called from inside execute they
    // would deadlock.
    _httpClient->execute(
        [](const HttpResult& result) {
            logResult(result);
            transferEnded();
        },
        [](CURLcode, const char* error) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Curl error while submitting crash report: %s",
                         error);
            transferEnded();
        });
}

void CrashReport::transferEnded() {
    std::lock_guard<std::mutex> lock(_clientUsageMtx);
    // A report that cannot be started is dropped, so the next one still goes.
    while (!_crashDumps.empty()) {
        try {
            // One successful start is enough, as its own callback comes back here for the next
            // report.
            startSubmission();
            return;
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to start crash report submission: %s",
                         e.what());
        }
    }
    _httpClientInUse = false;
}

bool CrashReport::submitNow(nlohmann::json&& report, long timeoutMs) {
    if (!isEnabled()) return false;
    return postNow(report, timeoutMs);
}

bool CrashReport::postNow(nlohmann::json& report, long timeoutMs) {
    try {
        prepare(report);
        HttpClient client;
        preparePost(client, _backtraceSubmitUrl, report);
        // libcurl takes a timeout of 0 as no limit, so zero or less becomes 1 ms. Set after
        // preparePost because that begins by resetting the client.
        client.setOpt(CURLOPT_TIMEOUT_MS, timeoutMs > 0 ? timeoutMs : 1L);
        HttpResult result;
        client.execute(&result);
        logResult(result);
        return result.getStatus() >= 200 && result.getStatus() <= 299;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Curl error while submitting crash report: %s",
                     e.what());
    }
    return false;
}

size_t CrashReport::flush(long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::list<nlohmann::json> waiting;
    {
        std::lock_guard<std::mutex> lock(_clientUsageMtx);
        // Emptying the queue in one swap means the slow posts run without the lock, and a transfer
        // ending meanwhile does not find the same reports and send them twice.
        waiting.swap(_crashDumps);
    }
    size_t delivered = 0;
    for (auto& report : waiting) {
        // Each post gets what remains of the total: with 5000 ms and a first post taking 3000, the
        // second has 2000. When the time is up, the reports left in waiting are discarded with it.
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        if (postNow(report, left)) ++delivered;
    }
    return delivered;
}
