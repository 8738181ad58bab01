#include "channels/Tar.h"

#include "QvcpExceptionGuard.h"
#include "RequestHelpers.h"
#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "Worker.h"
#include "channels/ArchivePump.h"
#include "channels/RepoChannelBase.h"
#include "channels/TarTransportFtp.h"
#include "channels/TarTransportLocal.h"
#include "common/process/ProcessCallback.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"
#include "guards/MountPin.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"
#include "guards/RootStorage.h"
#include "guards/SparseFiles.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Channels {

const Tar::Compression Tar::compressions[2] = {{"", ""}, {".gz", "-z"}};

namespace {

std::string tarExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace

Tar::Tar(unsigned long jobId, std::string statusName, FinishedCb finishedCb)
    : Channel(jobId, std::move(statusName), std::move(finishedCb)) {}

// The process goes first: its destructor kills a tar that still runs; the
// pumps before the transport whose files they write.
Tar::~Tar() {
    preStart.reset();
    againTimer.reset();
    endTimer.reset();
    stallWatch.reset();
    process.reset();
    retiredProcess.reset();
    pin.reset();
    archivePump.reset();
    listingPump.reset();
    transport.reset();
}

void Tar::prepare(const json& storage, Kind kind) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    bool runsTar = kind == Kind::backup || kind == Kind::restore;
    std::list<json::json_pointer> required;
    if (runsTar) required.emplace_back("/compress");
    if (kind != Kind::init) required.emplace_back("/name");
    required.emplace_back("/path");
    required.emplace_back("/protocol");
    requireJsonPointers(storage, required);

    protocol = storage["protocol"].get<std::string>();
    const std::string path = storage["path"].get<std::string>();
    storagePath = path;
    storageSettings = storage;
    bool compress = runsTar && storage["compress"].get<bool>();
    if (storage.contains("user")) user = storage["user"].get<std::string>();
    if (runsTar) {
        readPriorities(storage, nice, ionice);
    }
    compression = &compressions[compress ? 1 : 0];
    if (kind != Kind::init) {
        std::string name = storage["name"].get<std::string>();
        // The name becomes a file name in the destination: it must stay there.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            throw std::runtime_error("Invalid archive name");
        if (kind == Kind::backup) {
            archiveName = name + ".tar" + compression->extension;
            filelistName = archiveName + ".filelist";
        } else {
            archiveName = name;
            if (kind == Kind::remove) filelistName = name + ".filelist";
        }
    }
    isBackup = kind == Kind::backup;
    auto direction = isBackup ? TarTransports::TarTransport::backup : TarTransports::TarTransport::restore;
    TarTransports::TarTransport::ErrorCb errorCb;
    if (runsTar)
        errorCb = [this](const std::string& message) { transportFailed(message); };
    else
        errorCb = [this](const std::string& message) {
            if (reported) return dropped("transport error");
            if (!error.empty()) error += "\n";
            error += message;
            report(false, false);
        };
    std::tie(uid, gid) = Util::getpwnam(user);
    transport.reset();
    transport = makeTransport(protocol, storage, path, direction, std::move(errorCb));
    if (runsTar) process = std::make_unique<qvbackup::Process>(*workerLoop);
}

std::unique_ptr<TarTransports::TarTransport> Tar::makeTransport(
    const std::string& protocol, const json& storage, const std::string& path,
    TarTransports::TarTransport::directions direction, TarTransports::TarTransport::ErrorCb errorCb) {
    if (protocol == "local") {
        // A customer's job reaches only what she can reach herself: her
        // archives are made, read and removed as her, so another customer's
        // store is closed to it. Root's job works as the tools' account, on
        // a store nobody else can change.
        auto local = std::make_unique<TarTransports::Local>(path, archiveName, filelistName, jobId,
                                                            statusName, direction, std::move(errorCb),
                                                            uid == 0 ? transportAccount : user);
        if (uid == 0)
            local->checkRootStorage();
        else
            local->handOverFrom(transportAccount);
        rootsOwnStore = uid == 0;
        return local;
    }
    if (protocol == "ftps") {
        json ftp = {{"auth", storage.at("auth")},
                    {"host", storage.at("host")},
                    {"insecure", storage.contains("insecure") ? storage["insecure"].get<bool>() : false}};
        // Every operation reaches the server on the same port.
        if (storage.contains("port")) ftp["port"] = storage["port"];
        return std::make_unique<TarTransports::Ftp>(ftp, path, archiveName, filelistName, jobId, statusName,
                                                    direction, std::move(errorCb));
    }
    throw std::runtime_error("Unknown storage protocol for tar supplied");
}

void Tar::prepareInit(const json& storage) {
    prepare(storage, Kind::init);
}
void Tar::prepareBackup(const json& storage) {
    prepare(storage, Kind::backup);
}
void Tar::prepareRestore(const json& storage) {
    prepare(storage, Kind::restore);
}
void Tar::prepareDelete(const json& storage) {
    prepare(storage, Kind::remove);
}

void Tar::startInit() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting mkdir", jobId);
    transport->mkdir([this](bool ok, std::optional<bool> permanentError) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Transport states mkdir %s", jobId,
                     ok ? "successful" : "failed");
        if (reported) return dropped("mkdir");
        if (!ok) error = transport->getError();
        report(ok, permanentError);
    });
}

void Tar::startDelete() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting deleting: %lu!", jobId, jobId);
    transport->startDelete([this](bool ok, std::optional<bool> permanentError) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Transport states delete %s", jobId,
                     ok ? "successful" : "failed");
        if (reported) return dropped("delete");
        if (!ok) error = transport->getError();
        report(ok, permanentError);
    });
}

void Tar::startBackup(const std::string& basePath, const std::list<std::string>& paths) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting backup: %lu!", jobId, jobId);
    this->basePath = basePath;
    this->paths = paths;
    if (uid != 0) return startTransport(true);
    // Root's walk first, off the loop thread: each account's tree a part
    // with its own bounds.
    auto failed = [this](const std::string& text) { callbackFailed(text); };
    preStart =
        std::make_unique<PreStart>(*workerLoop,
                                   std::vector<PreStartCheck>{SparseFiles::preStartCheck(
                                       basePath, paths.empty() ? std::list<std::string>{"."} : paths,
                                       RootStorage::accountUid(transportAccount))},
                                   guardJobCallback(jobId, statusName, failed,
                                                    [this](PreStartResult result) {
                                                        if (!result.refusal.empty()) {
                                                            error = result.refusal;
                                                            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                                                                         "[%lu] %s", jobId, error.c_str());
                                                            record(false, std::nullopt);
                                                            return maybeReport();
                                                        }
                                                        found = std::move(result);
                                                        startFromLoop();
                                                    }),
                                   runTimeout);
}

void Tar::startFromLoop() {
    try {
        startTransport(true);
    } catch (...) {
        // No caller takes this throw: the failure is reported here. Where
        // the start undid what it had opened, it dropped its cleanup's end.
        error = tarExceptionText();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
        if (reported) awaitingTransport = false;
        reported = false;
        tarRunning = false;
        record(false, false);
        if (!cleanedUp && transport) cleanupTransport();
        maybeReport();
    }
}

void Tar::startRestore(const std::string& basePath, const std::list<std::string>& paths) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting restore: %lu!", jobId, jobId);
    this->basePath = basePath;
    this->paths = paths;
    startTransport(false);
}

void Tar::startTransport(bool backup) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    auto started = [this, backup](bool ok, std::optional<bool> permanentError) {
        try {
            if (backup)
                backupTransportStartFinished(ok, permanentError);
            else
                restoreTransportStartFinished(ok, permanentError);
        } catch (...) {
            std::string text = tarExceptionText();
            if (!inStart) return callbackFailed(text);
            // The start throws, so it has started nothing and reports
            // nothing: undo what the transport opened.
            reported = true;
            if (tarRunning) process->kill(SIGKILL);
            tarRunning = false;
            cleanupTransport();
            throw;
        }
    };
    inStart = true;
    try {
        transport->start(started, [this](bool ok, std::optional<bool> permanentError) {
            transportFinished(ok, permanentError);
        });
    } catch (...) {
        inStart = false;
        throw;
    }
    inStart = false;
}

void Tar::failWithoutTar(std::optional<bool> permanentError) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    record(false, permanentError);
    cleanupTransport();
    maybeReport();
}

void Tar::backupTransportStartFinished(bool ok, std::optional<bool> permanentError) {
    if (!ok) {
        error = transport->getError();
        return failWithoutTar(permanentError);
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                 "[%lu] Transport start successfully finished -> starting tar", jobId);
    int indexFd = openListing();
    if (indexFd < 0) return failWithoutTar(permanentError);

    // The archive is tar's stdout and the listing a descriptor tar reopens,
    // both pipes: no file of the storage is ever given to the tool's user. A
    // sparse file (free to make, and as large as the customer likes) is
    // stored as its data.
    std::vector<std::string> args = {"-cvvPf", "-", "--index-file=/proc/self/fd/" + std::to_string(indexFd),
                                     "--sparse"};
    if (*compression->flag) args.emplace_back(compression->flag);
    args.emplace_back("--totals");
    // A mount a customer made since the checks looked: held off it too.
    if (found) leaveOutMountsSince(basePath, *found);
    if (found && !found->leftOut.empty()) {
        // Literal names from the operand on; a directory's leaves out all
        // below it.
        args.insert(args.end(), {"--anchored", "--no-wildcards"});
        for (const PreStartResult::LeftOut& entry : found->leftOut)
            args.push_back("--exclude=" + std::string(paths.empty() ? "./" : "") + entry.path);
    }
    // The operands come from the request: none may pass for an option.
    args.emplace_back("--");
    std::list<std::string> there;
    if (paths.empty()) {
        args.emplace_back(".");
    } else {
        const UserMountPaths userMounts;
        for (const std::string& p : paths) {
            std::string full = basePath + "/" + p;
            // What the walk left out whole is no operand: tar would look at
            // it first. A path on a file system a customer mounted is not
            // looked at here, on the loop (her own job's tar reads it as
            // her).
            if (found && found->leavesOut(p)) continue;
            if (userMounts.holds(full)) {
                args.push_back(p);
                there.push_back(p);
                continue;
            }
            if (!surelyMissing(basePath, p)) {
                args.push_back(p);
                there.push_back(p);
            } else {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Backup target dir not found: %s",
                             jobId, full.c_str());
            }
        }
        if (there.empty()) {
            error = "No Data to backup found";
            return failWithoutTar(permanentError);
        }
    }
    // Root's tar reads each path by name, from its working directory's path
    // on: none may lead through a directory a customer can swap for a link,
    // neither now nor while tar runs. Below its paths tar goes on from the
    // descriptors of the directories it holds, following no link.
    pin.reset();
    if (uid == 0) {
        try {
            TrustedDir base = TrustedDir::open(basePath, "Failed to change to backupdirectory", uid);
            // tar needs no path of its own: its archive and listing are
            // descriptors.
            pin = MountPin::forBackup(base.fd.get(), {}, there);
            // One mounted since the look above may be in the pin's copy: its
            // own table says.
            if (const size_t added = found ? leaveOutMountsSince(basePath, pin->view(), *found) : 0) {
                auto operands = std::find(args.begin(), args.end(), "--");
                if (std::find(args.begin(), operands, "--anchored") == operands)
                    operands = args.insert(operands, {"--anchored", "--no-wildcards"}) + 2;
                for (auto entry = found->leftOut.end() - ptrdiff_t(added); entry != found->leftOut.end();
                     ++entry) {
                    const std::string exclude = std::string(paths.empty() ? "./" : "") + entry->path;
                    operands = args.insert(operands, "--exclude=" + exclude) + 1;
                }
            }
            if (found)
                stallWatch = std::make_unique<StallWatch>(
                    base.fd.get(), jobId, found->parts, StallWatch::shareOf(runTimeout, found->owned.size()),
                    RootStorage::accountUid(transportAccount));
        } catch (const std::runtime_error& e) {
            error = e.what();
            return failWithoutTar(permanentError);
        }
    }
    execTar(args, indexFd, true, permanentError);
}

int Tar::openListing() {
    int filelistFd = transport->getFilelistFd();
    struct stat st {};
    if (fstat(filelistFd, &st) != 0) {
        error = StringUtil::sprintf("Error while stat on the file list: %s", strerror(errno));
        return -1;
    }
    int listing = filelistFd;
    if (!S_ISFIFO(st.st_mode)) {
        // A stored file: tar writes into a pipe of the daemon's, which
        // writes the file.
        listingPump = std::make_unique<ArchivePump>(
            *workerLoop, filelistFd, ArchivePump::Direction::intoFile, "file list",
            guardJobCallback(
                jobId, statusName, [this](const std::string& text) { callbackFailed(text); },
                [this](const std::string& text) { pumpFailed(text); }));
        listingToolEnd = listingPump->takeToolEnd();
        listing = listingToolEnd.get();
    }
    // tar reopens it through /proc as its user; the storage never sees a
    // changed owner.
    if (fchown(listing, uid, gid) != 0) {
        error = StringUtil::sprintf("Failed to chown the file list pipe: %s", strerror(errno));
        return -1;
    }
    return listing;
}

int Tar::archiveForTar(bool archiveIsStdout) {
    int own = transport->getArchiveFd();
    struct stat st {};
    if (fstat(own, &st) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Error while stat on the archive: %s (jobId: %lu)", strerror(errno), jobId));
    if (!S_ISFIFO(st.st_mode)) {
        archivePump = std::make_unique<ArchivePump>(
            *workerLoop, own,
            archiveIsStdout ? ArchivePump::Direction::intoFile : ArchivePump::Direction::fromFile, "archive",
            guardJobCallback(
                jobId, statusName, [this](const std::string& text) { callbackFailed(text); },
                [this](const std::string& text) { pumpFailed(text); }));
        return archivePump->takeToolEnd().release();
    }
    // The transport's own pipe: the process closes its copy once tar has it;
    // the transport closes the original.
    int copy = fcntl(own, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to duplicate descriptor %d: %s (jobId: %lu)",
                                                     own, strerror(errno), jobId));
    return copy;
}

void Tar::pumpFailed(const std::string& text) {
    if (reported) return dropped("pump failure");
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, text.c_str());
    if (tarRunning) process->kill(SIGKILL);
    if (!failureRecorded()) {
        error = text;
        record(false, false);
    }
    // A killed tar's exit cleans up.
    if (!tarRunning) cleanupTransport();
    maybeReport();
}

void Tar::finishPumps(std::function<void(bool ok)> done) {
    // The archive first, then the listing.
    auto listing = [this, done](bool ok) {
        if (!ok) {
            error = archivePump->error();
            return done(false);
        }
        if (!listingPump) return done(true);
        listingPump->toolEnded([this, done](bool listed) {
            if (!listed) error = listingPump->error();
            done(listed);
        });
    };
    if (archivePump)
        archivePump->toolEnded(listing);
    else
        listing(true);
}

void Tar::stopPumps() {
    if (archivePump) archivePump->stop();
    if (listingPump) listingPump->stop();
}

void Tar::restoreTransportStartFinished(bool ok, std::optional<bool> permanentError) {
    if (!ok) {
        error = transport->getError();
        return failWithoutTar(permanentError);
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Transport start finished -> starting tar", jobId);
    std::vector<std::string> args = {"-x", "--totals"};
    if (*compression->flag) args.emplace_back(compression->flag);
    // The member names come from the request: none may pass for an option.
    if (!paths.empty()) args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    execTar(args, -1, false, permanentError);
}

void Tar::execTar(const std::vector<std::string>& args, int keepFd, bool archiveIsStdout,
                  std::optional<bool> permanentError) {
    auto failed = [this](const std::string& text) { callbackFailed(text); };
    // One line per file tar cannot read: the customer decides how many.
    stderrOutput.clear();
    stderrLines.clear();
    shrank = Named();
    unopened = Named();
    otherErrors = false;
    ToolOutput::collectStderr(*process, stderrOutput, [this](const char* data, size_t size) {
        stderrLines.feed(data, size, [this](const std::string& head, const std::string& tail, bool cut) {
            takeStderrLine(head, tail, cut);
        });
    });
    if (!archiveIsStdout) ToolOutput::collectStdout(*process, nullptr);
    process->setExitCallback(guardJobCallback(
        jobId, statusName, failed, [this](int exitCode, int signal) { tarExited(exitCode, signal); }));
    process->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this] { tarTimedOut(); }));

    UserSwitchLock lock(uid, gid);
    lock.lock();
    try {
        staging = enterWorkDir(basePath, uid, !archiveIsStdout, StagingPath::MayBeRenamed, jobId, paths,
                               rootsOwnStore ? ArchiveSource::RootsOwn : ArchiveSource::OthersShape);
        // Root's tar writes nothing but its own directory.
        if (staging) {
            pin = MountPin::forRestore(staging->toolFd(), "");
        }
    } catch (const std::runtime_error& e) {
        error = e.what();
        // The cleanup runs as root, and what it sets off may switch again.
        lock.unlock();
        return failWithoutTar(permanentError);
    }
    int copy = archiveForTar(archiveIsStdout);
    if (archiveIsStdout)
        process->setStdoutFd(copy);
    else
        process->setStdinFd(copy);
    if (pin) pin->applyTo(*process);
    process->setParentDeathSignal(SIGKILL);
    // A customer's tar extracts under its umask: the daemon's own (077) would
    // leave a restored site private to her. 022, as tar run directly gets.
    process->setUmask(022);
    process->exec("tar", args, runTimeout, {"LC_ALL=C"}, StringUtil::sprintf("tar Backup %lu", jobId),
                  keepFd >= 0 ? std::vector<int>{keepFd} : std::vector<int>{}, nice, ionice);
    tarStarted = tarRunning = true;
    listingToolEnd.reset();
    if (stallWatch) {
        stallWatch->start(process->pid());
        endTimer.reset(
            workerLoop->watchTimer(0.25,
                                   guardJobCallback(jobId, statusName, failed,
                                                    [this, run = process.get()](int) { endUnreaped(run); }),
                                   true));
    }
    process->startWatchers();
    if (archivePump) archivePump->start();
    if (listingPump) listingPump->start();
    lock.unlock();
    // Stopped at once where it takes more room than the target's owner has,
    // rather than reading on after its first failed write.
    if (staging) staging->watchSpace(*workerLoop, [this](const std::string& why) { callbackFailed(why); });
}

namespace {

// tar's warning for a file that ended before the size it had when tar began
// it (truncated meanwhile, or a file system answering a short read): tar
// stored it padded with zeros.
constexpr std::string_view shrankMark = ": File shrank by ";
bool shrankLine(const std::string& line) {
    return line.find(shrankMark) != std::string::npos &&
           (line.ends_with(" byte; padding with zeros") || line.ends_with(" bytes; padding with zeros"));
}

// tar's error for a file it could not open without waiting (a lease another
// account holds on it; tar opens without blocking).
constexpr std::string_view busyMark = ": Cannot open: Resource temporarily unavailable";

// tar's lines that say nothing of a file left out or stored in part.
bool harmlessLine(const std::string& head, const std::string& last) {
    return last.empty() || head.starts_with("Total bytes written") ||
           last.ends_with(": Exiting with failure status due to previous errors") ||
           last.ends_with(": file changed as we read it") || last.ends_with(": socket ignored");
}

}  // namespace

void Tar::Named::add(std::string name, bool cut, const char* why) {
    if (cut || name.size() > maxName) name = name.substr(0, maxName) + "...";
    std::string line = name + why;
    // With its line break.
    if (lines.size() == maxLines || bytes + line.size() + 1 > maxBytes) {
        ++more;
        return;
    }
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
}

std::vector<std::string> Tar::Named::take(const char* whyMore) {
    std::vector<std::string> out = std::move(lines);
    if (more) out.push_back("... " + std::to_string(more) + " more files" + whyMore);
    *this = Named();
    return out;
}

void Tar::takeStderrLine(const std::string& head, const std::string& tail, bool cut) {
    // "<tar's name>: <file>: <what>": tar writes a ':' in a name as "\:", so
    // the line's end is tar's own. A line cut for its length names its file
    // by its start.
    const std::string& last = cut ? tail : head;
    if (harmlessLine(head, last)) return;
    const size_t start = head.find(": ");
    size_t end = std::string::npos;
    const char* why = nullptr;
    Named* named = nullptr;
    if (shrankLine(last)) {
        end = cut ? head.size() : head.rfind(shrankMark);
        why = " (shrank while it was read: stored in part, padded with zeros)";
        named = &shrank;
    } else if (last.ends_with(busyMark)) {
        end = cut ? head.size() : head.size() - busyMark.size();
        why = " (held by another process: not stored)";
        named = &unopened;
    }
    if (!named || start == std::string::npos || end == std::string::npos || start + 2 > end) {
        otherErrors = true;
        return;
    }
    named->add(head.substr(start + 2, end - start - 2), cut, why);
}

void Tar::tarExited(int exitCode, int signal) {
    if (reported) return dropped("tar exit");
    tarRunning = false;
    pin.reset();
    const std::optional<StallWatch::Stall> stall = stallWatch ? stallWatch->stop() : std::nullopt;
    stallWatch.reset();
    if (stall && !failureRecorded() && startAgain(*stall)) return;
    stderrLines.flush([this](const std::string& head, const std::string& tail, bool cut) {
        takeStderrLine(head, tail, cut);
    });
    // A customer's lease on one of her files must not fail the backup of
    // every tree in the job: her files tar could not open, from all of its
    // stderr however many she leased, and no other error.
    if (exitCode == 2 && isBackup && !otherErrors && !unopened.empty()) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] Not stored: %zu files held by another process", jobId,
                     unopened.lines.size() + unopened.more);
        std::vector<std::string> lines = unopened.take(" (held by another process: not stored)");
        addNotStored(std::move(lines));
        exitCode = 1;
    }
    // Stored, but not as it was: named, never a bare OK.
    if ((exitCode == 0 || exitCode == 1) && isBackup)
        addNotStored(shrank.take(" (shrank while they were read)"));
    if ((exitCode == 0 || exitCode == 1) && found) {
        std::vector<std::string> lines;
        for (const PreStartResult::LeftOut& entry : found->leftOut) lines.push_back(entry.line());
        addNotStored(std::move(lines));
    }
    if (exitCode == 0 || exitCode == 1) {
        if (failureRecorded()) {
            cleanupTransport();
        } else {
            recordedOk = true;
            // The stored files reach their disk off the loop thread; the
            // report waits for them.
            pumpsFinishing = true;
            auto failed = [this](const std::string& text) {
                pumpsFinishing = false;
                callbackFailed(text);
            };
            finishPumps(guardJobCallback(jobId, statusName, failed, [this, failed](bool ok) {
                if (reported) {
                    pumpsFinishing = false;
                    return dropped("pumps' end");
                }
                auto placed = [this](bool placedOk, const std::string& why) {
                    pumpsFinishing = false;
                    if (reported) return dropped("move's end");
                    if (failureRecorded()) return maybeReport();
                    if (!placedOk) {
                        if (!why.empty()) error = why;
                        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
                        record(false, false);
                        cleanupTransport();
                    } else {
                        stopTransport();
                    }
                    maybeReport();
                };
                if (failureRecorded() || !ok) return placed(ok, std::string());
                // The move runs off the loop thread; the report waits for
                // it as for the pumps.
                placing = placeOffLoop(*workerLoop, staging, failed, placed);
            }));
            return;
        }
    } else {
        std::string text = exitCode < 0
                               ? StringUtil::sprintf("Tar Process received signal %d and exited", signal)
                               : StringUtil::sprintf("Tar Process returned with status code %d", exitCode);
        if (staging && !staging->spaceExceeded().empty()) text = staging->spaceExceeded() + "\n" + text;
        // A file beyond a size limit the daemon was started with.
        else if (staging && staging->spaceBound() != 0 && exitCode < 0 && signal == SIGXFSZ)
            text = staging->spaceText() + "\n" + text;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, text.c_str());
        if (!failureRecorded()) {
            error = text;
            record(false, false);
        }
        cleanupTransport();
    }
    maybeReport();
}

void Tar::endUnreaped(const qvbackup::Process* run) {
    if (run != process.get() || !tarRunning || !stallWatch || !stallWatch->endedLongAgo()) return;
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] tar has not gone since the watch ended it",
                 jobId);
    process->setExitCallback([](int, int) {});
    process->setTimeoutCallback([] {});
    tarExited(-1, SIGKILL);
}

bool Tar::startAgain(const StallWatch::Stall& stall) {
    if (!found || !StallWatch::leaveOut(stall, *found, stalls, "Tar", jobId, error)) return false;
    // The archive so far holds what is now left out: the transport removes
    // it, and its end starts the backup anew. This tar's exit callback is
    // running: its process goes one run later.
    stopPumps();
    retiredProcess = std::move(process);
    process = std::make_unique<qvbackup::Process>(*workerLoop);
    startingAgain = true;
    cleanedUp = true;
    awaitingTransport = true;
    transport->errorCleanup();
    return true;
}

void Tar::restartBackup() {
    archivePump.reset();
    listingPump.reset();
    transport.reset();
    recordedOk.reset();
    recordedPermanentError.reset();
    tarStarted = stopped = cleanedUp = transportEnded = awaitingTransport = false;
    try {
        transport = makeTransport(protocol, storageSettings, storagePath, TarTransports::TarTransport::backup,
                                  [this](const std::string& message) { transportFailed(message); });
    } catch (...) {
        // The old run's files are gone and nothing new has started: only
        // the report is left.
        error = tarExceptionText();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
        record(false, false);
        return maybeReport();
    }
    startFromLoop();
}

void Tar::tarTimedOut() {
    if (reported) return dropped("tar time-out");
    tarRunning = false;
    error = StringUtil::sprintf("Tar Process timed out (%lu)", jobId);
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    // Recorded first: the cleanup may report through the transport at once.
    record(false, false);
    cleanupTransport();
    maybeReport();
}

void Tar::transportFinished(bool ok, std::optional<bool> permanentError) {
    if (reported) return dropped("transport end");
    if (startingAgain) {
        // Called from the old transport: the new one comes on the next turn.
        startingAgain = false;
        auto failed = [this](const std::string& text) { callbackFailed(text); };
        againTimer.reset(workerLoop->watchTimer(
            0, guardJobCallback(jobId, statusName, failed, [this](int) { restartBackup(); })));
        return;
    }
    transportEnded = true;
    awaitingTransport = false;
    if (ok) {
        // Before tar's end (a download that is complete): tar's exit decides.
        if (!recordedOk.has_value() && !tarRunning) record(true, permanentError);
    } else if (!failureRecorded()) {
        record(false, permanentError);
        error = transport->getError();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
        if (tarRunning) process->kill(SIGKILL);
        cleanupTransport();
    }
    maybeReport();
}

void Tar::transportFailed(const std::string& message) {
    if (reported) return dropped("transport error");
    if (tarRunning) process->kill(SIGKILL);
    if (!failureRecorded()) {
        if (!error.empty()) error += "\n";
        error += message;
        record(false, false);
    }
    // A transport that failed on its own does not finish unless cleaned up.
    awaitingTransport = false;
    // A killed tar's exit cleans up.
    if (!tarRunning) cleanupTransport();
    maybeReport();
}

void Tar::callbackFailed(const std::string& text) {
    if (reported) return dropped("failure");
    error = text;
    record(false, false);
    if (tarRunning) process->kill(SIGKILL);
    tarRunning = false;
    cleanupTransport();
    maybeReport();
}

void Tar::record(bool ok, std::optional<bool> permanentError) {
    recordedOk = ok;
    recordedPermanentError = permanentError;
}

void Tar::stopTransport() {
    if (stopped || cleanedUp) return;
    stopped = true;
    // A transport that has ended already (a complete download) may not
    // finish again.
    awaitingTransport = !transportEnded;
    transport->stop();
}

void Tar::cleanupTransport() {
    // A failed run keeps nothing the pumps would still write.
    stopPumps();
    if (cleanedUp) return;
    cleanedUp = true;
    // Waited for, so that what a failed run left is gone before the report.
    awaitingTransport = true;
    transport->errorCleanup();
}

void Tar::maybeReport() {
    if (reported || !recordedOk.has_value() || tarRunning || awaitingTransport || pumpsFinishing) return;
    report(*recordedOk, recordedPermanentError);
}

void Tar::report(bool ok, std::optional<bool> permanentError) {
    if (reported) return dropped("report");
    if (tarStarted && !totalsParsed) {
        totalsParsed = true;
        parseTotals(foldRepeatedLines(stderrOutput.text()));
    }
    reported = true;
    // A failed restore's staged tree goes, off the loop, before the job
    // reports its end.
    if (removeOffLoop(*workerLoop, staging, placing,
                      [this, ok, permanentError] { finishedCb(ok, permanentError); }))
        return;
    finishedCb(ok, permanentError);
}

void Tar::dropped(const char* what) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] tar: later report dropped (%s)", jobId, what);
}

void Tar::parseTotals(const std::string& stderrText) {
    for (const std::string& line : StringUtil::split(stderrText, "\n", true)) {
        if (line.empty()) continue;
        if (StringUtil::startsWith(line, "Total bytes written")) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                             "[%lu] Unable to parse totals line. invalid format!? '%s'", jobId, line.c_str());
                continue;
            }
            size_t start = line.find_first_not_of(" \t", colon + 1);
            std::string digits;
            if (start != std::string::npos) {
                size_t end = line.find_first_not_of("0123456789", start);
                digits = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
            dataSize = static_cast<unsigned long>(std::stoll(digits));
        } else {
            if (!error.empty()) error += "\n";
            error += line;
        }
    }
}

std::optional<unsigned long> Tar::getArchiveSize() {
    if (!transport) return std::nullopt;
    return transport->getArchiveSize();
}

}  // namespace Channels
