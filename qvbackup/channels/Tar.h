#pragma once

#include "ToolOutput.h"
#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "channels/Channel.h"
#include "channels/TarTransport.h"
#include "channels/ToolLines.h"
#include "guards/PreStart.h"
#include "guards/StallWatch.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class EventWatcherTimer;
class MountPin;
class RestorePlacing;
class RestoreStaging;
namespace qvbackup {
class Process;
}

namespace Channels {

class ArchivePump;

// Each backup as one tar archive plus its file list (tar's verbose listing)
// in a destination reached through a transport. tar runs as the storage's
// user in the base directory and reads or writes the archive through the
// transport's descriptors; the channel itself only collects tar's stderr,
// for the data size ("Total bytes written") and the text of its messages.
//
// A backup as root walks its paths off the loop thread first (SparseFiles,
// through PreStart): each account's tree is a part of its own, and what the
// walk leaves out is excluded and named. tar opens without waiting, but a
// read of her file can still hold it (her FUSE file system) or trickle: a
// run the watch ends (StallWatch) loses its archive, and the backup starts
// anew, with a transport of its own, without her part; at most once per
// part.
//
// A backup or restore succeeds only when tar and the transport both do. The
// report comes once tar has ended (or timed out) and a transport that was
// stopped or cleaned up has finished; each operation is reported once, and
// later events of the same run are logged at DEBUG and dropped. A failed run
// has the transport clean up (errorCleanup) once.
//
// Descriptors: the transport owns the archive and file-list descriptors and
// closes them. tar, which runs as a customer, never gets a descriptor of the
// storage (another process of that user could take it and rewrite the
// archive after the report): where the transport hands out files, tar reads
// or writes pipes and the daemon moves the bytes (ArchivePump), and the run
// succeeds only when every byte reached the file; a transport's own pipe goes
// to tar as a duplicate. tar reopens only its listing, a pipe given to its
// user, so no inode of the storage changes owner or mode. Loop thread
// (workerLoop) only. A backup as root runs in a private mount namespace
// (MountPin).
class Tar : public Channel {
public:
    Tar(unsigned long jobId, std::string statusName, FinishedCb finishedCb);
    ~Tar() override;

    void prepareInit(const json& storage) override;
    void startInit() override;
    void prepareBackup(const json& storage) override;
    void startBackup(const std::string& basePath, const std::list<std::string>& paths) override;
    void prepareRestore(const json& storage) override;
    void startRestore(const std::string& basePath, const std::list<std::string>& paths) override;
    void prepareDelete(const json& storage) override;
    void startDelete() override;
    const std::string& getArchiveName() override { return archiveName; }
    std::optional<unsigned long> getArchiveSize() override;
    std::optional<unsigned long> getDataSize() override { return dataSize; }

    // Takes the data size from the last "Total bytes written: N" line of
    // tar's stderr and appends every other line to the error text. A totals
    // line without ":" is logged and skipped; one without a number there
    // throws the number conversion's error.
    void parseTotals(const std::string& stderrText);

    double runTimeout = 14400;
    // The account that owns a local destination's files.
    std::string transportAccount = "quelvane";

protected:
    // The transport that "protocol" names, for the archive and file-list
    // names already set; throws "Unknown storage protocol for tar supplied".
    virtual std::unique_ptr<TarTransports::TarTransport> makeTransport(
        const std::string& protocol, const json& storage, const std::string& path,
        TarTransports::TarTransport::directions direction, TarTransports::TarTransport::ErrorCb errorCb);

private:
    struct Compression {
        const char* extension;
        const char* flag;
    };
    static const Compression compressions[2];
    enum class Kind { init, backup, restore, remove };

    void prepare(const json& storage, Kind kind);
    void startTransport(bool isBackup);
    // After the stall watch ended a root backup's tar: true where the
    // backup starts anew without what held it (the archive so far goes).
    bool startAgain(const StallWatch::Stall& stall);
    // The new run's transport, once the old one has removed what it made.
    void restartBackup();
    // A root backup's start from the loop (after its walk, or anew).
    void startFromLoop();
    // A tar the watch ended that has not gone after StallWatch::endGrace
    // is taken for ended (its exit, whenever it comes, is dropped).
    void endUnreaped(const qvbackup::Process* run);
    void backupTransportStartFinished(bool ok, std::optional<bool> permanentError);
    void restoreTransportStartFinished(bool ok, std::optional<bool> permanentError);
    // Starts tar as the user in the base path; a directory that cannot be
    // entered fails the run.
    void execTar(const std::vector<std::string>& args, int keepFd, bool archiveIsStdout,
                 std::optional<bool> permanentError);
    // The descriptor tar writes its listing to, or -1 with the error set.
    int openListing();
    // The descriptor tar reads or writes the archive through (its stdin or
    // stdout, taken over by the process).
    int archiveForTar(bool archiveIsStdout);
    // A pump's failure while tar runs: tar is killed and the run fails.
    void pumpFailed(const std::string& text);
    // After tar's success: each pump takes the rest and flushes its file;
    // done(false) with the error set when a pump lost data. done may come
    // within the call (no pump to flush) or later on the loop.
    void finishPumps(std::function<void(bool ok)> done);
    void stopPumps();
    void tarExited(int exitCode, int signal);
    void tarTimedOut();
    void transportFinished(bool ok, std::optional<bool> permanentError);
    void transportFailed(const std::string& message);
    // An exception in a callback of this channel, as its guard describes it.
    void callbackFailed(const std::string& text);
    // Fails before tar has started: records, cleans up, reports.
    void failWithoutTar(std::optional<bool> permanentError);
    void record(bool ok, std::optional<bool> permanentError);
    bool failureRecorded() const { return recordedOk.has_value() && !*recordedOk; }
    void stopTransport();
    void cleanupTransport();
    // Reports the recorded outcome once tar has ended and a transport asked
    // to finish has done so.
    void maybeReport();
    void report(bool ok, std::optional<bool> permanentError);
    void dropped(const char* what);

    std::unique_ptr<TarTransports::TarTransport> transport;
    // What makes the transport again for a backup that starts anew.
    std::string protocol;
    std::string storagePath;
    json storageSettings;
    // A root backup's walk before tar starts; destroyed first.
    std::unique_ptr<PreStart> preStart;
    // What the walk found (a root backup only), as each run leaves it out.
    std::optional<PreStartResult> found;
    // Her files in root's own tree the watch has left out.
    StallWatch::Counts stalls;
    // Ends a root backup's tar that makes no progress on a file below its
    // base, or reads a part's files slowly past its share.
    std::unique_ptr<StallWatch> stallWatch;
    // The ended run's tar, whose exit callback may still be running.
    std::unique_ptr<qvbackup::Process> retiredProcess;
    // The old transport's cleanup has been asked for; its end starts anew.
    bool startingAgain = false;
    // The new start, on the loop's next turn after the old transport's end.
    WatcherPtr<EventWatcherTimer> againTimer;
    // Looks, while the watch runs, for a tar it ended that does not go.
    WatcherPtr<EventWatcherTimer> endTimer;
    const Compression* compression = &compressions[0];
    std::string archiveName;
    // The store is root's own local one: nobody else shaped what it holds.
    bool rootsOwnStore = false;
    std::string filelistName;
    std::string user = "quelvane";
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::unique_ptr<ArchivePump> archivePump;
    std::unique_ptr<ArchivePump> listingPump;
    // tar's end of the listing pump until tar has it.
    UniqueFd listingToolEnd;
    std::unique_ptr<RestoreStaging> staging;
    // A root restore's move into place, off the loop thread.
    std::unique_ptr<RestorePlacing> placing;
    // A root backup's private view of its directory, until tar ends.
    std::unique_ptr<MountPin> pin;
    std::unique_ptr<qvbackup::Process> process;
    std::optional<unsigned long> dataSize;
    std::string basePath;
    std::list<std::string> paths;
    std::optional<bool> recordedOk;
    std::optional<bool> recordedPermanentError;
    std::optional<int> nice;
    std::optional<int> ionice;
    ToolOutput stderrOutput;
    // The files tar stored padded with zeros, and those it could not open
    // for another's lease, from all of its stderr (what stderrOutput keeps
    // is its start and end). A line of any length is judged by its end: her
    // deep tree's name must not hide it.
    struct Named {
        // At most maxLines names, each cut at maxName bytes, together no
        // more than maxBytes (the job's status is one packet); the rest
        // counted.
        static constexpr size_t maxLines = 1000;
        static constexpr size_t maxName = 4096;
        static constexpr size_t maxBytes = 256 * 1024;
        std::vector<std::string> lines;
        size_t bytes = 0;
        size_t more = 0;
        bool empty() const { return lines.empty() && more == 0; }
        // name cut: only its start was kept.
        void add(std::string name, bool cut, const char* why);
        // The lines, then "... N more files<whyMore>"; empties it.
        std::vector<std::string> take(const char* whyMore);
    };
    ToolLineEnds stderrLines{Named::maxName + 256, 256};
    Named shrank;
    Named unopened;
    // A line of tar's stderr that is neither of those nor harmless.
    bool otherErrors = false;
    void takeStderrLine(const std::string& head, const std::string& tail, bool cut);

    bool isBackup = false;
    bool inStart = false;
    bool tarStarted = false;
    bool tarRunning = false;
    bool stopped = false;
    bool cleanedUp = false;
    // The transport's finished callback came.
    bool transportEnded = false;
    // stop() or errorCleanup() asked the transport to finish.
    bool awaitingTransport = false;
    bool totalsParsed = false;
    // tar has ended well and the pumps are flushing their files.
    bool pumpsFinishing = false;
    bool reported = false;
};

}  // namespace Channels
