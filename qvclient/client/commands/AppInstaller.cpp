/*
 * Runs application installer scripts with PHP under a chosen account and reports their outcome
 * over the server link. A request handler checks its payload, makes sure of the script on disk and
 * calls startInstaller(), which builds arguments and environment, switches the user and starts a
 * Process. The handler returns while the script runs; the process gathers bounded output, and at
 * the child's end the completion of that mode parses it and sends the response. A time-out is
 * answered by the process itself. The PHP path and the CA set are shared state behind aiMutex.
 */
#include "client/commands/AppInstaller.h"

#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/BoundedOutput.h"
#include "Util/Date.h"
#include "Util/Hash.h"
#include "Util/HttpClient.h"
#include "Util/HttpResult.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UUID.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/commands/CustomerAccount.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"
#include "common/host/Util.h"
#include "common/process/CustomerFile.h"
#include "common/process/ProcessRegistry.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Installer output in one log line.
constexpr size_t kLogBytes = 4096;
// Read readiness as the stream watchers report it (EV_READ).
constexpr int kReadable = 1;

// Guards the two values below. Readers copy them under the lock and work on the copy, so a setter
// may replace them while an installer starts or a transfer runs.
std::mutex aiMutex;
std::string aiPhpPath;
std::vector<uint8_t> aiCaSet;

std::string aiErrText(int err) {
    return std::generic_category().message(err);
}

// Task id 0 stands for none and is left off the packet. When the link does not take the packet,
// the log line is all that remains: nothing here keeps it for another try.
void aiSend(const std::string& name, const json& data, uint32_t taskId = 0, bool logIt = false) {
    QvcpPacket packet(name, data, 1);
    if (taskId != 0) packet.setTaskId(taskId);
    if (logIt) packet.logDump();
    if (!ServerLink::send(packet))
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "No server link for %s", name.c_str());
}

// One path component: not empty, no "/", not "." or "..".
void aiRequireComponent(const std::string& value, const char* what) {
    // NUL is refused as well: a std::string carries it along, but a system call ends the path
    // there, so a name with a NUL after "shop" would be checked whole and then act on "shop".
    if (value.empty() || value.find('/') != std::string::npos || value == "." || value == ".." ||
        value.find('\0') != std::string::npos)
        throw std::runtime_error(std::string("invalid ") + what);
}

// An absolute path without ".." components.
void aiRequireHome(const std::string& home) {
    if (home.empty() || home[0] != '/' || home.find('\0') != std::string::npos)
        throw std::runtime_error("invalid home");
    // Compared part by part, so "/home/a..b" passes while "/home/../etc" throws.
    for (const auto& part : StringUtil::split(home, "/"))
        if (part == "..") throw std::runtime_error("invalid home");
}

// Letters, digits and underscore, no digit in front: "DB_HOST2" passes, "2DB" and "A=B" do not. An
// "=" inside a key would end the variable's name too early once key and value are joined.
bool aiIsEnvName(const std::string& key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Follows links, and any failure of stat() counts as not there, a denied path included.
bool aiExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The home directory H, not through a final link.
UniqueFd aiOpenHome(const std::string& home) {
    UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error("Failed to open home directory: " + aiErrText(errno));
    return fd;
}

// Gives an invalid descriptor instead of throwing, so that each caller decides whether a missing
// directory is an error. A link under that name is not followed and fails like a missing one.
UniqueFd aiOpenDirAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Looks at the entry itself and not at a link's target: a dangling link exists here, so no
// directory is made over it.
bool aiExistsAt(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Creates name below dirFd for the customer uid (primary group gid), then
// gives it group and mode: made as the customer (CustomerFile), so a
// directory exchanged for the new one in between is not the customer's to
// be handed anything, and every step on a descriptor, never through a link.
void aiMakeDir(int dirFd, const std::string& name, uid_t uid, gid_t gid, gid_t group, mode_t mode) {
    const char* step = "mkdir";
    const UniqueFd fd(CustomerFile::makeDirectory(dirFd, name, uid, gid, group, mode, &step));
    if (fd.valid()) return;
    // Kept before any string is built, since an allocation may change errno.
    const std::string err = aiErrText(errno);
    // Compared as strings, because two plain character pointers would be compared by address. A
    // step other than chown and chmod is reported as "create".
    const std::string what = step == std::string("chown")   ? "chown"
                             : step == std::string("chmod") ? "chmod"
                                                            : "create";
    throw std::runtime_error(
        StringUtil::sprintf("Failed to %s apps directory: %s", what.c_str(), err.c_str()));
}

// H/logs/appinstall.log for appending, a regular file only; invalid with a
// WARNING when it cannot be had.
UniqueFd aiOpenInstallLog(const std::string& home) {
    // Goes down one component at a time, each opened relative to the descriptor before it, so a
    // link put in the place of the home's last component or of logs does not divert the path. A
    // home that cannot be opened throws, unlike a missing logs directory.
    UniqueFd homeFd = aiOpenHome(home);
    UniqueFd logs = aiOpenDirAt(homeFd.get(), "logs");
    if (!logs.valid()) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "No logs directory in %s: %s", home.c_str(),
                     aiErrText(errno).c_str());
        return UniqueFd();
    }
    UniqueFd fd(CustomerFile::open(logs.get(), "appinstall.log", O_WRONLY | O_APPEND | O_CREAT, 0644));
    if (!fd.valid())
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to open %s/logs/appinstall.log: %s",
                     home.c_str(), aiErrText(errno).c_str());
    return fd;
}

// A short write goes on where it stopped: of 10000 bytes with 4096 taken, the next call offers the
// remaining 5904. An interrupted call is repeated; any other failure ends the writing without a
// word, so a full disk costs log text but not the response.
void aiWriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Appends text to the installation log as the customer the installer ran
// as, so that root never writes where a customer's link leads; a log that
// is not the customer's own or has a second name (a hard link) is left
// alone. Install sets the log's mode. Never throws.
void aiAppendInstallLog(const AppInstaller::Process& p, const std::string& home, const std::string& text,
                        bool setMode) {
    try {
        UserSwitchLock customer(p.uid, p.gid);
        customer.lock();
        UniqueFd log = aiOpenInstallLog(home);
        if (!log.valid()) return;
        struct stat st {};
        // Asked of the open descriptor and not of the path, so the file that passes is the one
        // written to, whatever the path names by then.
        if (::fstat(log.get(), &st) != 0 || st.st_uid != p.uid || st.st_nlink != 1) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Not writing %s/logs/appinstall.log: not the customer's own file", home.c_str());
            return;
        }
        // The mode given to open() is reduced by the umask and has no effect on a file that
        // already exists; this sets it in both cases.
        if (setMode) ::fchmod(log.get(), 0644);
        aiWriteAll(log.get(), text);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%s", e.what());
    }
}

// Installer output as it goes into a response.
std::string aiCut(const std::string& text) {
    return BoundedOutput::cut(text, AppInstaller::maxResponseBytes);
}

std::string aiStamp() {
    return Date().format("%a, %d %b %Y %T %z");
}

// From the seventh character on ("" when shorter).
std::string aiAfterPrefix(const std::string& text) {
    // Takes off a five-letter marker and one separator: "ERROR:no database" gives "no database".
    return text.size() > 6 ? text.substr(6) : std::string();
}

std::vector<std::string> aiLines(const std::string& out) {
    return StringUtil::split<std::vector<std::string>>(out, "\n", true, false);
}

// Sends the mode's failure response unless it is getvars (which lets the
// router answer).
json aiFailure(const json& appid, const std::string& detail) {
    // Only builds the object; the caller sends it under the response name of its own mode.
    return json{{"appid", appid}, {"status", false}, {"detail", detail}};
}

// Rewinds first, because the descriptor stands at the end of what was just written through it.
// Reading in pieces of 64 KiB keeps a large file out of memory.
std::string aiSha1Hex(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::runtime_error("lseek() failed: " + aiErrText(errno));
    Hash hash(Hash::SHA1);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read() failed: " + aiErrText(errno));
        if (n == 0) break;
        hash.update(buf, static_cast<unsigned long>(n));
    }
    const auto digest = hash.final();
    return StringUtil::toHex(digest.data(), digest.size(), false);
}

// getvars and uninstall: the installer from the cache, fetched when it is
// missing. False after answering the failure.
bool aiEnsureInstaller(QvcpRequest& request, const std::string& repo, const std::string& name,
                       const std::string& sha1, const std::string& path) {
    // A file already at path is used as it is; repo and sha1 matter only when one has to be
    // fetched.
    if (aiExists(path)) return true;
    std::string error;
    if (!AppInstaller::fetchInstaller(repo, name, sha1, path, error)) {
        aiSend("wai.getvars.response", {{"status", false}, {"detail", error}, {"reqid", request.getTaskId()}},
               request.getTaskId());
        return false;
    }
    if (!aiExists(path)) {
        aiSend(
            "wai.getvars.response",
            {{"status", false}, {"detail", "Failed to download installer"}, {"reqid", request.getTaskId()}},
            request.getTaskId());
        return false;
    }
    return true;
}

}  // namespace

// Turns the script's output into the list of variables. The first line has to be "OK", each
// further one describes a variable in tab-separated fields. Every refusal is thrown, so that the
// one catch at the end answers it with the exception's text as detail.
void AppInstaller::onGetVarsDone(Process* p, uint32_t taskId, const std::string& name, int status) {
    try {
        // With a failed exit status stdout is not looked at: what the script wrote to stderr
        // becomes the detail.
        if (status != 0) throw std::runtime_error(p->stderrText(maxResponseBytes));
        const std::string err = p->stderrText(kLogBytes);
        if (!err.empty())
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Appinstaller getvars stderr: %s",
                         StringUtil::hexEscapeNonPrintable(err).c_str());
        json vars = json::array();
        const auto lines = aiLines(p->stdoutText());
        static const char* fields[] = {"name", "type", "regex", "title", "description", "default"};
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == 0) {
                if (lines[0] != "OK") {
                    const std::string msg = aiCut(aiAfterPrefix(lines[0]));
                    QV_LOG_NOPOS(
                        Log::ERR, Log::Category::Default, "Appinstaller getvars failed: %s",
                        StringUtil::hexEscapeNonPrintable(BoundedOutput::cut(msg, kLogBytes)).c_str());
                    throw std::runtime_error(msg);
                }
                continue;
            }
            if (lines[i].find('\t') == std::string::npos)
                throw std::runtime_error("invalid output received: '\t' missing");
            const auto parts = StringUtil::split<std::vector<std::string>>(lines[i], "\t", true, true);
            json var = json::object();
            // Fields go by position: the first is "name", the fourth "title". An empty field
            // leaves its key out of the object, and what follows the sixth is ignored.
            for (size_t f = 0; f < parts.size() && f < 6; ++f)
                if (!parts[f].empty()) var[fields[f]] = parts[f];
            vars.push_back(std::move(var));
        }
        aiSend("wai.getvars.response", {{"status", true}, {"data", {{"name", name}, {"vars", vars}}}},
               taskId);
    } catch (const std::exception& e) {
        aiSend("wai.getvars.response", {{"status", false}, {"detail", e.what()}}, taskId, true);
    }
}

// The exit status is not passed in, so the output alone decides: anything that begins with "OK" is
// a success. Otherwise both streams go into the response, each bounded by maxResponseBytes and
// trimmed of white space.
void AppInstaller::onDownloadDone(Process* p, const json& appid) {
    try {
        const std::string out = p->stdoutText(maxResponseBytes);
        if (out.rfind("OK", 0) == 0)
            return aiSend("wai.download.response", {{"status", true}, {"appid", appid}});
        aiSend("wai.download.response",
               {{"appid", appid},
                {"status", false},
                {"detail", "Installer failed to download application data"},
                {"stdout", StringUtil::ctrim(out, " \t\n\f\r\v")},
                {"stderr", StringUtil::ctrim(p->stderrText(maxResponseBytes), " \t\n\f\r\v")}});
    } catch (const std::exception& e) {
        aiSend("wai.download.response", aiFailure(appid, e.what()));
    }
}

void AppInstaller::onInstallDone(Process* p, const json& appid, const std::string& home,
                                 const std::string& app) {
    try {
        const std::string out = p->stdoutText(), err = p->stderrText();
        // Logged before the output is parsed, so a run whose output is refused below still leaves
        // its text in the customer's log.
        aiAppendInstallLog(
            *p, home,
            StringUtil::sprintf(" === %s - %s (install) ===\n", aiStamp().c_str(), app.c_str()) +
                "STDERR:\n" + err + "STDOUT:\n" + out,
            true);
        json response{{"appid", appid}};
        const auto lines = aiLines(out);
        if (lines.empty()) throw std::runtime_error("Installer gave no output");
        if (lines[0] == "OK") {
            response["status"] = true;
            // Each line after "OK" becomes a member of the response: "path", a tab and "/shop" add
            // "path" with the value "/shop". A line without a second field turns the whole answer
            // into a failure, and a key given twice keeps its last value.
            for (size_t i = 1; i < lines.size(); ++i) {
                const auto parts = StringUtil::split<std::vector<std::string>>(lines[i], "\t", true, false);
                if (parts.size() < 2) throw std::runtime_error("invalid output received: " + lines[i]);
                response[parts[0]] = parts[1];
            }
        } else {
            // Only a line that begins with "ERROR" loses its marker; any other first line, such as
            // a PHP message, is handed on from its first character.
            response["detail"] = aiCut(lines[0].rfind("ERROR", 0) == 0 ? aiAfterPrefix(lines[0]) : lines[0]);
            response["status"] = false;
            response["stdout"] = p->stdoutText(maxResponseBytes);
            response["stderr"] = p->stderrText(maxResponseBytes);
        }
        aiSend("wai.install.response", response);
    } catch (const std::exception& e) {
        aiSend("wai.install.response", aiFailure(appid, e.what()));
    }
}

void AppInstaller::onUninstallDone(Process* p, const json& appid, const std::string& home,
                                   const std::string& app, const std::string& appDir) {
    try {
        aiAppendInstallLog(
            *p, home,
            StringUtil::sprintf(" === %s - %s (uninstall) ===\n", aiStamp().c_str(), app.c_str()) +
                p->stderrText(),
            false);
        json response{{"appid", appid}};
        const std::string out = p->stdoutText();
        // Opened after the log was written: a home that is gone throws here and is answered as a
        // failure by the catch below.
        UniqueFd homeFd = aiOpenHome(home);
        UniqueFd apps = aiOpenDirAt(homeFd.get(), "apps");
        // The script has emptied the directory by now, and only the directory itself is left to
        // remove. unlinkat() with AT_REMOVEDIR fails on one that still holds files; that is logged
        // and leaves the status true.
        if (out.rfind("OK", 0) == 0) {
            response["status"] = true;
            if (!apps.valid() || ::unlinkat(apps.get(), app.c_str(), AT_REMOVEDIR) != 0)
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "rmdir(%s): Error: %s", appDir.c_str(),
                             aiErrText(errno).c_str());
        } else if (apps.valid() && aiExistsAt(apps.get(), app)) {
            // The application's directory still stands, so the script's failure counts and its
            // message goes out.
            response["status"] = false;
            response["detail"] = aiCut(aiAfterPrefix(out));
            response["stdout"] = p->stdoutText(maxResponseBytes);
            response["stderr"] = p->stderrText(maxResponseBytes);
        } else {
            // No directory is found, which is what an uninstall is for: the script's complaint
            // goes to the log alone and the answer is a success. An apps directory that cannot be
            // opened leads here too.
            QV_LOG_NOPOS(
                Log::WARNING, Log::Category::Default,
                "Appinstaller failed but directory does not exist. Message of Appinstaller: %s",
                StringUtil::hexEscapeNonPrintable(BoundedOutput::cut(aiAfterPrefix(out), kLogBytes)).c_str());
            response["status"] = true;
        }
        aiSend("wai.uninstall.response", response);
    } catch (const std::exception& e) {
        aiSend("wai.uninstall.response", aiFailure(appid, e.what()));
    }
}

// The response handed in is the start of a time-out answer: timeoutHandler() completes it, so that
// a run cut short is still reported under its own response name, task id and, where given, appid.
AppInstaller::Process::Process(EventLoop& loop, bool counted, std::string group, unsigned taskId_,
                               std::string responseName_, json&& response_)
    : ::Process(loop, counted, std::move(group)),
      taskId(taskId_),
      responseName(std::move(responseName_)),
      response(std::move(response_)),
      _out(maxStreamBytes / 2, maxStreamBytes / 2),
      _err(maxStreamBytes / 2, maxStreamBytes / 2) {}

void AppInstaller::Process::setCompletion(Completion c) {
    completion = std::move(c);
}

void AppInstaller::Process::timeoutHandler() {
    // The answer goes out before the base handler ends the run: when the
    // child has already ended and only a descendant held its output, that
    // handler runs the completion at once, and the panel takes the last
    // answer as the outcome.
    try {
        // getVars() hands in a null value, which becomes an empty object here; the other modes
        // hand in an object whose appid is kept.
        if (!response.is_object()) response = json::object();
        response["status"] = false;
        response["detail"] = "Installer process timed out";
        aiSend(responseName, response, taskId);
    } catch (const std::exception& e) {
        // The child is killed all the same.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Time-out response of %s lost: %s",
                     responseName.c_str(), e.what());
    }
    ::Process::timeoutHandler();
}

void AppInstaller::Process::stdoutReadable(int events) {
    if (events & kReadable) readBounded(Stream::Stdout, _out);
}

void AppInstaller::Process::stderrReadable(int events) {
    if (events & kReadable) readBounded(Stream::Stderr, _err);
}

// What the pipe holds, up to a budget per wake-up so that one chatty
// installer does not hold the loop; the bound keeps memory flat however much
// it writes.
void AppInstaller::Process::readBounded(Stream stream, BoundedOutput& into) {
    char buf[65536];
    for (size_t budget = maxStreamBytes; budget > 0;) {
        const ssize_t n = readStream(stream, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The end of the stream and a read that gives nothing both leave the loop, and
        // completionCheck() runs after either.
        if (n <= 0) break;
        into.append(buf, size_t(n));
        // The smaller of the two is taken off because the budget is unsigned: with 1000 left and
        // 4096 read it drops to 0 and ends the loop, where a plain subtraction would wrap to a
        // huge number.
        budget -= std::min(budget, size_t(n));
    }
    completionCheck();
}

void AppInstaller::Process::childExited(int pid, int status) {
    ::Process::childExited(pid, status);
    // Comes after the base handler has dealt with the exit. The test is needed because calling an
    // empty std::function throws.
    if (completion) completion(pid, status);
}

// Built at the first call and shared by all callers as a mutable reference. Unlike the PHP path it
// has no lock, so changes belong before the first request is handled.
AppInstaller::Settings& AppInstaller::settings() {
    static Settings s;
    return s;
}

void AppInstaller::setPhpPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(aiMutex);
    aiPhpPath = path;
}

// A transfer already running is not affected: aiPrepareClient() has given it a copy of the former
// set.
void AppInstaller::setCaSet(std::vector<uint8_t> der) {
    std::lock_guard<std::mutex> guard(aiMutex);
    aiCaSet = std::move(der);
}

void AppInstaller::addRoutes(QvcpRouter& server) {
    server.addCmd("wai.getvars.request", true, &AppInstaller::getVars);
    server.addCmd("wai.download.request", true, &AppInstaller::download);
    server.addCmd("wai.install.request", true, &AppInstaller::install);
    server.addCmd("wai.uninstall.request", true, &AppInstaller::uninstall);
}

namespace {

// An installer download's body, stopped once it outgrows the bound so that
// a hostile server cannot fill the agent's memory within the time-out.
struct AiBoundedResult : HttpResult {
    size_t limit = 0;
    size_t seen = 0;
    bool tooLarge = false;
    size_t readBody(char* data, size_t size, size_t nmemb) override {
        // Counted before the chunk is stored: with a limit of 1000 and 900 seen, a chunk of 200
        // makes 1100 and is dropped. Returning fewer bytes than were offered makes libcurl abort
        // the transfer, and tooLarge lets fetchInstaller() tell this abort from other errors.
        seen += size * nmemb;
        if (seen > limit) {
            tooLarge = true;
            return 0;
        }
        return HttpResult::readBody(data, size, nmemb);
    }
};

// Only the web, also across redirects; the maker's server is checked
// against the agent's own CA set, host name included. The client reads the
// set from caSet during the transfer: it has to outlive it.
void aiPrepareClient(HttpClient& client, const std::string& url, std::vector<uint8_t>& caSet) {
    client.setOpt(CURLOPT_PROTOCOLS_STR, std::string("http,https"));
    client.setOpt(CURLOPT_REDIR_PROTOCOLS_STR, std::string("http,https"));
    const std::string& update = AppInstaller::settings().updateServer;
    // The slash belongs to the comparison: without it a longer host name that merely begins like
    // the update server's would match as well.
    if (url.rfind(update + "/", 0) == 0) {
        {
            std::lock_guard<std::mutex> guard(aiMutex);
            caSet = aiCaSet;
        }
        client.setCaStore(caSet.data(), caSet.size(), cURLpp::DER);
        client.sslVerifyPeer(true);
        client.sslVerifyHost(true);
    }
    client.setUserAgent("Quelvane 3.3.0");
    client.setTimeout(10);
    client.setUrl(url, Http::GET);
    // Concerns only the stapled certificate status (OCSP); the peer and host name checks set above
    // stay as they are.
    client.sslVerifyStatus(false);
}

// Decompresses a downloaded installer under a name of its own and puts it
// at destination once its SHA-1 matches sha1; "" then, else the reason,
// with nothing left behind.
std::string aiStoreInstaller(const std::string& body, const std::string& name, const std::string& sha1,
                             const std::string& destination) {
    // Lies beside the destination, so that the rename below stays within one file system and
    // replaces the file in one step. The random part keeps two downloads of the same installer
    // apart.
    const std::string tmp = destination + ".tmp-" + UUIDv4().toString();
    // O_EXCL makes the call fail on an existing file or link, and 0600 keeps others from reading
    // the content before its checksum has been compared.
    UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return StringUtil::sprintf("Failed to open installer destination file '%s': %s", tmp.c_str(),
                                   aiErrText(errno).c_str());
    // Every failure after the open has to pass through here, or the temporary file would stay
    // behind in the installer directory.
    auto drop = [&tmp, &fd] {
        fd.reset();
        ::unlink(tmp.c_str());
    };
    try {
        // The last argument bounds the unpacked size, which the download limit does not cover: a
        // small gzip body can unpack to many times its length.
        common::Util::gunzipToFd(body.data(), body.size(), fd.get(), AppInstaller::settings().maxInstaller);
    } catch (const std::exception& e) {
        drop();
        return StringUtil::sprintf("Failed to gunzip received installer: %s", e.what());
    }
    std::string digest;
    try {
        digest = aiSha1Hex(fd.get());
    } catch (const std::exception& e) {
        drop();
        return StringUtil::sprintf("Failed to check received installer: %s", e.what());
    }
    // The digest is compared in lower case, so a request may give its checksum in either: "AB12"
    // is compared as "ab12".
    std::string expected = sha1;
    for (char& c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (digest != expected) {
        drop();
        return "AppInstaller(download): checksum mismatch of installer " + name;
    }
    // The order matters: the mode is set while the file still has its temporary name, the close is
    // checked because a write error may show only there, and the rename comes last, so the
    // destination does not appear half written.
    if (::fchmod(fd.get(), 0664) != 0 || fd.reset() != 0 || ::rename(tmp.c_str(), destination.c_str()) != 0) {
        // Saved first, since closing and unlinking in drop() may change errno.
        const int err = errno;
        drop();
        return StringUtil::sprintf("Failed to open installer destination file '%s': %s", destination.c_str(),
                                   aiErrText(err).c_str());
    }
    return "";
}

}  // namespace

bool AppInstaller::fetchInstaller(const std::string& repo, const std::string& name, const std::string& sha1,
                                  const std::string& destination, std::string& error) {
    auto fail = [&error](const std::string& text) {
        error = text;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text.c_str());
        return false;
    };
    if (repo.rfind("http://", 0) != 0 && repo.rfind("https://", 0) != 0)
        return fail("AppInstaller(download): unsupported repository URL");
    // Adds a slash only where repo lacks one: a repository ending in "apps" or in "apps/" gives
    // "apps/shop.gz" for the installer "shop" either way.
    const std::string url = repo + (!repo.empty() && repo.back() == '/' ? "" : "/") + name + ".gz";

    std::vector<uint8_t> caSet;
    HttpClient client;
    aiPrepareClient(client, url, caSet);
    AiBoundedResult result;
    result.limit = settings().maxDownload;
    try {
        client.execute(&result);
    } catch (const std::exception&) {
        // Only the abort by the size bound becomes a returned error. Any other failed transfer
        // leaves as an exception, so callers have to expect both ways.
        if (!result.tooLarge) throw;
        return fail(StringUtil::sprintf("AppInstaller(download): installer %s exceeds %zu bytes",
                                        name.c_str(), result.limit));
    }
    if (result.getStatus() != 200)
        return fail(StringUtil::sprintf("AppInstaller(download): Http error: %d: %s", result.getStatus(),
                                        result.getStatusTxt().c_str()));
    // Only a verified installer takes its place.
    const std::string problem = aiStoreInstaller(result.getBody(), name, sha1, destination);
    if (!problem.empty()) return fail(problem);
    return true;
}

namespace {

// The panel's installer runs as the customer: no other account (root by
// any name, a system account such as daemon) runs its PHP.
void aiRequireCustomer(const std::string& user) {
    if (const std::string why = CustomerAccount::refusal(user); !why.empty())
        throw std::runtime_error("Access denied: " + why);
}

}  // namespace

// Runs PHP with the installer script and the mode as its arguments, as the given user. Arguments
// and environment are put together first, then the process is created and executed. The registry
// keeps the process, so the caller gets no handle: the outcome arrives through the completion that
// makeCompletion builds. Whatever goes wrong up to the start is thrown.
void AppInstaller::startInstaller(const std::string& mode, const std::string& installer,
                                  const std::string& user, const std::string& lang, const std::string& appDir,
                                  const json& payload, uint32_t taskId, const std::string& responseName,
                                  json&& response,
                                  const std::function<Process::Completion(Process*)>& makeCompletion) {
    UserSwitchLock lock(user, "");
    // Tested by number and not by name, so an account with uid 0 or gid 0 is refused whatever it
    // is called. Nothing has been switched yet; that is done by lock() further down.
    if (lock.uid() == 0 || lock.gid() == 0) throw std::runtime_error("Access denied");

    // Install and uninstall work on an application directory and get the memory limit, full error
    // reporting and the directory variables; getvars and download run without these.
    const bool full = mode == "install" || mode == "uninstall";
    std::vector<std::string> args{"-d", "include_path=/usr/lib/quelvane/php"};
    if (full) args.insert(args.end(), {"-d", "memory_limit=128M"});
    args.insert(args.end(),
                {"-d", "open_basedir=none", "-d", "register_argc_argv=on", "-d", "safe_mode=off"});
    if (full) args.insert(args.end(), {"-d", "error_reporting=E_ALL"});
    // PHP's own messages go to stderr because stdout is parsed: a warning printed ahead of "OK"
    // would make a good run look failed. The script and the mode have to come last, after PHP's
    // options.
    args.insert(args.end(),
                {"-d", "display_errors=stderr", "-d", "display_startup_errors=on", installer, mode});

    std::string php;
    {
        std::lock_guard<std::mutex> guard(aiMutex);
        php = aiPhpPath;
    }
    const Settings& s = settings();
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/X11R6/bin", "QV_LANG=" + lang};
    // The same directory is QV_SRC here and QV_DST of a download, so an install finds what an
    // earlier download run has stored there.
    if (full) env.push_back("QV_SRC=" + s.downloadsDir);
    if (mode == "download") env.push_back("QV_DST=" + s.downloadsDir);
    if (full) {
        env.push_back("QV_DST=" + appDir);
        env.push_back("QV_RUN_AS_USER=1");
    }
    if (mode == "install") {
        static const std::pair<const char*, const char*> db[] = {{"dbhost", "QV_MYSQL_HOST="},
                                                                 {"dbname", "QV_MYSQL_DB="},
                                                                 {"dblogin", "QV_MYSQL_USER="},
                                                                 {"dbpasswd", "QV_MYSQL_PW="}};
        // Only members present in the payload become variables: "dbhost" with the value
        // "localhost" gives "QV_MYSQL_HOST=localhost", and without "dbname" there is no
        // QV_MYSQL_DB at all.
        for (const auto& [member, prefix] : db)
            if (payload.contains(member))
                env.push_back(prefix + requiredMember<std::string>(payload, member));
        const json vars = optionalMember<json>(payload, "vars", json());
        if (vars.is_object())
            for (const auto& [key, value] : vars.items()) {
                // This variable is set from the agent's own PHP path below; a value from the
                // payload would put it into the environment twice.
                if (key == "QV_PHP") continue;
                if (!aiIsEnvName(key)) {
                    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Skipping installer variable '%s'",
                                 StringUtil::hexEscapeNonPrintable(key).c_str());
                    continue;
                }
                // A value that is not a string throws here, before any process has been created,
                // so there is nothing to clean up.
                env.push_back(key + "=" + value.get<std::string>());
            }
    }
    if (full) env.push_back("QV_PHP=" + php);

    auto* process = ProcessRegistry::create<Process>(false, "AppInstaller", unsigned(taskId), responseName,
                                                     std::move(response));
    // Kept with the process because the lock ends with this function, while the completion needs
    // both ids later to write the installation log as the customer.
    process->uid = lock.uid();
    process->gid = lock.gid();
    try {
        // Takes write permission from group and others: a file the script creates with 0666 ends
        // up as 0644, a directory made with 0777 as 0755.
        if (mode == "install") process->setUmask(022);
        // Set before exec(), so that even a child that ends at once finds its completion in place.
        process->setCompletion(makeCompletion(process));
        // The switch comes as late as it can and is undone right after the start, so that the work
        // before it runs under the agent's own ids.
        lock.lock();
        process->exec(php, args, mode == "getvars" ? s.getvarsTimeout : s.timeout, env, installer);
        process->startWatchers();
        lock.unlock();
    } catch (...) {
        // A process that never ran is not removed by the registry itself;
        // once its watchers run, the registry removes it after its end.
        if (!process->isRunning()) ProcessRegistry::remove(process);
        throw;
    }
}

void AppInstaller::getVars(QvcpRequest& request, json& data) {
    // These three are read outside the try: a request without them leaves the handler as an
    // exception, while a bad name is answered with a response of this mode.
    const auto repo = requiredMember<std::string>(data, "repo");
    const auto name = requiredMember<std::string>(data, "name");
    const auto sha1 = requiredMember<std::string>(data, "sha1");
    try {
        aiRequireComponent(name, "name");
    } catch (const std::exception& e) {
        return aiSend("wai.getvars.response",
                      {{"status", false}, {"detail", e.what()}, {"reqid", request.getTaskId()}},
                      request.getTaskId());
    }
    // The name is joined to the directory as it stands, which is why it had to pass as a single
    // path component first.
    const std::string path = settings().installerDir + name;
    if (!aiEnsureInstaller(request, repo, name, sha1, path)) return;
    const auto user = requiredMember<std::string>(data, "user");
    const auto lang = requiredMember<std::string>(data, "lang");
    // A "reqid" in the payload replaces the packet's task id for the responses sent from here on,
    // the time-out included. Failures above are still answered under the packet's id.
    uint32_t taskId = request.getTaskId();
    if (data.contains("reqid")) {
        const json& reqid = data["reqid"];
        if (reqid.is_boolean() || reqid.is_number())
            taskId = jsonIntegerBits<uint32_t>(reqid, "reqid");
        else
            throw std::runtime_error(std::string("type must be number, but is ") + reqid.type_name());
    }
    if (const std::string why = CustomerAccount::refusal(user); !why.empty())
        return aiSend("wai.getvars.response", {{"status", false}, {"detail", "Access denied: " + why}},
                      taskId);
    try {
        // The completion needs the process's pointer, which does not exist yet, hence a function
        // that is given the process and returns the completion. Both capture by value, because
        // this handler has long returned when the child ends.
        startInstaller("getvars", path, user, lang, "", data, taskId, "wai.getvars.response", json(),
                       [taskId, name](Process* p) {
                           return [p, taskId, name](int, int status) {
                               AppInstaller::onGetVarsDone(p, taskId, name, status);
                           };
                       });
    } catch (const std::runtime_error& e) {
        // A run as root is refused like a failed run.
        if (std::string(e.what()) != "Access denied") throw;
        aiSend("wai.getvars.response", {{"status", false}, {"detail", e.what()}}, taskId);
    }
}

void AppInstaller::download(QvcpRequest&, json& data) {
    const auto name = requiredMember<std::string>(data, "name");
    const auto lang = requiredMember<std::string>(data, "lang");
    const json appid = optionalMember<json>(data, "appid", json());
    try {
        aiRequireComponent(name, "name");
        const std::string path = settings().installerDir + name;
        // Nothing is fetched in this mode: the request's repository and checksum are not read, so
        // the script must already lie in the installer directory, where getVars() or uninstall()
        // puts it.
        if (!aiExists(path)) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Installer (%s) does not exist on disk",
                         path.c_str());
            return aiSend("wai.download.response", aiFailure(appid, "Installer file does not exist on disk"));
        }
        // The account comes from the settings, as the request names no customer: the data goes to
        // the common downloads directory and not into a home.
        const std::string& as = settings().runAsDownload;
        startInstaller(
            "download", path, as, lang, "", data, 0, "wai.download.response", json{{"appid", appid}},
            [appid](Process* p) { return [p, appid](int, int) { AppInstaller::onDownloadDone(p, appid); }; });
    } catch (const std::runtime_error& e) {
        aiSend("wai.download.response", aiFailure(appid, e.what()));
    }
}

void AppInstaller::install(QvcpRequest&, json& data) {
    // First and with value(): a payload that is no object fails here with
    // that call's own error text, ahead of the runtime errors answered below.
    const json appid = data.value("appid", json());
    try {
        const auto user = requiredMember<std::string>(data, "user");
        // Stands before the account's ids are looked up and anything is created in the home, so a
        // refused user leaves no trace there.
        aiRequireCustomer(user);
        const auto [uid, gid] = Util::getpwnam(user);
        const auto home = requiredMember<std::string>(data, "home");
        aiRequireHome(home);
        const auto app = requiredMember<std::string>(data, "appname");
        aiRequireComponent(app, "appname");
        const auto name = requiredMember<std::string>(data, "name");
        aiRequireComponent(name, "name");

        UniqueFd homeFd = aiOpenHome(home);
        if (!aiExistsAt(homeFd.get(), "apps")) {
            // The apps directory gets the group of the home's tmp directory, which serves as the
            // web server's group here. Mode 0750 then lets the customer and that group in and
            // nobody else.
            struct stat tmp {};
            if (::fstatat(homeFd.get(), "tmp", &tmp, AT_SYMLINK_NOFOLLOW) != 0)
                throw std::runtime_error(
                    StringUtil::sprintf("Failed to load www-user gid: %s", aiErrText(errno).c_str()));
            aiMakeDir(homeFd.get(), "apps", uid, gid, tmp.st_gid, 0750);
        }
        UniqueFd apps = aiOpenDirAt(homeFd.get(), "apps");
        // The customer's own: a directory of root's exchanged for it gets
        // nothing made in it for the customer.
        struct stat appsSt {};
        // After a successful fstat() errno says nothing about the wrong owner, so EPERM is set to
        // give the message below its reason.
        if (apps.valid() && ::fstat(apps.get(), &appsSt) == 0 && appsSt.st_uid != uid) errno = EPERM;
        if (!apps.valid() || appsSt.st_uid != uid)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to create apps directory: %s", aiErrText(errno).c_str()));
        // A directory left from an earlier install is kept and used again. A new one belongs to
        // the customer's own group, unlike apps above it.
        if (!aiExistsAt(apps.get(), app)) aiMakeDir(apps.get(), app, uid, gid, gid, 0755);
        const std::string appDir = home + "/apps/" + app;

        const auto lang = requiredMember<std::string>(data, "lang");
        const std::string path = settings().installerDir + name;
        if (!aiExists(path)) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Installer (%s) does not exist on disk",
                         path.c_str());
            return aiSend("wai.download.response", aiFailure(appid, "Installer file does not exist on disk"));
        }
        // Home and application name travel along by copy for the log entry that onInstallDone()
        // writes when the script has ended.
        startInstaller("install", path, user, lang, appDir, data, 0, "wai.install.response",
                       json{{"appid", appid}}, [appid, home, app](Process* p) {
                           return [p, appid, home, app](int, int) {
                               AppInstaller::onInstallDone(p, appid, home, app);
                           };
                       });
    } catch (const std::runtime_error& e) {
        aiSend("wai.install.response", aiFailure(appid, e.what()));
    }
}

void AppInstaller::uninstall(QvcpRequest& request, json& data) {
    const json appid = optionalMember<json>(data, "appid", json());
    try {
        // Missing members are a failed uninstall (a response), not an error packet.
        if (!data.is_object() || !data.contains("user") || data["user"].empty())
            throw std::runtime_error("invalid (missing) user name");
        for (const char* member : {"repo", "name", "lang", "home", "appname"})
            if (!data.contains(member)) throw std::runtime_error("invalid/missing parameters for uninstall");
        const auto user = requiredMember<std::string>(data, "user");
        const auto home = requiredMember<std::string>(data, "home");
        const auto app = requiredMember<std::string>(data, "appname");
        const auto repo = requiredMember<std::string>(data, "repo");
        const auto name = requiredMember<std::string>(data, "name");
        const auto sha1 = requiredMember<std::string>(data, "sha1");
        const auto lang = requiredMember<std::string>(data, "lang");
        // The checks stand ahead of aiEnsureInstaller(), so a refused request does not set off a
        // download.
        aiRequireCustomer(user);
        aiRequireHome(home);
        aiRequireComponent(app, "appname");
        aiRequireComponent(name, "name");

        const std::string path = settings().installerDir + name;
        // False means that the failure has been answered already, so the handler just leaves.
        if (!aiEnsureInstaller(request, repo, name, sha1, path)) return;
        const std::string appDir = home + "/apps/" + app;
        UniqueFd homeFd = aiOpenHome(home);
        UniqueFd apps = aiOpenDirAt(homeFd.get(), "apps");
        if (!apps.valid() || !aiExistsAt(apps.get(), app))
            aiSend("wai.uninstall.response",
                   {{"appid", appid}, {"status", true}, {"detail", "App seems to be already deleted!"}});
        // The script clears the application's files as the customer; removing the emptied
        // directory is left to onUninstallDone(), which uses appDir only for its log line.
        startInstaller("uninstall", path, user, lang, appDir, data, 0, "wai.uninstall.response",
                       json{{"appid", appid}}, [appid, home, app, appDir](Process* p) {
                           return [p, appid, home, app, appDir](int, int) {
                               AppInstaller::onUninstallDone(p, appid, home, app, appDir);
                           };
                       });
    } catch (const std::runtime_error& e) {
        aiSend("wai.uninstall.response", aiFailure(appid, e.what()));
    }
}
