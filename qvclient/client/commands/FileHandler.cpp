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
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/commands/CustomerTree.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/transfer/FileTransferClient.h"
#include "common/host/Util.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using json = nlohmann::json;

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

// A path that cannot be reached beneath the base: one leading outside is
// refused; anything else (missing, or behind a directory the customer may
// not search) answers as missing, so nobody learns what lies in another
// customer's private directory.
void fhUnreachable(QvcpRequest& request, int err, uint32_t random = 0) {
    if (err == EXDEV) return FileHandler::replyError(request, "Given path escapes base path", 400, random);
    fhError("Failed to resolve path: " + fhErrText(err));
    FileHandler::replyError(request, "File or directory not found", 404, random);
}

// rel made plain ("" for the base); answered and nullopt when it climbs
// above the base.
std::optional<std::string> fhNormal(QvcpRequest& request, const std::string& rel, uint32_t random = 0) {
    auto plain = CustomerTree::normal(rel);
    if (!plain) FileHandler::replyError(request, "Given path escapes base path", 400, random);
    return plain;
}

// Where a request works: the customer's base opened as the customer and
// path made plain ("" for the base). Switches to the customer (the lock
// stays held); answered and nullopt when the base cannot be opened or path
// climbs above it.
struct FhPlace {
    CustomerTree tree;
    std::string rel;
};
std::optional<FhPlace> fhPlace(QvcpRequest& request, UserSwitchLock& lock, const std::string& base,
                               const std::string& path, uint32_t random = 0) {
    lock.lock();
    CustomerTree tree(base);
    if (!tree.valid()) {
        fhUnreachable(request, tree.error(), random);
        return std::nullopt;
    }
    auto rel = fhNormal(request, path, random);
    if (!rel) return std::nullopt;
    return FhPlace{std::move(tree), std::move(*rel)};
}

// A relative path without its trailing slashes, as (parent, last component).
std::pair<std::string, std::string> fhSplit(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The entry an operation acts on (rm, and the source of mv and cp): it must
// exist, and a symbolic link must not lead outside the base (a dangling
// one is an entry like any other). Answered and false otherwise.
bool fhSourceEntry(QvcpRequest& request, const CustomerTree& tree, const std::string& rel,
                   CustomerTree::Entry& entry) {
    if (const int err = tree.entry(rel, entry)) {
        fhUnreachable(request, err);
        return false;
    }
    struct stat st {};
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fhUnreachable(request, errno);
        return false;
    }
    if (S_ISLNK(st.st_mode) && !UniqueFd(tree.open(rel, O_PATH)).valid() && errno == EXDEV) {
        fhUnreachable(request, EXDEV);
        return false;
    }
    return true;
}

// mv and cp, as the customer: the source entry and the target's directory
// beneath the base, the target's name not in use.
void fhMoveOrCopy(QvcpRequest& request, json& data, bool copy) {
    // Read before the customer is looked up, with value(): a payload that is
    // no object fails here with that call's own error text.
    const bool recursive = copy && data.value("recursive", false);
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto fromText = requiredMember<std::string>(data, "from");
    const auto toText = requiredMember<std::string>(data, "to");
    const auto place = fhPlace(request, *lock, base, fromText);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    CustomerTree::Entry source;
    if (!fhSourceEntry(request, tree, place->rel, source)) return;
    if (fhSplit(toText).second.empty())
        return FileHandler::replyError(request, copy ? "Given 'to' path was empty" : "Given path was empty",
                                       400);
    const auto to = fhNormal(request, toText);
    if (!to) return;
    // "x/.." and the like name the base, which is there.
    if (to->empty()) return FileHandler::replyError(request, "Destination exists", 409);
    CustomerTree::Entry target;
    if (const int err = tree.entry(*to, target)) return fhUnreachable(request, err);
    struct stat st {};
    if (::fstatat(target.parent.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return FileHandler::replyError(request, "Destination exists", 409);

    int err = 0;
    if (copy) {
        err =
            CustomerTree::copy(source.parent.get(), source.name, target.parent.get(), target.name, recursive);
    } else if (::renameat2(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str(),
                           RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without the flag: the look above has to do.
        if (err == EINVAL && ::renameat(source.parent.get(), source.name.c_str(), target.parent.get(),
                                        target.name.c_str()) == 0)
            err = 0;
        else if (err == EINVAL)
            err = errno;
    }
    lock->unlock();
    if (err == EEXIST) return FileHandler::replyError(request, "Destination exists", 409);
    if (err) {
        fhError("Failed to move path: " + fhErrText(err));
        return FileHandler::replyError(request, "failed to move path", 500);
    }
    fhSuccess(request);
}

// The sorted names of dir's regular files (links followed) that match
// "*.log", and of its directories when dirs is given; hidden names never.
// True also for a directory that is not there or may not be read (nothing
// to list); false for a failed read.
bool fhLogNames(const CustomerTree& tree, const std::string& dir, std::vector<std::string>* logs,
                std::vector<std::string>* dirs) {
    UniqueFd fd(tree.open(dir, O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return true;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd.get()), &::closedir);
    if (!entries) return false;
    fd.release();
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(entries.get());
        if (!e) {
            if (errno) return false;
            break;
        }
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(entries.get()), name.c_str(), &st, 0) != 0) continue;
        if (S_ISREG(st.st_mode) && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            logs->push_back(name);
        else if (dirs && S_ISDIR(st.st_mode))
            dirs->push_back(name);
    }
    std::sort(logs->begin(), logs->end());
    if (dirs) std::sort(dirs->begin(), dirs->end());
    return true;
}

// Answers a failed open of a customer's file: "Access denied" for a
// permission error, else "Unexpected error occured".
void fhOpenFailure(QvcpRequest& request, int err, const char* what, uint32_t random) {
    fhError(std::string(what) + fhErrText(err));
    if (err == EACCES || err == EPERM)
        FileHandler::replyError(request, "Access denied", 403, random);
    else
        FileHandler::replyError(request, "Unexpected error occured", 500, random);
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
    const auto place = fhPlace(request, *lock, base, path, random);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    const std::string& rel = place->rel;
    const UniqueFd target(tree.open(rel, O_PATH));
    if (!target.valid()) return fhUnreachable(request, errno, random);
    const std::string resolved = FileUtil::openedPath(target.get());
    struct stat st {};
    if (::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fhError("Download/Stream request on something that is not a regular file: " + resolved);
        return FileHandler::replyError(request, "trying to download something that is not a file", 400,
                                       random);
    }
    // The very file checked above: a FIFO swapped in since cannot be it.
    UniqueFd fd;
    do fd = UniqueFd(CustomerTree::reopen(target.get(), O_RDONLY));
    while (!fd.valid() && errno == EINTR);
    const int err = errno;
    lock->unlock();
    if (!fd.valid()) return fhOpenFailure(request, err, "Failed to open file for download request: ", random);

    try {
        if (!stream) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Starting file Download");
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                       fd.get(), TransferClient::Download);
        } else {
            if (!fhPositionStream(request, fd.get(), requiredMember<long long>(data, "offset"), random))
                return;
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                       fd.get(), resolved, std::move(lock));
        }
    } catch (const std::exception& e) {
        fhError(e.what());
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Failed to connect to server.");
    }
    // The transfer owns the descriptor now.
    fd.release();
}

// The upload's temporary file with its full length reserved, as the
// customer: a quota or a full file system refuses it here, before any byte
// arrives (extending with ftruncate would allocate nothing). Falls back to
// ftruncate where the file system cannot reserve. 0 or the errno.
int fhReserve(int fd, long long size, const char*& call) {
    int r;
    call = "fallocate";
    do r = ::fallocate(fd, 0, 0, off_t(size));
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EOPNOTSUPP) {
        call = "ftruncate";
        do r = ::ftruncate(fd, off_t(size));
        while (r < 0 && errno == EINTR);
    }
    return r < 0 ? errno : 0;
}

}  // namespace

json FileHandler::statToJson(const struct stat& st, const std::string& name) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 0777));
    return json{{"mode", mode},
                {"name", name},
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

    const auto place = fhPlace(request, *lock, base, path);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    const std::string& rel = place->rel;
    const UniqueFd target(tree.open(rel, O_PATH));
    if (!target.valid()) return fhUnreachable(request, errno);
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) throw std::runtime_error("stat() failed: " + fhErrText(errno));
    if (!S_ISDIR(st.st_mode)) {
        const std::string name = fhSplit(FileUtil::openedPath(target.get())).second;
        json record = statToJson(st, name.empty() ? fhSplit(rel).second : name);
        lock->unlock();
        return fhSuccess(request, std::move(record));
    }

    std::unique_ptr<DIR, int (*)(DIR*)> dir(nullptr, &::closedir);
    UniqueFd listed(CustomerTree::reopen(target.get(), O_RDONLY | O_DIRECTORY));
    if (listed.valid()) {
        dir.reset(::fdopendir(listed.get()));
        if (dir) listed.release();
    }
    if (!dir) {
        const int err = errno;
        lock->unlock();
        fhError("opendir() failed: " + fhErrText(err));
        if (err == EACCES) return replyError(request, "Access denied", 403);
        return replyError(request, "Failed to access directory", 500);
    }
    const int fd = ::dirfd(dir.get());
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
        struct stat own {};
        const bool typed = entry->d_type != DT_UNKNOWN;
        if (!typed && ::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was read
            throw std::runtime_error("stat() failed: " + fhErrText(errno));
        }
        const bool isDir = typed ? entry->d_type == DT_DIR : S_ISDIR(own.st_mode);
        if (isDir ? !dirs : !files) continue;
        // A link's record is its target's; a dangling link, or one whose
        // target the customer may not reach, gets its own, so one bad entry
        // does not hide the directory.
        struct stat shown {};
        if (::fstatat(fd, name.c_str(), &shown, 0) != 0 &&
            ::fstatat(fd, name.c_str(), &shown, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw std::runtime_error("stat() failed: " + fhErrText(errno));
        }
        json record = statToJson(shown, name);
        if (name == "." && ::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) record["readOnly"] = true;
        list.push_back(std::move(record));
    }
    lock->unlock();
    fhSuccess(request, std::move(list));
}

void FileHandler::changePermissions(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = requiredMember<std::string>(data, "path");
    const auto place = fhPlace(request, *lock, base, path);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    const std::string& rel = place->rel;
    const UniqueFd target(tree.open(rel, O_PATH));
    if (!target.valid()) return fhUnreachable(request, errno);
    const auto mode =
        mode_t(std::stoul(requiredMember<std::string>(data.at("change"), "mode"), nullptr, 8) & 0777);
    const int r = CustomerTree::chmod(target.get(), mode);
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
    lock->lock();
    // What the shell patterns logs/*.log and logs/*/*.log name, each sorted,
    // read through descriptors beneath the base; a logs directory that
    // cannot be read has nothing to list.
    const CustomerTree tree(base);
    std::vector<std::string> top, nested;
    if (tree.valid() && !fhLogNames(tree, "logs", &top, &nested)) {
        lock->unlock();
        fhError("Failed to read logs directory (list logfiles)");
        return replyError(request, "Failed to list logfiles", 500);
    }
    for (const auto& sub : nested) {
        std::vector<std::string> inner;
        if (!fhLogNames(tree, "logs/" + sub, &inner, nullptr)) continue;
        for (const auto& name : inner) top.push_back(sub + "/" + name);
    }
    lock->unlock();
    fhSuccess(request, json(top));
}

void FileHandler::makeDirectory(QvcpRequest& request, json& data) {
    auto lock = fhCustomer(request, data);
    if (!lock) return;
    const auto path = requiredMember<std::string>(data, "path");
    if (fhSplit(path).second.empty()) return replyError(request, "Given path was empty", 400);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto place = fhPlace(request, *lock, base, path);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    const std::string& rel = place->rel;
    if (rel.empty()) return fhSuccess(request);  // the base: there already
    CustomerTree::Entry target;
    if (const int err = tree.entry(rel, target)) return fhUnreachable(request, err);
    if (::mkdirat(target.parent.get(), target.name.c_str(), 0755) == 0) {
        // Whatever the umask took away.
        const UniqueFd made(::openat(target.parent.get(), target.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid() || ::fchmod(made.get(), 0755) != 0)
            throw std::runtime_error("chmod() failed: " + fhErrText(errno));
    } else if (const int err = errno;
               err != EEXIST || !UniqueFd(tree.open(rel, O_PATH | O_DIRECTORY)).valid()) {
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
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = requiredMember<std::string>(data, "path");
    const bool recursive = optionalMember<bool>(data, "recursive", false);
    const auto place = fhPlace(request, *lock, base, path);
    if (!place) return;
    const CustomerTree& tree = place->tree;
    const std::string& rel = place->rel;
    CustomerTree::Entry target;
    if (!fhSourceEntry(request, tree, rel, target)) return;
    const int err = CustomerTree::remove(target.parent.get(), target.name, recursive);
    lock->unlock();
    if (err) {
        fhError("Failed to remove path: " + fhErrText(err));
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
    const auto tmpPath = requiredMember<std::string>(data, "tmpPath");
    const auto size = requiredMember<long long>(data, "size");
    if (size < 0) throw std::invalid_argument("size must not be negative");
    // Permission bits only: no set-id or sticky directories.
    const int dirPerms = optionalMember<int>(data, "dirPerms", 0755) & 0777;

    lock->lock();
    // The temporary file's directory is used through the descriptor that
    // was checked.
    CustomerTree tree(base);
    UniqueFd tmpDir(::open(tmpPath.c_str(), O_PATH | O_CLOEXEC));
    try {
        if (!tree.valid()) throw std::runtime_error(fhErrText(tree.error()));
        if (!tmpDir.valid()) throw std::runtime_error(fhErrText(errno));
        if (!FileUtil::checkPathPrefix(FileUtil::openedPath(tree.fd()), FileUtil::openedPath(tmpDir.get())))
            return replyError(request, "Given path escapes base path", 400, random);
    } catch (const std::runtime_error& e) {
        fhError(StringUtil::sprintf("realpath error: %s", e.what()));
        return replyError(request, "File or directory not found", 404, random);
    }

    // The destination's parent is created if need be, then reached beneath
    // the base like any other path.
    const auto [parentText, name] = fhSplit(requiredMember<std::string>(data, "path"));
    if (name.empty() || name == "." || name == "..")
        return replyError(request, "Given path was empty", 400, random);
    const auto parentRel = fhNormal(request, parentText, random);
    if (!parentRel) return;
    try {
        common::Util::mkdirRec(base, base + "/" + *parentRel, dirPerms);
    } catch (const std::exception& e) {
        fhError(StringUtil::sprintf("common::Util::mkdirRec() failed: %s", e.what()));
        return replyError(request, "Failed to create target directory", 500, random);
    }
    const UniqueFd parent(tree.open(*parentRel, O_PATH | O_DIRECTORY));
    if (!parent.valid()) return fhUnreachable(request, errno, random);
    const std::string destination = FileUtil::openedPath(parent.get()) + "/" + name;

    if (size == 0) {
        const mode_t mode = FileTransferClient::uploadMode(parent.get(), name);
        UniqueFd fd;
        do fd = UniqueFd(CustomerFile::open(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC, mode));
        while (!fd.valid() && errno == EINTR);
        if (!fd.valid())
            return fhOpenFailure(request, errno, "Failed to open file for upload request: ", random);
        // A new file has lost to the umask what it should have.
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_uid == lock->uid() && (st.st_mode & 0777) != mode &&
            ::fchmod(fd.get(), mode) != 0)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to set upload file permissions: %s",
                         fhErrText(errno).c_str());
        fd.reset();
        lock->unlock();
        TransferClient::sendStatus(request, true, "", 200);
        return;
    }

    std::string tmpName;
    bool free = false;
    for (int attempt = 0; attempt < 3 && !free; ++attempt) {
        tmpName = "upload_" + UUIDv4().toString() + ".tmp";
        struct stat st {};
        free = ::fstatat(tmpDir.get(), tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    if (!free) {
        fhError("Failed to generate tmp name that does not exist for upload.");
        return replyError(request, "Internal error", 500, random);
    }
    UniqueFd fd;
    do fd = UniqueFd(CustomerFile::open(tmpDir.get(), tmpName, O_WRONLY | O_CREAT | O_EXCL, 0600));
    while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return fhOpenFailure(request, errno, "Failed to open file for upload request: ", random);
    const char* call = "";
    if (const int err = fhReserve(fd.get(), size, call)) {
        fhError(StringUtil::sprintf("%s() failed: %s", call, fhErrText(err).c_str()));
        fd.reset();
        ::unlinkat(tmpDir.get(), tmpName.c_str(), 0);
        return replyError(request, "Error while creating the file", 500, random);
    }
    const std::string tmpFull = FileUtil::openedPath(tmpDir.get()) + "/" + tmpName;
    const uint32_t uid = lock->uid(), gid = lock->gid();
    // The transfer takes the lock unlocked.
    lock->unlock();
    try {
        TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, fd.get(),
                                                   tmpFull, destination, uint64_t(size), std::move(lock));
    } catch (const std::exception& e) {
        fhError(e.what());
        fd.reset();
        UserSwitchLock again(uid, gid);
        again.lock();
        ::unlinkat(tmpDir.get(), tmpName.c_str(), 0);
        again.unlock();
        return replyError(request, "Failed to connect to server", 503, random);
    }
    fd.release();
}
