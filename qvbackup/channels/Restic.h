#pragma once

#include "ToolOutput.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"
#include "channels/Channel.h"
#include "channels/RepoChannelBase.h"
#include "channels/ResticUnread.h"
#include "channels/ToolLines.h"
#include "guards/PreStart.h"
#include "guards/RestoreStaging.h"
#include "guards/StallWatch.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

class GrowthWatch;
class LeaseBreakWatch;
class MountPin;
class RestorePlacing;
namespace qvbackup {
class Process;
}

namespace Channels {

// A restic repository, local or over sftp. Each job runs restic once, as the
// target's user in the job's directory (init, backup, restore, forget). The
// first run of a worker process is preceded by "restic version"; a restic
// older than 0.9.5 is refused, and that verdict lasts for the process.
// Exit status 0 and 3 are success. A run that fails because the repository
// is locked is followed by "restic unlock" (which removes stale locks only)
// and tried once more. Of stdout only the last summary line is kept, of
// stderr the first and last 32 KiB. Secrets reach restic and ssh only through
// the environment (RESTIC_PASSWORD, QV_SSHPASS) and the key file. A backup
// as root, and a root restore into a staging directory whose path is not
// private, runs in a private mount namespace (MountPin). A root run checks
// its local repository (RootStorage) and, for a backup, the files other
// processes hold (LeasedFiles) and other accounts' sparse files (SparseFiles)
// off the loop thread first (PreStart). A root backup whose run makes no
// progress on a file below its base (StallWatch) is ended and run again
// without the account's tree that holds the file, once per such tree.
//
// Each started operation is reported once through finishedCb: by the exit,
// the time-out, or an exception in either callback (its guard's text becomes
// the error). Later events of the same run (a killed child's exit after a
// time-out) are logged at DEBUG and dropped. Loop thread (workerLoop) only.
class Restic : public Channel, RepoChannelBase {
public:
    Restic(unsigned long jobId, std::string statusName, FinishedCb finishedCb);
    ~Restic() override;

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
    // Each tool user's cache lies below it, on disk (makeUserCacheDir).
    std::string cacheBaseDir = "/var/cache/qvbackup/";
    double runTimeout = 14400;
    // Tests only: the version check's limit for channels made from now on;
    // a test on a loaded machine must not fail on the product's 10 s.
    static inline double versionCheckLimit = 10;
    double versionTimeout = versionCheckLimit;

    // Tests only: forgets the process-wide version verdict.
    static void resetVersionCheck();

private:
    void prepare(const json& storage);
    // Runs then(true) once restic's version is known to do, else then(false).
    void checkVersion(const std::function<void(bool)>& then);
    // One run of restic: its command line, the callbacks, the launch.
    void execRestic(const std::string& command, const std::string& workDir,
                    const std::list<std::string>& arguments);
    // The run once its checks are through (found: what they found).
    void launchRestic(const std::string& command, const std::string& workDir,
                      const std::list<std::string>& arguments, const std::list<std::string>& words,
                      const std::string& cacheDir, ToolCommandLine line, PreStartResult found);
    // A root backup leaves out what its checks found (files that another
    // process holds under a lease, another account's files whose holes are
    // beyond her budget), named in notStored: args get an exclusion for each.
    void leaveOut(const std::string& workDir, const PreStartResult& found, std::vector<std::string>& args);
    void resticExited(const std::string& command, const std::string& workDir,
                      const std::list<std::string>& arguments, int exitCode, int signal);
    // After the stall watch ended a root backup's run: true when the run is
    // tried again without what held it.
    bool retryWithout(const StallWatch::Stall& stall);
    // A restic the watch ended that has not gone after StallWatch::endGrace
    // is taken for ended (its exit, whenever it comes, is dropped).
    void endHeld(const qvbackup::Process* run, const std::string& command, const std::string& workDir,
                 const std::list<std::string>& arguments);
    // Keeps only the last summary line of restic's stdout.
    void readStdout(qvbackup::Process& process);
    void parseOutput();
    // The one report of the started operation.
    void finish(bool ok, std::optional<bool> permanentError);
    std::string sshCommand();

    std::optional<uint64_t> archiveSize;
    std::optional<uint64_t> dataSize;
    uint32_t uid = uint32_t(-1);
    uint32_t gid = uint32_t(-1);
    std::string keyFile;
    std::unique_ptr<qvbackup::Process> versionProcess;
    std::unique_ptr<qvbackup::Process> resticProcess;
    std::unique_ptr<qvbackup::Process> retiredProcess;
    ToolOutput stderrOutput;
    // What a backup could not read, from all of its stderr.
    ResticUnread unread;
    ToolLines stdoutLines;
    std::string lastSummary;
    // One "restic unlock" and one more try per job when the repository is
    // locked.
    bool unlockTried = false;
    std::string retryCommand;
    std::string retryWorkDir;
    std::list<std::string> retryArguments;
    std::unique_ptr<RestoreStaging> staging;
    // A root restore's move into place, off the loop thread.
    std::unique_ptr<RestorePlacing> placing;
    // What stood at a customer restore's requested paths before restic ran.
    PathMarks restoreMarks;
    // Why a restore was stopped for taking too much room.
    std::string spaceStop;
    // A root run's private view of its directory, until the run ends.
    std::unique_ptr<MountPin> pin;
    // The checks of a root run before restic starts; destroyed first.
    std::unique_ptr<PreStart> preStart;
    // Ends the breaks of leases taken during a root backup, until it ends.
    std::unique_ptr<LeaseBreakWatch> leaseWatch;
    // Ends the tool's reads of files grown sparse during a root backup.
    std::unique_ptr<GrowthWatch> growthWatch;
    // Ends a root backup's run that makes no progress on a file below its
    // base; the run is then tried again without the part that holds it.
    std::unique_ptr<StallWatch> stallWatch;
    // Looks, while the watch runs, for a run it ended that does not go.
    WatcherPtr<EventWatcherTimer> endTimer;
    // A root backup's launch, as a retry after a stall takes it again.
    struct Launch {
        std::string workDir;
        std::list<std::string> arguments;
        std::list<std::string> words;
        std::string cacheDir;
        ToolCommandLine line;
        PreStartResult found;
        StallWatch::Counts stalls;
    };
    std::optional<Launch> launch;
    // The entries a listed run reads, in root's cache directory.
    std::string listFile;
    bool reported = false;
};

// restic's environment and arguments for one run of command ("init",
// "backup", "restore", "forget" or "unlock") on target, with its cache in
// cacheDir and daemonPath as its PATH. words: the paths a backup saves (those
// there), the paths a restore takes (empty ones are left out), the snapshot
// forget drops. sshCommand: the sftp command line (ssh/sftp only). Touches
// nothing.
ToolCommandLine resticCommandLine(const RepoTarget& target, const std::string& command,
                                  const std::list<std::string>& words, const std::string& cacheDir,
                                  const std::string& sshCommand, const std::string& daemonPath);

}  // namespace Channels
