#pragma once

#include "ToolOutput.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"
#include "channels/Channel.h"
#include "channels/RepoChannelBase.h"
#include "channels/ToolLines.h"
#include "guards/PreStart.h"
#include "guards/StallWatch.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GrowthWatch;
class MountPin;
class RestorePlacing;
class RestoreStaging;
namespace qvbackup {
class Process;
}

namespace Channels {

// A borg repository, local or over ssh. Each job runs borg once, as the
// target's user in the job's directory (init, create, extract, delete), with
// its base directory in the user's own directory below the request's cache
// directory, "<cacheBaseDir>/<uid>/borg" (a root job's below
// rootCacheBaseDir; a root extract gets an empty one of its own). Exit
// status 0 and 1 are success; otherwise the error is the status line and the
// messages of borg's ERROR log lines. Secrets reach borg and ssh only through the
// environment (BORG_PASSPHRASE, QV_SSHPASS) and the key file.
//
// Each started operation is reported once through finishedCb (exit, time-out,
// or an exception in either callback, whose guard's text becomes the error);
// later events of the same run are logged at DEBUG and dropped. A create as
// root runs in a private mount namespace (MountPin). A root run checks its
// local repository (RootStorage) and a create other accounts' sparse files
// (SparseFiles) off the loop thread first (PreStart); a root create that
// makes no progress on a file below its base (StallWatch) is ended and run
// again without the account's tree that holds the file. Loop thread
// (workerLoop) only.
class Borg : public Channel, RepoChannelBase {
public:
    Borg(std::string cacheBaseDir, unsigned long jobId, std::string statusName, FinishedCb finishedCb);
    ~Borg() override;

    void prepareInit(const json& storage) override;
    void startInit() override;
    void prepareBackup(const json& storage) override;
    void startBackup(const std::string& basePath, const std::list<std::string>& paths) override;
    void prepareRestore(const json& storage) override;
    void startRestore(const std::string& basePath, const std::list<std::string>& paths) override;
    void prepareDelete(const json& storage) override;
    void startDelete() override;
    const std::string& getArchiveName() override { return name; }
    std::optional<unsigned long> getArchiveSize() override { return archiveSize; }
    std::optional<unsigned long> getDataSize() override { return dataSize; }

    using RepoChannelBase::knownHostsDir;
    using RepoChannelBase::runDir;
    using RepoChannelBase::sshConnectTimeout;
    using RepoChannelBase::toolsAccount;
    double runTimeout = 14400;
    // Where a root job's borg keeps its base ("0/borg" below it, as restic
    // keeps each user's cache): only root can change anything on the way,
    // whatever the request's cacheBaseDir says. Tests point it elsewhere.
    std::string rootCacheBaseDir = "/var/cache/qvbackup/";

private:
    void prepare(const json& storage);
    // One run of borg: its command line, the callbacks, the launch.
    void execBorg(const std::string& cmd, const std::string& basePath, const std::list<std::string>& paths);
    // The run once its checks are through (words: what create saves;
    // found: what the checks found).
    void launchBorg(const std::string& cmd, const std::string& basePath, const std::list<std::string>& paths,
                    const std::list<std::string>& words, PreStartResult found);
    void parseStats();
    void exited(int exitCode, int signal);
    // After the stall watch ended a root create: true when borg runs again
    // without what held it.
    bool retryWithout(const StallWatch::Stall& stall);
    // A borg the watch ended that has not gone after StallWatch::endGrace
    // is taken for ended (its exit, whenever it comes, is dropped).
    void endHeld(const qvbackup::Process* run);
    // A root create leaves out what its checks found (another account's
    // files whose holes are beyond her budget): args get an exclusion for
    // each, named in notStored.
    void leaveOut(const PreStartResult& found, std::vector<std::string>& args);
    void finish(bool ok, std::optional<bool> permanentError);

    std::unique_ptr<qvbackup::Process> process;
    ToolOutput stderrOutput;
    // The files a backup left out because borg could not open them without
    // waiting (another's lease: borg opens without blocking), from all of
    // its stderr (what stderrOutput keeps is its start and end): at most
    // maxBusy names, escaped, each cut at maxBusyName bytes, together no
    // more than maxBusyBytes (the job's status is one packet); the rest,
    // and lines too long to read, counted.
    static constexpr size_t maxBusy = 1000;
    static constexpr size_t maxBusyName = 4096;
    static constexpr size_t maxBusyBytes = 256 * 1024;
    ToolLines stderrLines{64 * 1024};
    std::vector<std::string> busy;
    size_t busyBytes = 0;
    size_t busyMore = 0;
    void takeStderrLine(const std::string& line);
    ToolOutput stdoutOutput;
    std::optional<unsigned long> archiveSize;
    std::optional<unsigned long> dataSize;
    uint32_t uid = uint32_t(-1);
    uint32_t gid = uint32_t(-1);
    std::string keyFile;
    bool isBackup = false;
    // The run is an extract.
    bool isRestore = false;
    std::string cacheDir;
    std::string cacheBaseDir;
    std::unique_ptr<RestoreStaging> staging;
    // A root restore's move into place, off the loop thread.
    std::unique_ptr<RestorePlacing> placing;
    // Why a restore was stopped for taking too much room.
    std::string spaceStop;
    // A root create's private view of its directory, until borg ends.
    std::unique_ptr<MountPin> pin;
    // Ends borg's reads of files grown sparse during a root backup.
    std::unique_ptr<GrowthWatch> growthWatch;
    // Ends a root create that makes no progress on a file below its base;
    // borg then runs again without the part that holds it.
    std::unique_ptr<StallWatch> stallWatch;
    // Looks, while the watch runs, for a run it ended that does not go.
    WatcherPtr<EventWatcherTimer> endTimer;
    // The run the watch ended was taken for ended without its exit.
    bool heldRun = false;
    // A root create's launch, as a retry after a stall takes it again.
    struct Launch {
        std::string basePath;
        std::list<std::string> paths;
        std::list<std::string> words;
        PreStartResult found;
        StallWatch::Counts stalls;
    };
    std::optional<Launch> launch;
    // The run whose exit callback may be running while the retry starts.
    std::unique_ptr<qvbackup::Process> retiredProcess;
    // The notStored lines of the files a root create leaves out.
    std::vector<std::string> leftOutLines;
    // The checks of a root run before borg starts; destroyed first.
    std::unique_ptr<PreStart> preStart;
    bool reported = false;
};

// borg's environment and arguments for one run of cmd ("init", "create",
// "extract" or "delete") on target, with its base directory cacheDir. paths:
// what create saves (those there) or extract takes. rsh: the ssh command
// line (ssh/sftp only). Touches nothing.
ToolCommandLine borgCommandLine(const RepoTarget& target, const std::string& cmd,
                                const std::list<std::string>& paths, const std::string& cacheDir,
                                const std::string& rsh);

// borg's exclusion of what a backup leaves out: a file by its full path, a
// directory by its path prefix (it and all below it), both literal.
std::string borgExclude(const PreStartResult::LeftOut& entry);

// borg's stderr as lines, without empty lines and without a leading usage
// message with its indented continuation.
std::list<std::string> splitErrorOutput(const std::string& text);

}  // namespace Channels
