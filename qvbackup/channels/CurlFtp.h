#pragma once

#include "Util/WatcherPtr.h"
// The transfer, and with it libcurl's CURLcode that errorCb hands on.
#include "Util/cURLpp.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventWatcherTimer;
class EventWatcherAsync;
struct curl_slist;

namespace qvbackup {

// The settings of one FTP server and one request at a time on it: the upload
// of a file, the download of a file or the deletion of files. A start
// operation sets the request up and returns at once; the data, the connected
// event and the end arrive later through the callbacks, each of which gets the
// object itself first. Every request ends with exactly one call of errorCb or
// finishedCb; a request whose start operation threw ends with none.
//
// TLS is required on the control and the data connection (a server without it
// fails the request); insecure only skips the certificate and host checks.
// With libcurl before 8.9 it is TLS 1.2: those versions end a TLS 1.3 data
// connection so that the server may lose the end of an upload. The password
// goes to libcurl as the login password only, never into a URL.
//
// Without keepAlive an idle watchdog gives a request up once no data has
// moved for idleTimeout seconds (connecting included): it marks the request
// timed out and makes libcurl ask the progress function, which aborts it.
//
// A remote path names the same file for upload, download and DELE: relative
// paths from the login directory, a leading "/" from the server's root.
//
// Loop thread (workerLoop, the loop cURLpp is bound to) only. The owner may
// destroy the object on that thread at any time, also from within its own
// errorCb or finishedCb (then as the callback's last action on it), and may
// start the next request from there.
class CurlFtp {
public:
    using ConnectedCb = std::function<void(CurlFtp*)>;
    using FinishedCb = std::function<void(CurlFtp*)>;
    using ErrorCb = std::function<void(CurlFtp*, CURLcode, const char*)>;
    // Upload: fills the buffer, returns the count, 0 at the end, or libcurl's
    // CURL_READFUNC_PAUSE / CURL_READFUNC_ABORT. Download: consumes size *
    // count bytes and returns that, or CURL_WRITEFUNC_PAUSE; anything else
    // fails the request.
    using DataCb = std::function<unsigned long(CurlFtp*, char*, unsigned long, unsigned long)>;

    // port -1: the standard port. Throws std::runtime_error when host, user
    // or password hold CR, LF or NUL. No network activity.
    CurlFtp(std::string host, int port, std::string user, std::string password, bool insecure, bool keepAlive,
            DataCb dataCb, ErrorCb errorCb, FinishedCb finishedCb);
    ~CurlFtp();
    CurlFtp(const CurlFtp&) = delete;
    CurlFtp& operator=(const CurlFtp&) = delete;

    // Stores the file at path; missing directories are created. A non-empty
    // connected callback replaces the stored one; it runs on a later loop
    // turn once the connection is up and the request still runs. Throws
    // std::out_of_range for an empty path, std::runtime_error for a path with
    // CR, LF or NUL and for set-up errors.
    void startUpload(std::string path, ConnectedCb connected);
    // Fetches the file at path into dataCb; otherwise as startUpload.
    void startDownload(std::string path, ConnectedCb connected);
    // "DELE path" for each path in order, in one request; the first refusal
    // fails it with CURLE_QUOTE_ERROR and sends no further command.
    void deleteFile(std::string path);
    void deleteFiles(const std::vector<std::string>& paths);
    // cURLpp::ALL pauses both directions, cURLpp::CONT continues. Throws
    // "Curl easy pause error: %s".
    void pause(cURLpp::pauseBits bits);
    // Aborts the running request at libcurl's next progress call; it ends in
    // errorCb with CURLE_ABORTED_BY_CALLBACK. Continue a paused transfer so
    // that libcurl gets there.
    void cancel();
    // True once the idle watchdog has given the current (or last) request up.
    bool isTimedOut() const { return idleTimedOut; }
    // A request has started and not ended yet.
    bool isRunning() const { return running; }
    // The current (or last) request got as far as being sent to the server
    // (known only for requests with a connected callback).
    bool wasConnected() const { return reachedServer; }
    // libcurl's pre-request hook: schedules the connected event. Returns 0.
    int preReqCb();

    // "ftp://host[:port]/" and the path, percent-encoded so that libcurl
    // decodes it to the path itself (a leading "/" as "%2F").
    static std::string fileUrl(const std::string& host, int port, const std::string& path);
    // The URL of the directory that holds path, ending in "/".
    static std::string directoryUrl(const std::string& host, int port, const std::string& path);
    // Throws std::runtime_error "Invalid FTP <what>: line breaks are not
    // allowed" when value holds CR, LF or NUL (they would end an FTP command).
    static void checkText(const std::string& value, const char* what);

    // Seconds without data after which the watchdog gives a request up
    // (watchdog mode: keepAlive false). Set before a request starts.
    double idleTimeout = 60;

private:
    struct SlistFree {
        void operator()(curl_slist* list) const;
    };

    void beginRequest(const std::string& path);
    void reset();
    void onComplete();
    void onError(CURLcode code, const char* text);
    void endRequest();
    // One step of an upload or download: the owner's data callback, with
    // the watchdog's activity and the pause state kept up to date.
    size_t passData(char* data, size_t size, size_t count, size_t pauseCode);
    // Starts the request set up; a start that throws ends the request.
    void execute();
    void idleCheck();
    void connectedEvent();
    void kick();

    // Kept alive until the handle that may still point at it is gone.
    std::unique_ptr<curl_slist, SlistFree> quoteList;
    cURLpp curl;
    std::string host;
    int port;
    std::string user;
    std::string password;
    bool insecure;
    WatcherPtr<EventWatcherTimer> idleTimer;
    // Steady-clock seconds of the last data that moved (or of the start).
    double lastActivity = 0;
    bool idleTimedOut = false;
    bool keepAlive;
    ConnectedCb connectedCb;
    FinishedCb finishedCb;
    ErrorCb errorCb;
    DataCb dataCb;
    bool cancelled = false;
    WatcherPtr<EventWatcherAsync> connectedWake;
    // A request runs: started and not yet ended.
    bool running = false;
    // The running request has passed the pre-request hook and its connected
    // event has not been delivered yet.
    bool connectPending = false;
    bool reachedServer = false;
    // libcurl 7.88 watches only the data connection while its TLS handshake
    // is pending, and servers begin that handshake only after the transfer
    // command, whose reply it then never reads: until data moves, the
    // request is nudged now and then (pause and continue make libcurl run
    // it). Never while the owner has paused it.
    WatcherPtr<EventWatcherTimer> kickTimer;
    bool ownerPaused = false;
};

}  // namespace qvbackup
