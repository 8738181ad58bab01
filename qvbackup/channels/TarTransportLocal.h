#pragma once

#include "Util/UniqueFd.h"
#include "channels/TarTransport.h"
#include "guards/PreStart.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Channels::TarTransports {

// The archive and its file list as two files in a directory of this host,
// made and removed as the backup account (under a user switch). The
// directory is reached by descriptors from the path's start, following no
// link that another account than root and the backup account can change
// (TrustedDir), and the files by their names in it: a customer who controls a
// directory on the way cannot lead the account to another customer's
// storage. Names are single entries of that directory. Every
// callback runs before the call that was given it returns, and start() throws
// instead of reporting a failure, except for a root job: its store is checked
// off the loop thread first (RootStorage, PreStart), and the rest, with its
// failures through the callbacks, follows on the loop thread. A start that
// fails leaves no file it made. The descriptors are closed once: by stop(), errorCleanup() or, when
// neither came, the destructor.
class Local : public TarTransport {
public:
    // account: the system user the files belong to. Throws the user lookup's
    // error when it does not exist, and "Invalid archive name" for a name
    // that is not one entry of the directory.
    Local(std::string path, std::string archiveName, std::string filelistName, unsigned long jobId,
          std::string statusName, directions direction, ErrorCb errorCb,
          const std::string& account = "quelvane");
    ~Local() override;

    // A root job's store: each operation first checks, as root and off the
    // loop thread, that nobody but root and the account can change it
    // (RootStorage).
    void checkRootStorage() { rootJob = true; }

    // A customer's job: a store of hers made by an earlier version, still
    // the tools' account's (toolsAccount), is handed over to her before
    // each operation (once: then it is hers). Only a directory of that
    // account whose parent directory is hers, reached by descriptors, and in
    // it only that account's regular files with one link; never through a
    // link inside. What it cannot hand over stays as it was (logged).
    void handOverFrom(const std::string& toolsAccount);
    // At most this many entries in such a store are looked at.
    static constexpr size_t maxHandOverEntries = 100000;

    void start(ResultCb started, ResultCb finished) override;
    void stop() override;
    void mkdir(ResultCb cb) override;
    void startDelete(ResultCb cb) override;
    int getArchiveFd() override { return archiveFd.get(); }
    int getFilelistFd() override { return filelistFd.get(); }
    void errorCleanup() override;
    std::optional<uint64_t> getArchiveSize() override;

private:
    // The storage directory, walked as the account (caller holds the
    // switch). Throws "<what> (<path>): <reason>".
    UniqueFd reachStorage(const char* what, bool create = false) const;
    // Removes name from the storage directory when it is still the file this
    // transport made (device, inode); as root.
    void removeMade(const std::string& name, const std::pair<dev_t, ino_t>& made) const;
    void closeFds();
    // See handOverFrom(); as root, logs and never throws.
    void handOverOldStore() noexcept;
    // The archive and its file list are complete or removed: no longer
    // partial outputs in the job records.
    void forgetOutputs();

    // next() at once, or for a root job's store once RootStorage's check is
    // through off the loop thread: its refusal, or what next() throws then,
    // goes into error and startedCb(false, permanentError).
    void afterStorageCheck(std::function<void()> next, std::optional<bool> permanentError);
    // The steps after the check: start's, mkdir's and startDelete's.
    void openStorage();
    void makeStorage();
    void deleteStored();

    bool rootJob = false;
    std::optional<uint32_t> handOverUid;
    uint32_t uid;
    uint32_t gid;
    std::string path;
    std::string archiveName;
    std::string filelistName;
    // O_PATH descriptor of the storage directory, from start on.
    UniqueFd dirFd;
    UniqueFd archiveFd;
    UniqueFd filelistFd;
    std::pair<dev_t, ino_t> archiveMade{};
    std::pair<dev_t, ino_t> filelistMade{};
    std::string archivePath;
    std::string filelistPath;
    // A root job's storage check under way; destroyed first.
    std::unique_ptr<PreStart> preStart;
};

}  // namespace Channels::TarTransports
