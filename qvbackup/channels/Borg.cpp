#include "channels/Borg.h"

#include "QvcpExceptionGuard.h"
#include "RequestHelpers.h"
#include "Util/EventLoop.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "Worker.h"
#include "common/process/ProcessCallback.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"
#include "guards/GrowthWatch.h"
#include "guards/MountPin.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"
#include "guards/RootStorage.h"
#include "guards/SparseFiles.h"
#include "guards/StallWatch.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// The borg cache below cacheBaseDir, which a customer may control: the
// parents are reached without following a link that others than root can
// change (missing ones are made as root, 0755), and the last component is
// never handed over by root where someone else could have swapped it in:
// it is made by root and given away through its descriptor only in a
// directory that root alone can change, and otherwise made as the tool user.
// An existing one is used as it is.
void makeCacheDir(const std::string& path, uint32_t uid, uint32_t gid) {
    auto fail = [&path](const char* what) {
        return std::runtime_error(StringUtil::sprintf("Failed to %s cache directory (%s): %s", what,
                                                      path.c_str(), strerror(errno)));
    };
    const std::filesystem::path full(path);
    const std::string name = full.filename().string();
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        throw fail("create");
    }
    std::string parentPath = full.parent_path().string();
    if (parentPath.empty()) parentPath = ".";
    TrustedDir parent = TrustedDir::open(parentPath, "Failed to create cache directory", 0, true, 0755);
    // Placed before it is looked at: her name in a shared base may be a
    // file system she mounted.
    const MountOwners::Placed placed = PlacedSteps().open(parent.fd.get(), name.c_str(), 0);
    if (placed.maker)
        throw std::runtime_error("Failed to use cache directory (" + path + "): '" + name + "' is " +
                                 MountOwners::mountedByText(*placed.maker));
    struct stat st {};
    if (placed.fd.valid() && fstat(placed.fd.get(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        errno = ENOTDIR;
        throw fail("use");
    }
    if (errno != ENOENT) throw fail("create");
    if (uid == 0 || TrustedDir::onlyRootWrites(parent.fd.get())) {
        if (TrustedDir::makeDirectory(parent.fd.get(), name, 0755) != 0 && errno != EEXIST)
            throw fail("create");
        if (uid == 0) return;
        UniqueFd made(openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) throw fail("open");
        // Nobody but root can have put another directory under this name.
        if (fchown(made.get(), uid, gid) != 0) throw fail("chown");
        return;
    }
    UserSwitchLock lock(uid, gid);
    lock.lock();
    if (TrustedDir::makeDirectory(parent.fd.get(), name, 0755) != 0 && errno != EEXIST) throw fail("create");
    lock.unlock();
}

// A customer's borg base, "<cacheBaseDir>/<uid>/borg": a cacheBaseDir that
// several accounts share gives each a directory of its own (0700), and one
// that another account made under her number first is refused.
std::string accountCacheDir(const std::string& base, uint32_t uid, uint32_t gid) {
    const std::string name = std::to_string(uid);
    const std::string dir = (base.ends_with('/') ? base : base + "/") + name;
    makeCacheDir(dir, uid, gid);
    TrustedDir parent = TrustedDir::open(base, "Failed to create cache directory", 0, true, 0755);
    // Placed again: she may have mounted on her name since.
    const MountOwners::Placed placed = PlacedSteps().open(parent.fd.get(), name.c_str(), O_DIRECTORY);
    if (placed.maker)
        throw std::runtime_error("Failed to use cache directory (" + dir + "): '" + name + "' is " +
                                 MountOwners::mountedByText(*placed.maker));
    UniqueFd fd;
    if (placed.fd.valid()) fd = MountOwners::openThrough(placed.fd.get(), O_RDONLY);
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to open cache directory (%s): %s", dir.c_str(), strerror(errno)));
    if (st.st_uid != uid)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to use cache directory (%s): another account owns it", dir.c_str()));
    if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to chmod cache directory (%s): %s", dir.c_str(), strerror(errno)));
    return dir + "/borg";
}

// A warning of borg's extract that a file was not written (no room, no
// right to it): "<path>: <operation>: [Errno N] <text>", or that a requested
// path is not in the archive. Those about a file's attributes only ("attrs")
// leave its data in place.
bool notWritten(const json& entry) {
    if (!entry.is_object() || !entry.contains("levelname") || !entry.contains("message")) return false;
    if (!entry["levelname"].is_string() || entry["levelname"] != "WARNING" || !entry["message"].is_string())
        return false;
    const std::string& message = entry["message"].get_ref<const std::string&>();
    return (message.find("[Errno ") != std::string::npos && message.find(": attrs: ") == std::string::npos) ||
           // A requested path the archive does not hold.
           (message.starts_with("Include pattern '") && message.ends_with("' never matched."));
}

const char* const busyWhy = " (held by another process: not stored)";

}  // namespace

namespace Channels {

std::list<std::string> splitErrorOutput(const std::string& text) {
    if (text.empty()) return {};
    std::list<std::string> lines = StringUtil::split(text, "\n");
    lines.remove(std::string());
    if (StringUtil::startsWith(text, "usage") && !lines.empty()) {
        lines.pop_front();
        while (!lines.empty() && !lines.front().empty() &&
               isspace(static_cast<unsigned char>(lines.front()[0])))
            lines.pop_front();
    }
    return lines;
}

Borg::Borg(std::string cacheBaseDir, unsigned long jobId, std::string statusName, FinishedCb finishedCb)
    : Channel(jobId, std::move(statusName), std::move(finishedCb)), cacheBaseDir(std::move(cacheBaseDir)) {}

Borg::~Borg() {
    preStart.reset();
    if (!keyFile.empty()) unlink(keyFile.c_str());
    process.reset();
    pin.reset();
}

void Borg::prepare(const json& storage) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    readRepoTarget(storage);
    std::tie(uid, gid) = Util::getpwnam(user);
    process = std::make_unique<qvbackup::Process>(*workerLoop);
}

void Borg::prepareInit(const json& storage) {
    prepare(storage);
}
void Borg::prepareBackup(const json& storage) {
    requireJsonPointers(
        storage, {json::json_pointer("/protocol"), json::json_pointer("/name"), json::json_pointer("/path")});
    prepare(storage);
    isBackup = true;
}
void Borg::prepareRestore(const json& storage) {
    requireJsonPointers(
        storage, {json::json_pointer("/protocol"), json::json_pointer("/name"), json::json_pointer("/path")});
    prepare(storage);
    isBackup = false;
    isRestore = true;
}
void Borg::prepareDelete(const json& storage) {
    prepare(storage);
}

void Borg::startInit() {
    execBorg("init", runDir, {});
}
void Borg::startBackup(const std::string& basePath, const std::list<std::string>& paths) {
    execBorg("create", basePath, paths);
}
void Borg::startRestore(const std::string& basePath, const std::list<std::string>& paths) {
    execBorg("extract", basePath, restorePaths(paths));
}
void Borg::startDelete() {
    execBorg("delete", runDir, {});
}

void Borg::finish(bool ok, std::optional<bool> permanentError) {
    if (reported) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] borg: later report dropped (ok: %d)", jobId,
                     ok ? 1 : 0);
        return;
    }
    reported = true;
    // A failed restore's staged tree goes, off the loop, before the job
    // reports its end.
    if (removeOffLoop(*workerLoop, staging, placing,
                      [this, ok, permanentError] { finishedCb(ok, permanentError); }))
        return;
    finishedCb(ok, permanentError);
}

ToolCommandLine borgCommandLine(const RepoTarget& target, const std::string& cmd,
                                const std::list<std::string>& paths, const std::string& cacheDir,
                                const std::string& rsh) {
    ToolCommandLine line;
    std::vector<std::string>& env = line.env;
    env = {"LC_ALL=C", "BORG_BASE_DIR=" + cacheDir,
           target.password.empty() ? "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes"
                                   : "BORG_PASSPHRASE=" + target.password};

    std::string repository;
    if (target.protocol == "ssh/sftp") {
        if (target.sshKey.empty()) env.push_back("QV_SSHPASS=" + target.sshPassword);
        env.push_back("BORG_RSH=" + rsh);
        // An IPv6 host stays in brackets here; borg takes them off itself
        // before it hands "user@address" to ssh.
        repository = "ssh://" + target.sshUser + "@" + target.host;
        if (target.port != 0) repository += ":" + std::to_string(target.port) + "/";
    }
    repository += target.path;
    // A repository holds no archive yet when it is made; its lock is the
    // whole repository's.
    if (!target.name.empty() && cmd != "init" && cmd != "break-lock") repository += "::" + target.name;

    // Words from the request come after the end of the options, where a
    // leading "-" is a name like any other.
    std::vector<std::string>& args = line.args;
    args = {"--log-json", cmd};
    if (cmd == "init")
        args.insert(args.end(), {"-e", target.password.empty() ? "none" : "repokey"});
    else if (cmd == "create")
        args.insert(args.end(), {"--json", "--stats"});
    // A customer's sparse file comes back as holes, not as its full size.
    // borg sets its own umask (077) for what it makes on the way to an
    // entry: 022, as tar run directly gives.
    else if (cmd == "extract")
        args.insert(args.end(), {"--sparse", "--umask", "0022"});
    args.insert(args.end(), {"--", repository});
    if (cmd == "create" || cmd == "extract") args.insert(args.end(), paths.begin(), paths.end());
    return line;
}

void Borg::execBorg(const std::string& cmd, const std::string& basePath,
                    const std::list<std::string>& paths) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    // Root's borg reads and writes below its base as root: a base another
    // account can change (a link planted in a customer's cacheBaseDir) would
    // lead it to root's files.
    if (uid == 0) cacheDir = makeUserCacheDir(rootCacheBaseDir, 0, 0) + "borg";
    const std::list<std::string> words =
        cmd == "create" ? pathsToBackUp(jobId, basePath, paths, surelyMissing, error) : paths;

    // What root's run needs checked first, off the loop thread.
    std::vector<PreStartCheck> checks;
    if (uid == 0 && protocol == "local")
        checks.push_back(RootStorage::preStartCheck(path, RootStorage::accountUid(toolsAccount)));
    if (uid == 0 && cmd == "create")
        checks.push_back(SparseFiles::preStartCheck(basePath, words, RootStorage::accountUid(toolsAccount)));

    preStart.reset();
    if (checks.empty()) return launchBorg(cmd, basePath, paths, words, {});
    preStart = std::make_unique<PreStart>(
        *workerLoop, std::move(checks),
        [=, this](PreStartResult found) {
            try {
                if (!found.refusal.empty()) throw std::runtime_error(found.refusal);
                launchBorg(cmd, basePath, paths, words, found);
            } catch (const std::exception& e) {
                error = e.what();
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
                finish(false, std::nullopt);
            }
        },
        runTimeout);
}

void Borg::launchBorg(const std::string& cmd, const std::string& basePath,
                      const std::list<std::string>& paths, const std::list<std::string>& words,
                      PreStartResult found) {
    // A mount a customer made since the checks looked: held off it too.
    if (cmd == "create" && uid == 0) leaveOutMountsSince(basePath, found);
    if (uid != 0) cacheDir = accountCacheDir(cacheBaseDir, uid, gid);
    makeCacheDir(cacheDir, uid, gid);
    const std::string rsh = protocol == "ssh/sftp" ? sshCommandBase(jobId, uid, gid, keyFile) : std::string();
    auto [env, args] = borgCommandLine(*this, cmd, words, cacheDir, rsh);
    // A path left out whole is no operand: borg would look at it first.
    std::list<std::string> read = words;
    if (cmd == "create" && uid == 0) {
        launch = Launch{basePath, paths, words, found, launch ? launch->stalls : StallWatch::Counts{}};
        leaveOut(found, args);
        read.remove_if([&](const std::string& p) { return found.leavesOut(p); });
        const auto operands = std::find(args.begin(), args.end(), "--") + 2;
        args.erase(
            std::remove_if(operands, args.end(), [&](const std::string& p) { return found.leavesOut(p); }),
            args.end());
        // Nothing left to read: done, naming what was left out.
        if (read.empty() && !words.empty()) {
            notStored.clear();
            addNotStored(leftOutLines);
            return finish(true, std::nullopt);
        }
    }

    auto failed = [this](const std::string& text) {
        error = text;
        finish(false, false);
    };
    stderrOutput.clear();
    stdoutOutput.clear();
    stderrLines.clear();
    busy.clear();
    busyBytes = busyMore = 0;
    ToolOutput::collectStderr(*process, stderrOutput, [this](const char* data, size_t size) {
        stderrLines.feed(
            data, size, [this](const std::string& line) { takeStderrLine(line); }, [this] { ++busyMore; });
    });
    ToolOutput::collectStdout(*process, &stdoutOutput);
    process->setExitCallback(guardJobCallback(
        jobId, statusName, failed, [this](int exitCode, int signal) { exited(exitCode, signal); }));
    process->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this] {
        error = StringUtil::sprintf("Borg process timed out (%lu)", jobId);
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        finish(false, false);
    }));

    UserSwitchLock lock(uid, gid);
    lock.lock();
    // Root's borg reads each path by name, from its working directory's
    // path on: none may lead through a directory a customer can swap for a
    // link, neither now nor while borg runs.
    pin.reset();
    if (cmd == "create" && uid == 0) {
        TrustedDir base = TrustedDir::enter(basePath, uid);
        std::vector<std::string> needed = {runDir, cacheDir, knownHostsDir};
        if (protocol == "local") needed.push_back(path.starts_with('/') ? path : "/" + path);
        pin = MountPin::forBackup(base.fd.get(), needed, read);
        // One mounted since the look above may be in the pin's copy: its own
        // table says.
        if (const size_t added = leaveOutMountsSince(basePath, pin->view(), launch->found)) {
            for (auto entry = launch->found.leftOut.end() - ptrdiff_t(added);
                 entry != launch->found.leftOut.end(); ++entry) {
                args.insert(std::find(args.begin(), args.end(), "--"), borgExclude(*entry));
                leftOutLines.push_back(entry->line());
            }
        }
        growthWatch = std::make_unique<GrowthWatch>(base.fd.get(), RootStorage::accountUid(toolsAccount),
                                                    jobId, found.lookedAt);
        stallWatch = std::make_unique<StallWatch>(base.fd.get(), jobId, found.parts,
                                                  StallWatch::shareOf(runTimeout, found.owned.size()),
                                                  RootStorage::accountUid(toolsAccount));
    } else {
        staging = enterWorkDir(basePath, uid, cmd == "extract", StagingPath::MayBeRenamed, jobId, paths,
                               protocol == "local" ? ArchiveSource::RootsOwn : ArchiveSource::OthersShape);
        // Root's borg writes nothing but its own directory and a base of its
        // own, in place of root's; it reads the repository without locking
        // it, as it cannot write there.
        if (staging) {
            env.push_back("TMPDIR=" + cacheDir);
            args.insert(args.begin(), "--bypass-lock");
            pin = MountPin::forRestore(staging->toolFd(), "", {}, {cacheDir});
        }
    }
    if (pin) pin->applyTo(*process);
    if (cmd == "extract") process->setUmask(022);
    process->setParentDeathSignal(SIGKILL);
    process->exec("borg", args, runTimeout, env, StringUtil::sprintf("borg backup %lu", jobId), {}, nice,
                  ionice);
    if (growthWatch) growthWatch->start(process->pid());
    if (stallWatch) {
        stallWatch->start(process->pid());
        // A borg held in her FUSE file system's read outlives its kill.
        endTimer.reset(workerLoop->watchTimer(
            0.25,
            guardJobCallback(jobId, statusName, failed, [this, run = process.get()](int) { endHeld(run); }),
            true));
    }
    process->startWatchers();
    lock.unlock();
    // Stopped at once where it takes more room than the target's owner has.
    if (staging)
        staging->watchSpace(*workerLoop, [this](const std::string& why) {
            spaceStop = why;
            process->kill(SIGKILL);
        });
}

void Borg::leaveOut(const PreStartResult& found, std::vector<std::string>& args) {
    leftOutLines.clear();
    for (const PreStartResult::LeftOut& file : found.leftOut) {
        args.insert(std::find(args.begin(), args.end(), "--"), borgExclude(file));
        leftOutLines.push_back(file.line());
    }
}

std::string borgExclude(const PreStartResult::LeftOut& entry) {
    // borg matches the path as it walks it from its arguments, relative to
    // the base it runs in; a full-path pattern is literal and looked up at
    // once, whatever the number of them; a path-prefix one is literal too
    // and leaves out the directory with everything below it.
    return (entry.directory ? "--exclude=pp:" : "--exclude=pf:") + entry.path;
}

// borg's warning for a file it could not open without waiting, one JSON
// line: {"type": "log_message", "levelname": "WARNING", "message":
// "<path>: open: [Errno 11] ...", ...}.
void Borg::takeStderrLine(const std::string& line) {
    if (line.find("[Errno 11] ") == std::string::npos) return;
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("levelname", json()) != "WARNING") return;
    const json message = entry.value("message", json());
    if (!message.is_string()) return;
    const std::string& text = message.get_ref<const std::string&>();
    const size_t open = text.find(": open: [Errno 11] ");
    if (open == std::string::npos) return;
    std::string name = text.substr(0, std::min(open, maxBusyName));
    if (open > maxBusyName) name += "...";
    // A name may hold a line break: one line a file in the status.
    std::string shown = Log::escape(name, true) + busyWhy;
    if (busy.size() == maxBusy || busyBytes + shown.size() + 1 > maxBusyBytes) {
        ++busyMore;
        return;
    }
    busyBytes += shown.size() + 1;
    busy.push_back(std::move(shown));
}

void Borg::exited(int exitCode, int signal) {
    pin.reset();
    const std::vector<std::string> grown = growthWatch ? growthWatch->stop() : std::vector<std::string>();
    growthWatch.reset();
    const std::optional<StallWatch::Stall> stall = stallWatch ? stallWatch->stop() : std::nullopt;
    stallWatch.reset();
    if (stall && !reported && retryWithout(*stall)) return;
    const std::string stderrText = stderrOutput.text();
    std::list<std::string> lines = splitErrorOutput(stderrText);
    std::list<json> entries;
    if (!lines.empty() && StringUtil::startsWith(lines.front(), "{")) {
        for (const std::string& line : lines) {
            if (json::accept(line))
                entries.push_back(json::parse(line));
            else
                entries.push_back({{"type", "log_message"}, {"levelname", "ERROR"}, {"message", line}});
        }
    }
    // A warning in a staged restore may be a file borg could not write
    // whole: nothing of it goes into the target. Any restore whose warning
    // says a file was not written has not restored it.
    const bool warningFails =
        exitCode == 1 && (staging || (isRestore && std::any_of(entries.begin(), entries.end(), notWritten)));
    if (exitCode == 0 || (exitCode == 1 && !warningFails)) {
        if (!reported) parseStats();
        if (isBackup) {
            stderrLines.clear();
            if (busyMore) busy.push_back("... " + std::to_string(busyMore) + " more files" + busyWhy);
            busyMore = 0;
            notStored.clear();
            addNotStored(std::move(busy));
            busy.clear();
            addNotStored(leftOutLines);
            addNotStored(grown);
        }
        if (reported || !staging) return finish(true, std::nullopt);
        // The move runs off the loop thread; the report follows it.
        placing =
            placeOffLoop(*workerLoop, staging, reported,
                         [this](bool ok, std::optional<bool> permanentError) { finish(ok, permanentError); });
        return;
    }
    std::string text =
        exitCode >= 0
            ? StringUtil::sprintf("Borg process returned with status code %d (jobId: %lu)", exitCode, jobId)
            : StringUtil::sprintf("Borg process received signal %d and exited (jobId: %lu)", signal, jobId);
    if (!stderrText.empty()) {
        if (!entries.empty()) {
            for (const json& entry : entries) {
                if (!entry.is_object() || !entry.contains("levelname")) continue;
                const std::string level = entry["levelname"].get<std::string>();
                if (level != "ERROR" && !(warningFails && level == "WARNING")) continue;
                // A crash's frames and the rest of its error may quote what
                // borg read: only the error line goes into the status.
                text += "\n" + withoutTraceback(entry.at("message").get<std::string>());
            }
        } else {
            std::string plain;
            for (const std::string& line : lines) plain += "\n" + line;
            text += withoutTraceback(plain);
        }
    }
    if (staging && spaceStop.empty()) spaceStop = staging->spaceExceeded();
    // A file beyond the bound: borg (Python) ignores SIGXFSZ and gets EFBIG.
    if (staging && spaceStop.empty() && staging->spaceBound() != 0 &&
        stderrText.find("[Errno 27] File too large") != std::string::npos)
        spaceStop = staging->spaceText();
    if (!spaceStop.empty()) text = spaceStop + "\n" + text;
    text = foldRepeatedLines(text);
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text);
    if (!reported) error = text;
    finish(false, false);
}

bool Borg::retryWithout(const StallWatch::Stall& stall) {
    if (!launch || !StallWatch::leaveOut(stall, launch->found, launch->stalls, "Borg", jobId, error))
        return false;
    // This run's exit callback is running: its process goes one run later.
    retiredProcess = std::move(process);
    process = std::make_unique<qvbackup::Process>(*workerLoop);
    if (!heldRun) {
        const Launch again = *launch;
        launchBorg("create", again.basePath, again.paths, again.words, again.found);
        return true;
    }
    // The ended borg still holds the repository's lock but can do nothing
    // more with it: its kill is pending and takes it as her read returns.
    // The lock goes first, or the next run would wait for it.
    heldRun = false;
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false, false);
    };
    const std::string rsh = protocol == "ssh/sftp" ? sshCommandBase(jobId, uid, gid, keyFile) : std::string();
    auto [env, args] = borgCommandLine(*this, "break-lock", {}, cacheDir, rsh);
    stderrOutput.clear();
    ToolOutput::collectStderr(*process, stderrOutput);
    process->setExitCallback(guardJobCallback(jobId, statusName, failed, [this](int exitCode, int signal) {
        if (exitCode != 0)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] borg break-lock ended with %d/%d: %s",
                         jobId, exitCode, signal, stderrOutput.text().c_str());
        retiredProcess = std::move(process);
        process = std::make_unique<qvbackup::Process>(*workerLoop);
        const Launch again = *launch;
        launchBorg("create", again.basePath, again.paths, again.words, again.found);
    }));
    process->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this] {
        error = StringUtil::sprintf("Borg process timed out (%lu)", jobId);
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        finish(false, false);
    }));
    process->setParentDeathSignal(SIGKILL);
    process->exec("borg", args, runTimeout, env, StringUtil::sprintf("borg break-lock %lu", jobId), {}, nice,
                  ionice);
    process->startWatchers();
    return true;
}

void Borg::endHeld(const qvbackup::Process* run) {
    if (run != process.get() || !stallWatch || !stallWatch->endedLongAgo()) return;
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] borg has not gone since the watch ended it",
                 jobId);
    process->setExitCallback([](int, int) {});
    process->setTimeoutCallback([] {});
    heldRun = true;
    exited(-1, SIGKILL);
}

void Borg::parseStats() {
    if (!isBackup) return;
    try {
        json out = json::parse(stdoutOutput.text());
        static const json::json_pointer original("/archive/stats/original_size");
        static const json::json_pointer compressed("/archive/stats/compressed_size");
        if (out.contains(original)) dataSize = jsonIntegerBits<uint64_t>(out[original], "original_size");
        if (out.contains(compressed))
            archiveSize = jsonIntegerBits<uint64_t>(out[compressed], "compressed_size");
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to parse borg output (jobId: %lu): %s", jobId,
                     e.what());
    }
}

}  // namespace Channels
