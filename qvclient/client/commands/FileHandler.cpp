#include "client/commands/FileHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Date.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UUID.h"
#include "Util/Util.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/transfer/FileTransferClient.h"
#include "common/host/Util.h"
#include "common/process/CustomerFile.h"
#include "common/process/QvFd.h"
#include "common/process/UserSwitchLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string fhErrText(int err) {
    return std::generic_category().message(err);
}

void fhError(const std::string& msg) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, msg.c_str());
}

void fhSuccess(QvcpRequest& request, json data = nullptr) {
    json reply{{"success", true}};
    if (!data.is_null()) reply["data"] = std::move(data);
    answerCommandStatus(request, reply);
}

// The request's customer, not yet switched to; null once a request for root
// has been refused: nothing here works with uid 0.
std::unique_ptr<UserSwitchLock> fhCustomer(QvcpRequest& request, const json& data, uint32_t random = 0) {
    auto lock = std::make_unique<UserSwitchLock>(requiredMember<std::string>(data, "username"), "");
    if (lock->uid() == 0) {
        FileHandler::replyError(request, "Access denied", 403, random);
        return nullptr;
    }
    return lock;
}

// base, "/" and rel resolved; answered and nullopt when it lies outside the
// resolved base (by whole components) or cannot be resolved.
std::optional<std::string> fhConfine(QvcpRequest& request, const std::string& base, const std::string& full,
                                     uint32_t random = 0) {
    std::string resolved;
    try {
        if (FileUtil::checkPathPrefix(base, full, &resolved)) return resolved;
        FileHandler::replyError(request, "Given path escapes base path", 400, random);
    } catch (const std::runtime_error& e) {
        fhError(e.what());
        FileHandler::replyError(request, "File or directory not found", 404, random);
    }
    return std::nullopt;
}

std::optional<std::string> fhConfineRel(QvcpRequest& request, const std::string& base, const std::string& rel,
                                        uint32_t random = 0) {
    return fhConfine(request, base, base + "/" + rel, random);
}

// A relative path without its trailing slashes, as (parent, last component).
std::pair<std::string, std::string> fhSplit(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool fhIsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct FhGlob {
    glob_t g{};
    ~FhGlob() { globfree(&g); }
};

// mv and cp: source and target confined, the target's name not in use.
// Runs op as the customer on (source, target); false answers "failed to
// move path" with op's error.
void fhMoveOrCopy(QvcpRequest& request, json& data, bool copy) {
    // Read before the customer is looked up, with value(): a payload that is
    // no object fails here with that call's own error text.
    const bool recursive = copy && data.value("recursive", false);
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto from = fhConfineRel(request, base, requiredMember<std::string>(data, "from"));
    if (!from) return;
    const auto [parentRel, name] = fhSplit(requiredMember<std::string>(data, "to"));
    if (name.empty())
        return FileHandler::replyError(request, copy ? "Given 'to' path was empty" : "Given path was empty",
                                       400);
    const auto parent = fhConfineRel(request, base, parentRel);
    if (!parent) return;
    const std::string target = *parent + "/" + name;

    lock->lock();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        lock->unlock();
        return FileHandler::replyError(request, "Destination exists", 409);
    }
    std::error_code ec;
    if (copy) {
        auto options = fs::copy_options::copy_symlinks;
        if (recursive) options |= fs::copy_options::recursive;
        fs::copy(*from, target, options, ec);
    } else {
        fs::rename(*from, target, ec);
    }
    lock->unlock();
    if (ec) {
        fhError("Failed to move path: " + ec.message());
        return FileHandler::replyError(request, "failed to move path", 500);
    }
    fhSuccess(request);
}

// Opens a file as the customer; answers the open's failure ("Access denied"
// or "Unexpected error occured") and returns an invalid descriptor.
QvFd fhOpenAsUser(QvcpRequest& request, UserSwitchLock& lock, const std::string& path, int flags, mode_t mode,
                  const char* what, uint32_t random) {
    lock.lock();
    int fd;
    do fd = CustomerFile::open(AT_FDCWD, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    const int err = errno;
    lock.unlock();
    if (fd < 0) {
        fhError(std::string(what) + fhErrText(err));
        if (err == EACCES || err == EPERM)
            FileHandler::replyError(request, "Access denied", 403, random);
        else
            FileHandler::replyError(request, "Unexpected error occured", 500, random);
    }
    return QvFd(fd);
}

// Moves fd to offset bytes before its end (the start at the most), then
// just past the next line feed so the stream begins with a whole line.
// False after answering the failure.
bool fhPositionStream(QvcpRequest& request, int fd, long long offset, uint32_t random) {
    // A negative offset would point past the end: it counts as 0.
    if (offset < 0) offset = 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        fhError(StringUtil::sprintf("lseek() failed: %s", fhErrText(errno).c_str()));
        FileHandler::replyError(request, "Failed to read file", 500, random);
        return false;
    }
    const off_t pos = offset >= end ? 0 : end - off_t(offset);
    if (::lseek(fd, pos, SEEK_SET) < 0) {
        fhError(StringUtil::sprintf("lseek() failed: %s", fhErrText(errno).c_str()));
        FileHandler::replyError(request, "Failed to read file", 500, random);
        return false;
    }
    if (pos == 0) return true;
    char buf[4096];
    off_t at = pos;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fhError(StringUtil::sprintf("read() failed: %s", fhErrText(errno).c_str()));
            FileHandler::replyError(request, "Failed to read file", 500, random);
            return false;
        }
        if (n == 0) return true;
        if (const void* lf = memchr(buf, '\n', size_t(n))) {
            at += static_cast<const char*>(lf) - buf + 1;
            break;
        }
        at += n;
    }
    if (::lseek(fd, at, SEEK_SET) < 0) {
        fhError(StringUtil::sprintf("lseek() failed: %s", fhErrText(errno).c_str()));
        FileHandler::replyError(request, "Failed to read file", 500, random);
        return false;
    }
    return true;
}

void fhDownload(QvcpRequest& request, json& data, bool stream) {
    if (auto malformed = missingMembers(data, "download", {"random", "username", "basePath", "path"})) {
        fhError(*malformed);
        return FileHandler::replyError(request, "Internal error", 500);
    }
    const auto random = requiredMember<uint32_t>(data, "random");
    auto lock = fhCustomer(request, data, random);
    if (!lock) return;
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = requiredMember<std::string>(data, "path");
    lock->lock();
    const auto resolved = fhConfineRel(request, base, path, random);
    lock->unlock();
    if (!resolved) return;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fhError("Download/Stream request on something that is not a regular file: " + *resolved);
        return FileHandler::replyError(request, "trying to download something that is not a file", 400,
                                       random);
    }
    QvFd fd = fhOpenAsUser(request, *lock, *resolved, O_RDONLY, 0,
                           "Failed to open file for download request: ", random);
    if (!fd.valid()) return;

    try {
        if (!stream) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Starting file Download");
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                       fd.get(), TransferClient::Download);
        } else {
            if (!fhPositionStream(request, fd.get(), requiredMember<long long>(data, "offset"), random))
                return;
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                       fd.get(), *resolved, std::move(lock));
        }
    } catch (const std::exception& e) {
        fhError(e.what());
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Failed to connect to server.");
    }
    // The transfer owns the descriptor now.
    fd.release();
}

}  // namespace

json FileHandler::statToJson(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat() failed: " + fhErrText(errno));
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 0777));
    const auto slash = path.rfind('/');
    return json{{"mode", mode},
                {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                {"user", Util::getpwuid(st.st_uid)},
                {"group", Util::getgrgid(st.st_gid)},
                {"size", int64_t(st.st_size)},
                {"mtime", Date(long(st.st_mtime)).format(Date::FMT_RFC3339)},
                {"type", S_ISDIR(st.st_mode) ? "dir" : "file"}};
}

void FileHandler::replyError(QvcpRequest& request, const std::string& detail, int httpStatus,
                             uint32_t random) {
    json reply = commandFailure(detail, httpStatus);
    if (random != 0) reply["random"] = random;
    answerCommandStatus(request, reply);
}

void FileHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.files.get", true, &FileHandler::get);
    server.addCmd("QV.files.download", true, &FileHandler::download);
    server.addCmd("QV.files.upload", true, &FileHandler::upload);
    server.addCmd("QV.files.stream", true, &FileHandler::stream);
    server.addCmd("QV.files.perm.change", true, &FileHandler::changePermissions);
    server.addCmd("QV.logfiles.list", true, &FileHandler::listLogfiles);
    server.addCmd("QV.files.mkdir", true, &FileHandler::makeDirectory);
    server.addCmd("QV.files.rm", true, &FileHandler::remove);
    server.addCmd("QV.files.mv", true, &FileHandler::move);
    server.addCmd("QV.files.cp", true, &FileHandler::copy);
}

void FileHandler::get(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto path = requiredMember<std::string>(data, "path");
    const auto base = requiredMember<std::string>(data, "basePath");
    lock->lock();
    const auto resolved = fhConfineRel(request, base, path);
    lock->unlock();
    if (!resolved) return;

    if (!fhIsDir(*resolved)) {
        lock->lock();
        json record = statToJson(*resolved);
        lock->unlock();
        return fhSuccess(request, std::move(record));
    }

    bool dirs = true, files = true;
    const json show = optionalMember<json>(data, "show", json());
    if (show.is_array() && !show.empty()) {
        dirs = files = false;
        for (const auto& word : show) {
            dirs = dirs || word == "directories";
            files = files || word == "files";
        }
    }
    std::set<std::string> only;
    const json onlyList = optionalMember<json>(data, "only", json());
    if (!onlyList.is_null())
        for (const auto& name : onlyList) only.insert(name.get<std::string>());

    lock->lock();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(resolved->c_str()), &::closedir);
    if (!dir) {
        const int err = errno;
        lock->unlock();
        fhError("opendir() failed: " + fhErrText(err));
        if (err == EACCES) return replyError(request, "Access denied", 403);
        return replyError(request, "Failed to access directory", 500);
    }
    json list = json::array();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            const int err = errno;
            if (err == 0) break;
            lock->unlock();
            fhError("readdir() failed: " + fhErrText(err));
            return replyError(request, "Failed to access directory", 500);
        }
        const std::string name = entry->d_name;
        if (!only.empty() && !only.count(name)) continue;
        const std::string full = *resolved + "/" + name;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            lock->unlock();
            isDir = fhIsDir(full);
            lock->lock();
        }
        if (isDir ? !dirs : !files) continue;
        json record = statToJson(full);
        if (name == "." && ::faccessat(AT_FDCWD, resolved->c_str(), W_OK, AT_EACCESS) != 0)
            record["readOnly"] = true;
        list.push_back(std::move(record));
    }
    lock->unlock();
    fhSuccess(request, std::move(list));
}

void FileHandler::changePermissions(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto resolved = fhConfineRel(request, requiredMember<std::string>(data, "basePath"),
                                       requiredMember<std::string>(data, "path"));
    if (!resolved) return;
    const auto mode =
        mode_t(std::stoul(requiredMember<std::string>(data.at("change"), "mode"), nullptr, 8) & 0777);
    lock->lock();
    int r;
    do r = ::chmod(resolved->c_str(), mode);
    while (r < 0 && errno == EINTR);
    const int err = errno;
    lock->unlock();
    if (r < 0) {
        fhError(StringUtil::sprintf("chmod() failed: %s", fhErrText(err).c_str()));
        return replyError(request, "Failed to chmod the given file", 500);
    }
    fhSuccess(request);
}

void FileHandler::listLogfiles(QvcpRequest& request, json& data) {
    const auto base = requiredMember<std::string>(data, "basePath");
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const std::string logs = base + "/logs/";
    json list = json::array();
    lock->lock();
    for (const std::string& pattern : {logs + "*.log", logs + "*/*.log"}) {
        FhGlob found;
        const int r = ::glob(pattern.c_str(), 0, nullptr, &found.g);
        if (r == GLOB_NOSPACE || r == GLOB_ABORTED) {
            lock->unlock();
            fhError(StringUtil::sprintf("glob(%s) failed (list logfiles)", pattern.c_str()));
            return replyError(request, "Failed to list logfiles", 500);
        }
        for (size_t i = 0; r == 0 && i < found.g.gl_pathc; ++i) {
            const std::string path = found.g.gl_pathv[i];
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                fhError(StringUtil::sprintf("Failed to stat glob path: %s", path.c_str()));
                continue;
            }
            if (S_ISREG(st.st_mode)) list.push_back(path.substr(logs.size()));
        }
    }
    lock->unlock();
    fhSuccess(request, std::move(list));
}

void FileHandler::makeDirectory(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto [parentRel, name] = fhSplit(requiredMember<std::string>(data, "path"));
    if (name.empty()) return replyError(request, "Given path was empty", 400);
    const auto parent = fhConfineRel(request, requiredMember<std::string>(data, "basePath"), parentRel);
    if (!parent) return;
    const std::string target = *parent + "/" + name;
    lock->lock();
    if (::mkdir(target.c_str(), 0755) == 0) {
        // Whatever the umask took away.
        if (::chmod(target.c_str(), 0755) != 0)
            throw std::runtime_error("chmod() failed: " + fhErrText(errno));
    } else if (const int err = errno; err != EEXIST || !fhIsDir(target)) {
        lock->unlock();
        fhError(StringUtil::sprintf("Failed to create directory: %s", fhErrText(err).c_str()));
        return replyError(request, "failed to create directory", 500);
    }
    lock->unlock();
    fhSuccess(request);
}

void FileHandler::remove(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto resolved = fhConfineRel(request, requiredMember<std::string>(data, "basePath"),
                                       requiredMember<std::string>(data, "path"));
    if (!resolved) return;
    const bool recursive = optionalMember<bool>(data, "recursive", false);
    std::error_code ec;
    lock->lock();
    if (recursive)
        fs::remove_all(*resolved, ec);
    else
        fs::remove(*resolved, ec);
    lock->unlock();
    if (ec) {
        fhError("Failed to remove path: " + ec.message());
        return replyError(request, "failed to remove path", 500);
    }
    fhSuccess(request);
}

void FileHandler::move(QvcpRequest& request, json& data) {
    fhMoveOrCopy(request, data, false);
}

void FileHandler::copy(QvcpRequest& request, json& data) {
    fhMoveOrCopy(request, data, true);
}

void FileHandler::download(QvcpRequest& request, json& data) {
    fhDownload(request, data, false);
}

void FileHandler::stream(QvcpRequest& request, json& data) {
    if (auto malformed = missingMembers(data, "download", {"offset"})) {
        fhError(*malformed);
        return replyError(request, "Internal error", 500);
    }
    fhDownload(request, data, true);
}

void FileHandler::upload(QvcpRequest& request, json& data) {
    if (auto malformed =
            missingMembers(data, "upload", {"random", "username", "basePath", "path", "tmpPath", "size"})) {
        fhError(*malformed);
        return replyError(request, *malformed, 500);
    }
    const auto random = requiredMember<uint32_t>(data, "random");
    auto lock = fhCustomer(request, data, random);
    if (!lock) return;
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto size = requiredMember<long long>(data, "size");
    if (size < 0) throw std::invalid_argument("size must not be negative");
    const int dirPerms = optionalMember<int>(data, "dirPerms", 0755);

    std::string tmpDir;
    try {
        if (!FileUtil::checkPathPrefix(base, requiredMember<std::string>(data, "tmpPath"), &tmpDir))
            return replyError(request, "Given path escapes base path", 400, random);
    } catch (const std::runtime_error& e) {
        fhError(StringUtil::sprintf("realpath error: %s", e.what()));
        return replyError(request, "File or directory not found", 404, random);
    }

    // The destination's parent is created if need be, then resolved and
    // confined like any other path; only the last name is joined as text.
    const auto [parentRel, name] = fhSplit(requiredMember<std::string>(data, "path"));
    if (name.empty() || name == "." || name == "..")
        return replyError(request, "Given path was empty", 400, random);
    try {
        lock->lock();
        common::Util::mkdirRec(base, base + "/" + parentRel, dirPerms);
        lock->unlock();
    } catch (const std::exception& e) {
        lock->unlock();
        fhError(StringUtil::sprintf("common::Util::mkdirRec() failed: %s", e.what()));
        return replyError(request, "Failed to create target directory", 500, random);
    }
    lock->lock();
    const auto parent = fhConfineRel(request, base, parentRel, random);
    lock->unlock();
    if (!parent) return;
    const std::string destination = *parent + "/" + name;

    if (size == 0) {
        mode_t mode = 0644;
        struct stat st {};
        if (::stat(destination.c_str(), &st) == 0 || errno != ENOENT) {
            try {
                mode = mode_t(FileTransferClient::fileMode(destination) & 07777);
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "Failed to get original upload dst file permissions using default (0644): %s",
                             e.what());
            }
        }
        QvFd fd = fhOpenAsUser(request, *lock, destination, O_WRONLY | O_CREAT | O_TRUNC, mode,
                               "Failed to open file for upload request: ", random);
        if (!fd.valid()) return;
        fd.reset();
        TransferClient::sendStatus(request, true, "", 200);
        return;
    }

    std::string tmpName;
    bool free = false;
    for (int attempt = 0; attempt < 3 && !free; ++attempt) {
        tmpName = tmpDir + "/upload_" + UUIDv4().toString() + ".tmp";
        struct stat st {};
        free = ::lstat(tmpName.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (!free) {
        fhError("Failed to generate tmp name that does not exist for upload.");
        return replyError(request, "Internal error", 500, random);
    }
    QvFd fd = fhOpenAsUser(request, *lock, tmpName, O_WRONLY | O_CREAT | O_EXCL, 0600,
                           "Failed to open file for upload request: ", random);
    if (!fd.valid()) return;
    const uint32_t uid = lock->uid(), gid = lock->gid();
    auto dropTemporary = [&] {
        UserSwitchLock again(uid, gid);
        again.lock();
        ::unlink(tmpName.c_str());
    };
    // As the customer, so the quota applies to the reserved length.
    lock->lock();
    int r;
    do r = ::ftruncate(fd.get(), off_t(size));
    while (r < 0 && errno == EINTR);
    const int err = errno;
    lock->unlock();
    if (r < 0) {
        fhError(StringUtil::sprintf("ftruncate() failed: %s", fhErrText(err).c_str()));
        fd.reset();
        dropTemporary();
        return replyError(request, "Error while creating the file", 500, random);
    }
    try {
        TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, fd.get(),
                                                   tmpName, destination, uint64_t(size), std::move(lock));
    } catch (const std::exception& e) {
        fhError(e.what());
        fd.reset();
        dropTemporary();
        return replyError(request, "Failed to connect to server", 503, random);
    }
    fd.release();
}
