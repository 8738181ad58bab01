#include "channels/Restic.h"

#include "QvcpExceptionGuard.h"
#include "Util/EventLoop.h"
#include "Util/FileUtil.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "VersionNumber.h"
#include "Worker.h"
#include "common/process/ProcessCallback.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"
#include "guards/EntryList.h"
#include "guards/GrowthWatch.h"
#include "guards/LeaseBreakWatch.h"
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
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

std::optional<bool> resticVersionOk;
std::string resticVersion;

const char* const minResticVersion = "0.9.5";

// restic's own text for a lock that another run holds or a killed run left.
const char* const lockedText = "repository is already locked";

// restic's own text for a backup that found nothing to store.
const char* const emptySnapshotText = "snapshot is empty";

// A summary is a short line; a longer one is dropped unread.
constexpr size_t maxLine = 1024 * 1024;

void logError(const std::string& text) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text);
}

// restic's exclusion of one absolute path, taken literally.
std::string excludeArgument(const std::string& path) {
    std::string pattern = "--exclude=";
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// "<status text> (jobId: N)" for a failed run, with the tool's stderr below.
std::string exitText(int exitCode, int signal, unsigned long jobId, const std::string& stderrText) {
    std::string text =
        exitCode < 0
            ? StringUtil::sprintf("Restic process received signal %d and exited (jobId: %lu)", signal, jobId)
            : StringUtil::sprintf("Restic process returned with status code %d (jobId: %lu)", exitCode,
                                  jobId);
    if (!stderrText.empty()) text += "\n" + foldRepeatedLines(withoutTraceback(stderrText));
    return text;
}

}  // namespace

namespace Channels {

Restic::Restic(unsigned long jobId, std::string statusName, FinishedCb finishedCb)
    : Channel(jobId, std::move(statusName), std::move(finishedCb)), stdoutLines(maxLine) {}

Restic::~Restic() {
    preStart.reset();
    if (!keyFile.empty()) unlink(keyFile.c_str());
    // A job dropped mid-run: its run's list of names goes with it.
    if (!listFile.empty()) unlink(listFile.c_str());
    resticProcess.reset();
    versionProcess.reset();
}

void Restic::resetVersionCheck() {
    resticVersionOk.reset();
    resticVersion.clear();
}

void Restic::prepare(const json& storage) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    readRepoTarget(storage);
    if (password.empty()) throw std::runtime_error("Empty password not allowed for RESTIC");
    std::tie(uid, gid) = Util::getpwnam(user);
    resticProcess = std::make_unique<qvbackup::Process>(*workerLoop);
}

void Restic::prepareInit(const json& storage) {
    prepare(storage);
}
void Restic::prepareBackup(const json& storage) {
    prepare(storage);
}
// restore and forget take the snapshot as a word of their own, where a
// leading "-" would make it an option.
void Restic::prepareRestore(const json& storage) {
    prepare(storage);
    if (StringUtil::startsWith(name, "-")) throw std::runtime_error("Invalid snapshot name");
}
void Restic::prepareDelete(const json& storage) {
    prepare(storage);
    if (StringUtil::startsWith(name, "-")) throw std::runtime_error("Invalid snapshot name");
}

void Restic::startInit() {
    checkVersion([this](bool ok) {
        if (ok)
            execRestic("init", runDir, {});
        else
            finish(false, true);
    });
}

void Restic::startBackup(const std::string& basePath, const std::list<std::string>& paths) {
    checkVersion([this, basePath, paths](bool ok) {
        if (ok)
            execRestic("backup", basePath, paths);
        else
            finish(false, true);
    });
}

void Restic::startRestore(const std::string& basePath, const std::list<std::string>& requested) {
    // An empty path names nothing to restic; "." the whole snapshot.
    std::list<std::string> named = requested;
    named.remove(std::string());
    const std::list<std::string> paths = named.empty() ? named : restorePaths(named);
    checkVersion([this, basePath, paths](bool ok) {
        if (ok)
            execRestic("restore", basePath, paths);
        else
            finish(false, true);
    });
}

void Restic::startDelete() {
    checkVersion([this](bool ok) {
        if (ok)
            execRestic("forget", runDir, {name});
        else
            finish(false, true);
    });
}

void Restic::finish(bool ok, std::optional<bool> permanentError) {
    if (reported) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] restic: later report dropped (ok: %d)", jobId,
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

void Restic::checkVersion(const std::function<void(bool)>& then) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    if (resticVersionOk == true) {
        then(true);
        return;
    }
    // From the check's callbacks: what then() throws is its own failure,
    // as when the verdict is already known; only the check is permanent.
    auto done = [this, then](bool ok) {
        try {
            then(ok);
        } catch (const std::exception& e) {
            error = e.what();
            logError(error);
            finish(false, std::nullopt);
        }
    };
    if (resticVersionOk == false) {
        error = "Unsupported Version found (" + resticVersion + ") min version required: " + minResticVersion;
        logError(error + " (restart required to recheck)");
        then(false);
        return;
    }
    versionProcess = std::make_unique<qvbackup::Process>(*workerLoop);
    qvbackup::Process* process = versionProcess.get();
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false, true);
    };
    process->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this, done] {
        error = "Restic timed out for version check!";
        logError(error);
        done(false);
    }));
    process->setExitCallback(
        guardJobCallback(jobId, statusName, failed, [this, done, process](int exitCode, int signal) {
            if (reported) {
                // A check that timed out: its verdict is not taken.
                finish(false, true);
                return;
            }
            if (exitCode != 0) {
                error = exitText(exitCode, signal, jobId, process->stderrData());
                logError(error);
                done(false);
                return;
            }
            const std::string& out = process->stdoutData();
            auto words = StringUtil::split<std::vector<std::string>>(out, " \t\r\n", true);
            std::erase(words, std::string());
            if (words.size() < 2) {
                error = StringUtil::sprintf("Invalid/Unexpected output from restic for version check: %s",
                                            out.c_str());
                logError(error);
                done(false);
                return;
            }
            resticVersion = words[1];
            if (VersionNumber(resticVersion) < VersionNumber(minResticVersion)) {
                error = "Unsupported Version found (" + resticVersion +
                        ") min version required: " + minResticVersion;
                resticVersionOk = false;
                done(false);
                return;
            }
            resticVersionOk = true;
            done(true);
        }));
    process->setParentDeathSignal(SIGKILL);
    process->exec("restic", {"version"}, versionTimeout, {}, "restic version check");
    process->startWatchers();
}

std::string Restic::sshCommand() {
    std::vector<std::string> words = {sshUser + "@" + sshHost()};
    if (port != 0) words.insert(words.end(), {"-p", std::to_string(port)});
    words.insert(words.end(), {"-s", "sftp"});
    return sshCommandBase(jobId, uid, gid, keyFile) + " " + quoteWords(words);
}

ToolCommandLine resticCommandLine(const RepoTarget& target, const std::string& command,
                                  const std::list<std::string>& words, const std::string& cacheDir,
                                  const std::string& sshCommand, const std::string& daemonPath) {
    ToolCommandLine line;
    std::vector<std::string>& env = line.env;
    std::vector<std::string>& args = line.args;
    env = {"PATH=" + daemonPath, "LC_ALL=C", "RESTIC_CACHE_DIR=" + cacheDir,
           "RESTIC_PASSWORD=" + target.password};
    std::string repository;
    if (target.protocol == "ssh/sftp") {
        if (target.sshKey.empty()) env.push_back("QV_SSHPASS=" + target.sshPassword);
        args.push_back("--option=sftp.command=" + sshCommand);
        repository = "sftp://" + target.sshUser + "@" + target.host + ":";
        if (target.port != 0) repository += std::to_string(target.port);
    }
    repository += "/" + target.path;
    env.push_back("RESTIC_REPOSITORY=" + repository);

    if (command == "backup" && !target.name.empty()) args.push_back("--tag=" + target.name);
    if (command == "backup") args.push_back("--json");
    if (command == "init") args.push_back("--quiet");
    args.push_back(command);

    if (command == "backup") {
        // A path that starts with "-" stays a path.
        args.push_back("--");
        args.insert(args.end(), words.begin(), words.end());
    } else if (command == "restore") {
        args.push_back(target.name);
        for (const std::string& element : words)
            if (!element.empty()) args.push_back("--include=" + element);
        args.push_back("--target=./");
    } else if (command == "forget") {
        args.insert(args.end(), words.begin(), words.end());
    }
    return line;
}

void Restic::execRestic(const std::string& command, const std::string& workDir,
                        const std::list<std::string>& arguments) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    const char* daemonPath = getenv("PATH");
    const std::string ssh = protocol == "ssh/sftp" ? sshCommand() : std::string();
    const std::list<std::string> words =
        command == "backup" ? pathsToBackUp(jobId, workDir, arguments, surelyMissing, error) : arguments;
    const std::string cacheDir = makeUserCacheDir(cacheBaseDir, uid, gid);
    ToolCommandLine line =
        resticCommandLine(*this, command, words, cacheDir, ssh, daemonPath ? daemonPath : "");

    // What root's run needs checked first, off the loop thread.
    std::vector<PreStartCheck> checks;
    if (uid == 0 && protocol == "local")
        checks.push_back(RootStorage::preStartCheck(path.starts_with('/') ? path : "/" + path,
                                                    RootStorage::accountUid(toolsAccount)));
    if (uid == 0 && command == "backup") {
        checks.push_back(
            SparseFiles::preStartCheck(workDir, words, RootStorage::accountUid(toolsAccount), true));
    }

    // Her restore goes straight into her tree, where a requested path may
    // already be: restic changes each entry it restores. A file system of
    // hers there may never answer: looked at off the loop thread too.
    std::shared_ptr<PathMarks> marks;
    if (command == "restore" && uid != 0) {
        marks = std::make_shared<PathMarks>();
        checks.push_back([marks, workDir, words, uid = uid](PreStartResult&) {
            *marks = markPaths(TrustedDir::open(workDir, "Failed to change to backupdirectory", uid).fd.get(),
                               words);
        });
    }

    preStart.reset();
    restoreMarks.clear();
    if (checks.empty())
        return launchRestic(command, workDir, arguments, words, cacheDir, std::move(line), {});
    // A run after "restic unlock" comes from restic's exit, whose guard
    // fails the job for good; the first run's failure is the start's own.
    const std::optional<bool> permanentError = unlockTried ? std::optional<bool>(false) : std::nullopt;
    auto failed = [this, permanentError](const std::string& text) {
        error = text;
        finish(false, permanentError);
    };
    preStart = std::make_unique<PreStart>(
        *workerLoop, std::move(checks),
        guardJobCallback(jobId, statusName, failed,
                         [=, this, line = std::move(line)](PreStartResult found) {
                             try {
                                 if (!found.refusal.empty()) throw std::runtime_error(found.refusal);
                                 if (marks) restoreMarks = *marks;
                                 launchRestic(command, workDir, arguments, words, cacheDir, line, found);
                             } catch (const std::exception& e) {
                                 if (permanentError) throw;
                                 error = e.what();
                                 logError(error);
                                 finish(false, std::nullopt);
                             }
                         }),
        runTimeout, "The checks before the tool's start",
        uid != 0 ? std::optional<uint32_t>(uid) : std::nullopt);
}

void Restic::launchRestic(const std::string& command, const std::string& workDir,
                          const std::list<std::string>& arguments, const std::list<std::string>& words,
                          const std::string& cacheDir, ToolCommandLine line, PreStartResult found) {
    // A mount a customer made since the checks looked: held off it too.
    if (uid == 0 && command == "backup") leaveOutMountsSince(workDir, found);
    if (uid == 0 && command == "backup")
        launch = Launch{
            workDir, arguments, words, cacheDir, line, found, launch ? launch->stalls : StallWatch::Counts{}};
    auto& [env, args] = line;
    // A path left out whole is no operand: restic would look at it first.
    std::list<std::string> read = words;
    if (uid == 0 && command == "backup") {
        leaveOut(workDir, found, args);
        read.remove_if([&](const std::string& p) { return found.leavesOut(p); });
        const auto operands = std::find(args.begin(), args.end(), "--") + 1;
        args.erase(
            std::remove_if(operands, args.end(), [&](const std::string& p) { return found.leavesOut(p); }),
            args.end());
        // Nothing left to read: done, naming what was left out.
        if (read.empty() && !words.empty()) return finish(true, std::nullopt);
        if (found.listed) {
            if (found.listing.empty()) return finish(true, std::nullopt);
            // In root's own directory, made anew: a list of names restic
            // reads as they are (NUL-separated).
            const std::string& list = listFile =
                cacheDir + (cacheDir.ends_with('/') ? "" : "/") + "paths." + std::to_string(jobId);
            unlink(list.c_str());
            UniqueFd fd(open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            std::string text;
            for (const std::string& p : found.listing) text += p + '\0';
            if (!fd.valid() || !FileUtil::writeAll(fd.get(), text))
                throw std::runtime_error("Failed to write the list of entries to back up (" + list + ")");
            args.erase(std::find(args.begin(), args.end(), "--"), args.end());
            args.push_back("--files-from-raw=" + list);
        }
    }

    // Each run has a process of its own; the previous one may be the one
    // whose exit callback is running now, so it goes one run later.
    retiredProcess = std::move(resticProcess);
    resticProcess = std::make_unique<qvbackup::Process>(*workerLoop);
    qvbackup::Process* process = resticProcess.get();
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false, false);
    };
    stderrOutput.clear();
    stdoutLines.clear();
    lastSummary.clear();
    unread.clear();
    ToolOutput::collectStderr(*process, stderrOutput, [this](const char* b, size_t n) { unread.feed(b, n); });
    process->setStdoutCallback([this](qvbackup::Process& p) { readStdout(p); });
    process->setExitCallback(guardJobCallback(jobId, statusName, failed, [=, this](int exitCode, int signal) {
        resticExited(command, workDir, arguments, exitCode, signal);
    }));
    process->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this] {
        error = StringUtil::sprintf("Restic process timed out (jobId: %lu)", jobId);
        logError(error);
        finish(false, false);
    }));

    UserSwitchLock lock(uid, gid);
    lock.lock();
    // Root's restic opens what it backs up, and restores into, by absolute
    // paths made from its working directory's: such a path must not run
    // through a directory a customer can swap for a link.
    pin.reset();
    if (uid == 0 && command == "backup") {
        staging.reset();
        TrustedDir base = TrustedDir::enter(workDir, uid);
        // The cover of the way must leave restic its own files and its
        // temporary directory: its private cache directory, so that a base
        // in a shared sticky /tmp (the daemon's own dump directory) can be
        // pinned by covering /tmp.
        env.push_back("TMPDIR=" + cacheDir);
        std::vector<std::string> needed = {runDir, cacheDir, knownHostsDir};
        if (protocol == "local") needed.push_back(path.starts_with('/') ? path : "/" + path);
        pin = MountPin::forBackup(base.fd.get(), needed, read);
        // One mounted since the look above may be in the pin's copy: its own
        // table says.
        if (const size_t added = leaveOutMountsSince(workDir, pin->view(), launch->found)) {
            const std::string at = workDir.ends_with('/') ? workDir : workDir + "/";
            std::vector<std::string> lines;
            for (auto entry = launch->found.leftOut.end() - ptrdiff_t(added);
                 entry != launch->found.leftOut.end(); ++entry) {
                args.insert(std::find(args.begin(), args.end(), "--"), excludeArgument(at + entry->path));
                lines.push_back(entry->line());
            }
            addNotStored(std::move(lines));
        }
        const auto share = StallWatch::shareOf(runTimeout, found.owned.size());
        leaseWatch = std::make_unique<LeaseBreakWatch>(base.fd.get(), jobId, share);
        growthWatch = std::make_unique<GrowthWatch>(base.fd.get(), RootStorage::accountUid(toolsAccount),
                                                    jobId, found.lookedAt);
        stallWatch = std::make_unique<StallWatch>(base.fd.get(), jobId, found.parts, share,
                                                  RootStorage::accountUid(toolsAccount));
    } else {
        staging =
            enterWorkDir(workDir, uid, command == "restore", StagingPath::MayBeRenamed, jobId, arguments,
                         protocol == "local" ? ArchiveSource::RootsOwn : ArchiveSource::OthersShape);
        // Root's restic writes nothing but its own directory and a cache
        // directory of its own (cached nothing); it reads the repository
        // without locking it, as it cannot write there. It takes the
        // directory's path: one a customer can rename is mounted where she
        // cannot.
        if (staging) {
            env.push_back("TMPDIR=" + cacheDir);
            args.insert(args.begin(), {"--no-lock", "--no-cache"});
            pin = MountPin::forRestore(
                staging->toolFd(),
                staging->pathIsPrivate()
                    ? std::string()
                    : runDir + (runDir.ends_with('/') ? "" : "/") + "restore." + std::to_string(jobId),
                {}, {cacheDir});
        }
    }
    if (pin) pin->applyTo(*process);
    process->setParentDeathSignal(SIGKILL);
    process->exec("restic", args, runTimeout, env, StringUtil::sprintf("restic backup %lu", jobId), {}, nice,
                  ionice);
    if (leaseWatch) leaseWatch->start(process->pid());
    if (growthWatch) growthWatch->start(process->pid());
    if (stallWatch) {
        stallWatch->start(process->pid());
        // A restic held in her FUSE file system's read outlives its kill.
        endTimer.reset(workerLoop->watchTimer(
            0.25,
            guardJobCallback(jobId, statusName, failed,
                             [=, this](int) { endHeld(process, command, workDir, arguments); }),
            true));
    }
    process->startWatchers();
    lock.unlock();
    // Stopped at once where it takes more room than the target's owner has.
    if (staging)
        staging->watchSpace(*workerLoop, [this, process](const std::string& why) {
            spaceStop = why;
            process->kill(SIGKILL);
        });
}

void Restic::leaveOut(const std::string& workDir, const PreStartResult& found,
                      std::vector<std::string>& args) {
    const std::string base = workDir.ends_with('/') ? workDir : workDir + "/";
    std::vector<std::string> lines;
    // A directory's pattern leaves out all below it.
    for (const PreStartResult::LeftOut& file : found.leftOut) {
        args.insert(std::find(args.begin(), args.end(), "--"), excludeArgument(base + file.path));
        lines.push_back(file.line());
    }
    notStored.clear();
    addNotStored(std::move(lines));
}

void Restic::resticExited(const std::string& command, const std::string& workDir,
                          const std::list<std::string>& arguments, int exitCode, int signal) {
    pin.reset();
    if (!listFile.empty()) unlink(listFile.c_str());
    listFile.clear();
    // Not of a run tried again: that run reads her files anew, or not at
    // all once her entries go.
    std::vector<std::string> leaseLines = leaseWatch ? leaseWatch->stop() : std::vector<std::string>{};
    leaseWatch.reset();
    if (growthWatch) addNotStored(growthWatch->stop());
    growthWatch.reset();
    const std::optional<StallWatch::Stall> stall = stallWatch ? stallWatch->stop() : std::nullopt;
    stallWatch.reset();
    if (stall && command == "backup" && !reported && retryWithout(*stall)) return;
    addNotStored(std::move(leaseLines));
    if (command == "unlock") {
        // Whatever unlock made of it, the command gets its one more try.
        if (exitCode != 0) logError(exitText(exitCode, signal, jobId, stderrOutput.text()));
        execRestic(retryCommand, retryWorkDir, retryArguments);
        return;
    }
    // restic stores no snapshot where all it was to read was left out: the
    // job has done what it could, and names what it left out.
    const bool allLeftOut = command == "backup" && exitCode == 1 && !notStored.empty() &&
                            stderrOutput.text().find(emptySnapshotText) != std::string::npos;
    if (exitCode == 0 || exitCode == 3 || allLeftOut) {
        if (reported) return finish(true, std::nullopt);
        parseOutput();
        // Exit 3: restic stored what it could read and names the rest.
        if (exitCode == 3 && command == "backup") {
            addNotStored(unread.lines(workDir));
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Not stored: %s", jobId,
                         Log::value(notStored, 4096).c_str());
        }
        // restic restores nothing, and says nothing, for a path the snapshot
        // does not hold (a staged restore checks its own tree).
        if (command == "restore" && !staging && !arguments.empty()) {
            // Her tree, where a file system of hers may never answer: off
            // the loop thread, under the job's time-out.
            PreStartCheck check = [workDir, arguments, uid = uid, marks = restoreMarks](PreStartResult&) {
                TrustedDir target = TrustedDir::open(workDir, "Failed to change to backupdirectory", uid);
                const std::string missing = firstMissingPath(target.fd.get(), arguments, true, marks);
                if (!missing.empty()) throw std::runtime_error(notInArchiveText(missing));
            };
            auto failed = [this](const std::string& text) {
                error = text;
                finish(false, false);
            };
            auto checked = [this](PreStartResult found) {
                if (found.refusal.empty()) return finish(true, std::nullopt);
                error = found.refusal;
                logError(error);
                finish(false, false);
            };
            preStart = std::make_unique<PreStart>(*workerLoop, std::vector<PreStartCheck>{std::move(check)},
                                                  guardJobCallback(jobId, statusName, failed, checked),
                                                  runTimeout, "The check of the restored paths",
                                                  uid != 0 ? std::optional<uint32_t>(uid) : std::nullopt);
            return;
        }
        if (!staging) return finish(true, std::nullopt);
        // The move runs off the loop thread; the report follows it.
        placing =
            placeOffLoop(*workerLoop, staging, reported,
                         [this](bool ok, std::optional<bool> permanentError) { finish(ok, permanentError); });
        return;
    }
    const std::string stderrText = stderrOutput.text();
    // A lock left by a killed run stays until someone removes it; unlock
    // removes only stale locks, so a live run keeps its own.
    if (!reported && !unlockTried && stderrText.find(lockedText) != std::string::npos) {
        unlockTried = true;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] Restic repository is locked, unlocking and trying again", jobId);
        retryCommand = command;
        retryWorkDir = workDir;
        retryArguments = arguments;
        execRestic("unlock", runDir, {});
        return;
    }
    std::string text = exitText(exitCode, signal, jobId, stderrText);
    if (staging && spaceStop.empty()) spaceStop = staging->spaceExceeded();
    if (!spaceStop.empty()) text = spaceStop + "\n" + text;
    logError(text);
    if (!reported) error = text;
    finish(false, false);
}

bool Restic::retryWithout(const StallWatch::Stall& stall) {
    if (!launch || !StallWatch::leaveOut(stall, launch->found, launch->stalls, "Restic", jobId, error, true))
        return false;
    // Listed anew below: the last run's list is not copied around.
    launch->found.listing.clear();
    const Launch again = *launch;
    if (!again.found.listed) {
        launchRestic("backup", again.workDir, again.arguments, again.words, again.cacheDir, again.line,
                     again.found);
        return true;
    }
    // The entries as they stand now, looked at off the loop thread.
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false, false);
    };
    std::vector<PreStartCheck> checks = {
        EntryList::check(again.workDir, again.words.empty() ? std::list<std::string>{"."} : again.words,
                         RootStorage::accountUid(toolsAccount), again.found)};
    preStart = std::make_unique<PreStart>(
        *workerLoop, std::move(checks),
        guardJobCallback(jobId, statusName, failed,
                         [this, again](PreStartResult found) {
                             if (!found.refusal.empty()) {
                                 error = found.refusal;
                                 logError(error);
                                 return finish(false, false);
                             }
                             launchRestic("backup", again.workDir, again.arguments, again.words,
                                          again.cacheDir, again.line, std::move(found));
                         }),
        runTimeout, "The checks before the tool's start");
    return true;
}

void Restic::endHeld(const qvbackup::Process* run, const std::string& command, const std::string& workDir,
                     const std::list<std::string>& arguments) {
    if (run != resticProcess.get() || !stallWatch || !stallWatch->endedLongAgo()) return;
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] restic has not gone since the watch ended it",
                 jobId);
    resticProcess->setExitCallback([](int, int) {});
    resticProcess->setTimeoutCallback([] {});
    resticExited(command, workDir, arguments, -1, SIGKILL);
}

void Restic::readStdout(qvbackup::Process& process) {
    char buffer[16384];
    for (;;) {
        ssize_t n = process.readStdout(buffer, sizeof(buffer));
        if (n <= 0) return;
        stdoutLines.feed(
            buffer, size_t(n),
            [this](std::string& line) {
                // Only the last summary counts; the status lines go at once.
                if (line.find("\"summary\"") != std::string::npos) lastSummary.swap(line);
            },
            [] {});
    }
}

void Restic::parseOutput() {
    // A summary without its line break (the last line) counts too.
    std::string& rest = stdoutLines.rest();
    if (rest.find("\"summary\"") != std::string::npos) lastSummary.swap(rest);
    if (lastSummary.empty() || !json::accept(lastSummary)) return;
    json message = json::parse(lastSummary);
    if (message.at("message_type") != "summary") return;
    dataSize = jsonIntegerBits<uint64_t>(message.at("total_bytes_processed"), "total_bytes_processed");
    name = message.at("snapshot_id").get<std::string>();
}

}  // namespace Channels
