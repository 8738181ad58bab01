#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class HttpClient;

// Posts crash reports (JSON) to the crash-report service while the marker file
// exists. Reports queue in memory and leave one at a time, oldest first,
// through one reused HttpClient on the bound event loop; each is sent once,
// failures are logged and dropped.
//
// Threads: submit() from the thread that runs the bound event loop (the
// callbacks run there); the marker operations from any thread.
class CrashReport {
public:
    CrashReport() = delete;

    // additional goes into every report as "additional"; a {"name": "cURL",
    // "version": ""} member of its "libs" array gets the running libcurl's
    // version (Versions::getCurlVersion) when a report is sent.
    static void init(const std::string& url, const nlohmann::json& additional, const std::string& markerFile);
    static bool isEnabled();
    // Creates or removes the marker file; nothing before init(). Throws
    // "Failed to create crash report enabled file: %s".
    static void setEnabled(bool enabled);
    // Queues the report when enabled and starts sending unless a transfer is
    // in flight. When starting fails the exception leaves here, the report is
    // lost and the client is free again for the next one.
    static void submit(nlohmann::json&& report);
    // Posts one report synchronously on the calling thread, outside the queue,
    // giving up after timeoutMs. For a process about to exit, whose loop will
    // not run again. Returns true when the service answered 2xx.
    static bool submitNow(nlohmann::json&& report, long timeoutMs);
    // Posts every report still waiting in the queue synchronously, within
    // timeoutMs in all; a transfer already in flight is left to the loop.
    // Returns the number delivered.
    static size_t flush(long timeoutMs);

    // Called with _clientUsageMtx held.
    static void startSubmission();

private:
    static void prepare(nlohmann::json& report);
    static void transferEnded();
    static bool postNow(nlohmann::json& report, long timeoutMs);

    static std::string _backtraceSubmitUrl;
    static nlohmann::json _additionalBacktracePayload;
    static std::string _crashReportEnabledFile;
    static std::list<nlohmann::json> _crashDumps;
    static std::unique_ptr<HttpClient> _httpClient;
    static bool _httpClientInUse;
    static std::mutex _clientUsageMtx;
};
