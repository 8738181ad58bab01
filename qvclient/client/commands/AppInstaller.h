#pragma once

#include "Util/BoundedOutput.h"
#include "Util/Json.h"
#include "common/process/Process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

// The web-application installer: fetches an application's PHP installer into
// the cache, runs it with the PHP interpreter as the customer (download mode:
// as the product's own user) and pushes its outcome as
// "wai.<mode>.response" packets on the server link; the requests themselves
// get no reply.
//
// Downloaded installers are decompressed into a temporary name beside their
// place, checked against the request's "sha1" and only then renamed into
// place. Nothing runs as uid 0: a run-as user that resolves to root is
// refused. The "user" of getvars, install and uninstall must be a customer
// account (CustomerAccount); any other is refused before anything is made,
// with "Access denied: " and why as the response's "detail". Root never follows a customer's links: the apps
// directories and the removal of an uninstalled application work on descriptors opened with O_NOFOLLOW below
// the home directory, and the installation log is opened and written as the customer, and only when it is the
// customer's own file with no other name.
//
// An installer's output is hostile: each stream keeps at most
// maxStreamBytes (its head and tail, with a marker where bytes were left
// out), and a response carries at most maxResponseBytes of each.
//
// Threads: the handlers run queued on job-queue worker threads; the
// processes, their time-outs and their completions on the worker's event
// loop (the ProcessRegistry's). The settings below are set at start-up,
// before any request.
class AppInstaller {
public:
    // One installer run. The registry owns it and deletes it after its
    // childExited() has returned.
    class Process : public ::Process {
    public:
        using Completion = std::function<void(int pid, int status)>;

        Process(EventLoop& loop, bool counted, std::string group, unsigned taskId, std::string responseName,
                json&& response);

        void setCompletion(Completion completion);

        // Sends the time-out response, then kills the child; the completion
        // still runs once the child is reaped, so its response always comes
        // second.
        void timeoutHandler() override;
        // Read into the bounded outputs below; the base's stdoutData() and
        // stderrData() stay empty.
        void stdoutReadable(int events) override;
        void stderrReadable(int events) override;
        void childExited(int pid, int status) override;

        // What the child wrote, cut to its bound; at most limit bytes. Loop
        // thread (the completions), like the reading.
        std::string stdoutText(size_t limit = SIZE_MAX) const { return _out.text(limit); }
        std::string stderrText(size_t limit = SIZE_MAX) const { return _err.text(limit); }

        uint32_t taskId;
        std::string responseName;
        json response;
        Completion completion;
        // The identity the installer runs as; its log is written as it.
        uint32_t uid = 0;
        uint32_t gid = 0;

    private:
        void readBounded(Stream stream, BoundedOutput& into);

        BoundedOutput _out;
        BoundedOutput _err;
    };

    // Bounds of an installer's output: kept per stream, and sent per stream
    // in one response.
    static constexpr size_t maxStreamBytes = 1024 * 1024;
    static constexpr size_t maxResponseBytes = 64 * 1024;

    static void addRoutes(QvcpRouter& server);

    static void setPhpPath(const std::string& path);
    // The agent's CA set (concatenated DER certificates) that the maker's
    // update server is verified against.
    static void setCaSet(std::vector<uint8_t> der);

    // Where things live and how long installers may run; defaults are the
    // product's, tests point them elsewhere.
    struct Settings {
        std::string installerDir = "/var/cache/quelvane/installer/";
        std::string downloadsDir = "/var/cache/quelvane/downloads";
        std::string updateServer = "https://apps.quelvane.com";
        std::string runAsDownload = "quelvane";
        double getvarsTimeout = 30;
        double timeout = 60;
        // An installer is one script: anything larger is refused, before and
        // after decompression.
        size_t maxDownload = 16u << 20;
        size_t maxInstaller = 64u << 20;
    };
    static Settings& settings();

    static void getVars(QvcpRequest& request, json& data);
    static void download(QvcpRequest& request, json& data);
    static void install(QvcpRequest& request, json& data);
    static void uninstall(QvcpRequest& request, json& data);

    // Fetches repo/name.gz, decompresses it and stores it at destination once
    // its SHA-1 matches sha1 (hex). False with the reason in error; nothing
    // is left behind then. Transfer failures below HTTP throw the client's
    // std::runtime_error. Blocks up to 10 s. Any thread.
    static bool fetchInstaller(const std::string& repo, const std::string& name, const std::string& sha1,
                               const std::string& destination, std::string& error);

    // What a finished installer run sends; loop thread, never throw.
    static void onGetVarsDone(Process* p, uint32_t taskId, const std::string& name, int status);
    static void onDownloadDone(Process* p, const json& appid);
    static void onInstallDone(Process* p, const json& appid, const std::string& home, const std::string& app);
    static void onUninstallDone(Process* p, const json& appid, const std::string& home,
                                const std::string& app, const std::string& appDir);

    // Starts the installer of one request as the account user, with its
    // primary group and its supplementary groups (never a group looked up
    // by the account's name); see the handlers. Throws std::runtime_error
    // (user, switch, exec) or std::length_error "Process limit reached!".
    // Job-queue thread.
    static void startInstaller(const std::string& mode, const std::string& installer, const std::string& user,
                               const std::string& lang, const std::string& appDir, const json& payload,
                               uint32_t taskId, const std::string& responseName, json&& response,
                               const std::function<Process::Completion(Process*)>& makeCompletion);
};
