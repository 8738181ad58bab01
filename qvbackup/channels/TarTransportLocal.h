#pragma once

#include "Util/UniqueFd.h"
#include "channels/TarTransport.h"

namespace Channels::TarTransports {

// The archive and its file list as two files in a directory of this host,
// made and removed as the backup account (under a user switch). Every
// callback runs before the call that was given it returns; start() throws
// instead of reporting a failure, and a start that fails leaves no file it
// made. The descriptors are closed once: by stop(), errorCleanup() or, when
// neither came, the destructor.
class Local : public TarTransport {
public:
    // account: the system user the files belong to. Throws the user lookup's
    // error when it does not exist.
    Local(std::string path, std::string archiveName, std::string filelistName, unsigned long jobId,
          std::string statusName, directions direction, ErrorCb errorCb,
          const std::string& account = "quelvane");
    ~Local() override;

    void start(ResultCb started, ResultCb finished) override;
    void stop() override;
    void mkdir(ResultCb cb) override;
    void startDelete(ResultCb cb) override;
    int getArchiveFd() override { return archiveFd.get(); }
    int getFilelistFd() override { return filelistFd.get(); }
    void errorCleanup() override;
    std::optional<uint64_t> getArchiveSize() override;

private:
    void closeFds();
    // The archive and its file list are complete or removed: no longer
    // partial outputs in the job records.
    void forgetOutputs();

    uint32_t uid;
    uint32_t gid;
    std::string path;
    std::string archiveName;
    std::string filelistName;
    UniqueFd archiveFd;
    UniqueFd filelistFd;
    std::string archivePath;
    std::string filelistPath;
};

}  // namespace Channels::TarTransports
