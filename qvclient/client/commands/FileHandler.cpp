#include "client/commands/FileHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Date.h"
#include "Util/FileUtil.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/UUID.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/commands/CustomerAccount.h"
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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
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

// Why a command cannot be done, as its failure reply says it: the detail
// and the HTTP status. The helpers below throw it and each command turns it
// into its reply in one place; any other exception still ends the command
// through the router's error reply.
class FileFailure : public std::runtime_error {
public:
    FileFailure(const std::string& detail, int httpStatus)
        : std::runtime_error(detail), _httpStatus(httpStatus) {}
    int httpStatus() const { return _httpStatus; }

private:
    int _httpStatus;
};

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

// A plain command's work and its one error boundary: the work runs with the
// customer switched only while it lasts, its result is the success's "data"
// (null for none), and a FileFailure becomes the failure reply.
void fhAnswer(QvcpRequest& request, const json& data, json (*work)(const json&)) {
    json result;
    try {
        result = work(data);
    } catch (const FileFailure& e) {
        return FileHandler::replyError(request, e.what(), e.httpStatus());
    }
    fhSuccess(request, std::move(result));
}

// A transfer request's members are all there; a missing one is logged and
// answered with "Internal error", or with the missing members' text when
// tellMissing.
void fhRequire(const json& data, const char* command, std::initializer_list<const char*> members,
               bool tellMissing) {
    if (auto malformed = missingMembers(data, command, members)) {
        fhError(*malformed);
        throw FileFailure(tellMissing ? *malformed : "Internal error", 500);
    }
}

// The request's customer, not yet switched to. Only a customer account
// works here: root under any name, or a system account, would reach what
// no customer may (a database server's data, the root directory).
std::unique_ptr<UserSwitchLock> fhCustomer(const json& data) {
    const auto name = requiredMember<std::string>(data, "username");
    if (const std::string why = CustomerAccount::refusal(name); !why.empty())
        throw FileFailure("Access denied: " + why, 403);
    auto lock = std::make_unique<UserSwitchLock>(name, "");
    if (!CustomerAccount::inRange(lock->uid())) throw FileFailure("Access denied", 403);
    return lock;
}

// A path that cannot be reached beneath the base: one leading outside is
// refused; anything else (missing, or behind a directory the customer may
// not search) answers as missing, so nobody learns what lies in another
// customer's private directory.
[[noreturn]] void fhUnreachable(int err) {
    if (err == EXDEV) throw FileFailure("Given path escapes base path", 400);
    fhError("Failed to resolve path: " + fhErrText(err));
    throw FileFailure("File or directory not found", 404);
}

// rel made plain ("" for the base); refused when it climbs above the base.
std::string fhNormal(const std::string& rel) {
    auto plain = CustomerTree::normal(rel);
    if (!plain) throw FileFailure("Given path escapes base path", 400);
    return std::move(*plain);
}

// Where a request works: the customer's base opened as the customer and
// path made plain ("" for the base). Switches to the customer (the lock
// stays held).
struct FhPlace {
    CustomerTree tree;
    std::string rel;
};
FhPlace fhPlace(UserSwitchLock& lock, const std::string& base, const std::string& path) {
    lock.lock();
    CustomerTree tree(base);
    if (!tree.valid()) fhUnreachable(tree.error());
    std::string rel = fhNormal(path);
    return FhPlace{std::move(tree), std::move(rel)};
}

// A transfer never works inside a file system an account other than root
// mounted (FUSE, whose daemon may hold any look at a file for good): fd,
// which names a place and was opened without reading anything, is refused
// with the mount point before anything looks at its file.
void fhRefuseUserMount(int fd) {
    std::optional<std::string> mount;
    try {
        mount = MountOwners::userMountOf(fd);
    } catch (const std::exception& e) {
        fhError(e.what());
        throw FileFailure("Internal error", 500);
    }
    if (!mount) return;
    const std::string why = "Refused: " + *mount + " is a file system mounted by an account other than root";
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Refused request: %s", why.c_str());
    throw FileFailure(why, 403);
}

// rel opened beneath the base one name at a time, each directory reached
// (and a mount's root) refused when another account mounted it before any
// name is looked up in it: the open goes from the descriptors it checked,
// so a mount made on the way after a look by name, or a link that leads
// into one, is never entered. -1 with errno when a name on the way is
// missing or cannot be reached.
int fhOpenChecked(const CustomerTree& tree, const std::string& rel, bool followLast) {
    // Mounts already found to be no account's are not read from the table
    // again (a path of her links may hold thousands of names); each is held
    // by a descriptor until the walk ends, so its id cannot pass to a mount
    // made meanwhile.
    std::vector<std::pair<uint64_t, UniqueFd>> clear;
    return tree.openStepwise(rel, followLast, [&](int fd) {
        uint64_t id = 0;
        dev_t dev = 0;
        const bool placed = MountOwners::entryMount(fd, "", id, dev);
        if (placed && std::any_of(clear.begin(), clear.end(), [&](const auto& c) { return c.first == id; }))
            return;
        fhRefuseUserMount(fd);
        UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (placed && held.valid()) clear.emplace_back(id, std::move(held));
    });
}

// The directory rel beneath the base, its missing directories made one at
// a time from the checked descriptor of the one before (private until all
// are made, then dirPerms), each reached as fhOpenChecked reaches it: no
// name is looked up or made in a file system another account mounted,
// whatever is swapped in by name meanwhile.
UniqueFd fhMakeChecked(const CustomerTree& tree, const std::string& rel, int dirPerms) {
    UniqueFd dir(fhOpenChecked(tree, rel, true));
    if (!dir.valid() && errno != ENOENT) fhUnreachable(errno);
    std::vector<UniqueFd> created;
    if (!dir.valid()) {
        dir = UniqueFd(fhOpenChecked(tree, "", true));
        if (!dir.valid()) fhUnreachable(errno);
        std::string prefix;
        size_t start = 0;
        while (start < rel.size()) {
            size_t slash = rel.find('/', start);
            if (slash == std::string::npos) slash = rel.size();
            const std::string name = rel.substr(start, slash - start);
            start = slash + 1;
            prefix += (prefix.empty() ? "" : "/") + name;
            UniqueFd next(fhOpenChecked(tree, prefix, true));
            if (!next.valid() && errno == ENOENT) {
                if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
                    UniqueFd made(
                        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (made.valid()) created.push_back(std::move(made));
                } else if (errno != EEXIST) {
                    fhError("Failed to create target directory " + prefix + ": " + fhErrText(errno));
                    throw FileFailure("Failed to create target directory", 500);
                }
                next = UniqueFd(fhOpenChecked(tree, prefix, true));
            }
            if (!next.valid()) fhUnreachable(errno);
            struct stat st {};
            if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                fhError("Failed to create target directory " + prefix + ": not a directory");
                throw FileFailure("Failed to create target directory", 500);
            }
            dir = std::move(next);
        }
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) fhUnreachable(ENOTDIR);
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (::fchmod(it->get(), mode_t(dirPerms) & 07777) != 0) {
            fhError("Failed to set the mode of a target directory: " + fhErrText(errno));
            throw FileFailure("Failed to create target directory", 500);
        }
    return dir;
}

// The named path itself opened (O_PATH) beneath the base, as the customer
// (the lock stays held): what get, perm.change and the downloads work on.
struct FhTarget {
    FhPlace place;
    UniqueFd fd;
};
FhTarget fhTarget(UserSwitchLock& lock, const std::string& base, const std::string& path) {
    FhPlace place = fhPlace(lock, base, path);
    UniqueFd fd(place.tree.open(place.rel, O_PATH));
    if (!fd.valid()) fhUnreachable(errno);
    return FhTarget{std::move(place), std::move(fd)};
}

// A relative path without its trailing slashes, as (parent, last component).
std::pair<std::string, std::string> fhSplit(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The entry an operation acts on (rm, and the source of mv and cp): it must
// exist. rm and mv act on a symbolic link itself, wherever it points (a
// dangling one too); a copy, which would carry the link on, takes none that
// leads outside the base.
CustomerTree::Entry fhSourceEntry(const CustomerTree& tree, const std::string& rel, bool copy) {
    CustomerTree::Entry entry;
    if (const int err = tree.entry(rel, entry)) fhUnreachable(err);
    struct stat st {};
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fhUnreachable(errno);
    if (copy && S_ISLNK(st.st_mode) && !UniqueFd(tree.open(rel, O_PATH)).valid() && errno == EXDEV)
        fhUnreachable(EXDEV);
    return entry;
}

// Renames the entry from to the unused name to; 0 or the errno.
int fhRename(const CustomerTree::Entry& from, const CustomerTree::Entry& to) {
    if (::renameat2(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    // A file system without the flag: the look before has to do.
    if (err == EINVAL)
        err = ::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) == 0 ? 0
                                                                                                      : errno;
    return err;
}

// Why an entry of this file type cannot be copied, as the reply says it.
std::string fhUncopiable(mode_t kind) {
    switch (kind) {
        case S_IFIFO:
            return "Cannot copy a FIFO";
        case S_IFSOCK:
            return "Cannot copy a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "Cannot copy a device";
        default:
            return "Cannot copy this kind of file";
    }
}

// mv and cp, as the customer: the source entry and the target's directory
// beneath the base, the target's name not in use.
void fhMoveOrCopy(const json& data, bool copy) {
    // Read before the customer is looked up, with value(): a payload that is
    // no object fails here with that call's own error text.
    const bool recursive = copy && data.value("recursive", false);
    auto lock = fhCustomer(data);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto fromText = FileHandler::decodePath(requiredMember<std::string>(data, "from"));
    const auto toText = FileHandler::decodePath(requiredMember<std::string>(data, "to"));
    const FhPlace place = fhPlace(*lock, base, fromText);
    const CustomerTree::Entry source = fhSourceEntry(place.tree, place.rel, copy);
    if (fhSplit(toText).second.empty())
        throw FileFailure(copy ? "Given 'to' path was empty" : "Given path was empty", 400);
    const std::string to = fhNormal(toText);
    // "x/.." and the like name the base, which is there.
    if (to.empty()) throw FileFailure("Destination exists", 409);
    CustomerTree::Entry target;
    if (const int err = place.tree.entry(to, target)) fhUnreachable(err);
    struct stat st {};
    if (::fstatat(target.parent.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throw FileFailure("Destination exists", 409);
    // A directory copied into itself would copy its own copy again, level
    // after level: refused before anything is written.
    if (recursive && ::fstatat(source.parent.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && place.tree.within(target.parent.get(), st))
        throw FileFailure("Cannot copy a directory into itself", 400);

    mode_t kind = 0;
    const int err = copy ? CustomerTree::copy(source.parent.get(), source.name, target.parent.get(),
                                              target.name, recursive, &kind)
                         : fhRename(source, target);
    lock->unlock();
    if (err == EEXIST) throw FileFailure("Destination exists", 409);
    if (err && kind) throw FileFailure(fhUncopiable(kind), 400);
    if (err) {
        fhError("Failed to move path: " + fhErrText(err));
        throw FileFailure("failed to move path", 500);
    }
}

// What a name adds to a list as the panel gets it: its JSON text and a
// comma.
size_t fhShownCost(const std::string& name) {
    return json(FileHandler::encodeName(name)).dump(-1, ' ', false, json::error_handler_t::replace).size() +
           1;
}

// What one log-file list may still take: entries and bytes of the answer
// (each name as JSON text with its quotes and comma). Reading stops when
// either is spent; what was read is listed, marked as cut.
struct FhLogBudget {
    size_t entries = FileHandler::maxListEntries;
    size_t bytes = FileHandler::maxListBytes - 2;  // the brackets
    bool truncated = false;

    // Takes what shown costs; false (and marked cut) when it does not fit.
    bool take(const std::string& shown) {
        const size_t cost = fhShownCost(shown);
        if (entries == 0 || cost > bytes) {
            truncated = true;
            return false;
        }
        --entries;
        bytes -= cost;
        return true;
    }
};

// The sorted names of dir's regular files (links followed) that match
// "*.log", and of its directories when dirs is given; hidden names never.
// Each name is shown as prefix + name and paid for from the budget, a
// directory's name too (it is held until its own files are read). True
// also for a directory that is not there or may not be read (nothing to
// list); false for a failed read.
bool fhLogNames(const CustomerTree& tree, const std::string& dir, const std::string& prefix,
                FhLogBudget& budget, std::vector<std::string>* logs, std::vector<std::string>* dirs) {
    UniqueFd fd(tree.open(dir, O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return true;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd.get()), &::closedir);
    if (!entries) return false;
    fd.release();
    while (!budget.truncated) {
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
        if (S_ISREG(st.st_mode) && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            if (budget.take(prefix + name)) logs->push_back(prefix + name);
        } else if (dirs && S_ISDIR(st.st_mode) && budget.take(name)) {
            dirs->push_back(name);
        }
    }
    std::sort(logs->begin(), logs->end());
    if (dirs) std::sort(dirs->begin(), dirs->end());
    return true;
}

// A number member as a 64-bit integer (a fraction dropped); anything else,
// or a number no 64-bit integer holds, is refused with the reason (400).
int64_t fhInteger(const json& data, const char* key) {
    const json& value = data.at(key);
    const std::string name = std::string("'") + key + "'";
    // true is no size, and 1.5 no offset: neither is taken as some integer.
    if (!value.is_number()) throw FileFailure("Invalid " + name + ": a number expected", 400);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d != std::trunc(d))
            throw FileFailure("Invalid " + name + ": a whole number expected", 400);
    }
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
        throw FileFailure("Number out of range for " + name, 400);
    try {
        return jsonInteger(value, key);
    } catch (const Qvcp::exception& e) {
        throw FileFailure(e.what(), 400);
    }
}

// A failed open of a customer's file: "Access denied" for a permission
// error, else "Unexpected error occured".
[[noreturn]] void fhOpenFailure(int err, const char* what) {
    fhError(std::string(what) + fhErrText(err));
    if (err == EACCES || err == EPERM) throw FileFailure("Access denied", 403);
    throw FileFailure("Unexpected error occured", 500);
}

// A failed call while a stream is positioned, errno still its own.
[[noreturn]] void fhReadFailure(const char* call) {
    fhError(StringUtil::sprintf("%s() failed: %s", call, fhErrText(errno).c_str()));
    throw FileFailure("Failed to read file", 500);
}

// Moves fd to offset bytes before its end (the start at the most), then
// just past the next line feed so the stream begins with a whole line.
void fhPositionStream(int fd, long long offset) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) fhReadFailure("lseek");
    const off_t pos = offset >= end ? 0 : end - off_t(offset);
    if (::lseek(fd, pos, SEEK_SET) < 0) fhReadFailure("lseek");
    if (pos == 0) return;
    char buf[4096];
    off_t at = pos;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fhReadFailure("read");
        if (n == 0) return;
        if (const void* lf = memchr(buf, '\n', size_t(n))) {
            at += static_cast<const char*>(lf) - buf + 1;
            break;
        }
        at += n;
    }
    if (::lseek(fd, at, SEEK_SET) < 0) fhReadFailure("lseek");
}

// The directory (beneath the base) and name of the file target opened
// (st), links resolved, as the customer: where a followed file is looked at
// again. A name that no longer leads to that file answers as missing.
FileTransferClient::Place fhFollowedPlace(const FhTarget& target, const struct stat& st) {
    const std::string base = FileUtil::openedPath(target.place.tree.fd());
    const std::string resolved = FileUtil::openedPath(target.fd.get());
    std::string rel = resolved;
    if (base == "/")
        rel.erase(0, 1);
    else if (rel.compare(0, base.size() + 1, base + "/") == 0)
        rel.erase(0, base.size() + 1);
    else
        fhUnreachable(EXDEV);
    CustomerTree::Entry entry;
    if (const int err = target.place.tree.entry(rel, entry)) fhUnreachable(err);
    struct stat now {};
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        fhUnreachable(errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) fhUnreachable(ENOENT);
    return FileTransferClient::Place{std::move(entry.parent), std::move(entry.name)};
}

// The named regular file, opened as the customer and handed to a transfer:
// whole for a download, from near its end for a stream.
void fhStartDownload(QvcpRequest& request, const json& data, uint32_t random, bool stream, int64_t offset) {
    auto lock = fhCustomer(data);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = FileHandler::decodePath(requiredMember<std::string>(data, "path"));
    FhPlace place = fhPlace(*lock, base, path);
    UniqueFd opened(fhOpenChecked(place.tree, place.rel, true));
    if (!opened.valid()) fhUnreachable(errno);
    const FhTarget target{std::move(place), std::move(opened)};
    const std::string resolved = FileUtil::openedPath(target.fd.get());
    struct stat st {};
    if (::fstat(target.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fhError("Download/Stream request on something that is not a regular file: " + resolved);
        throw FileFailure("trying to download something that is not a file", 400);
    }
    // A followed file is looked at and reopened beneath its directory.
    FileTransferClient::Place followed;
    if (stream) followed = fhFollowedPlace(target, st);
    // The very file checked above: a FIFO swapped in since cannot be it,
    // and a lease its owner holds fails the open at once.
    UniqueFd fd;
    do fd = UniqueFd(CustomerTree::reopen(target.fd.get(), O_RDONLY));
    while (!fd.valid() && errno == EINTR);
    const int err = errno;
    lock->unlock();
    if (!fd.valid()) fhOpenFailure(err, "Failed to open file for download request: ");

    // Her transfers are held to her share of the descriptors.
    const std::string owner = "uid:" + std::to_string(lock->uid());
    try {
        if (!stream) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Starting file Download");
            TransferClient::createFor<FileTransferClient>(owner, request.getCmd(), request.getTaskId(),
                                                          random, std::move(fd), TransferClient::Download);
        } else {
            fhPositionStream(fd.get(), offset);
            TransferClient::createFor<FileTransferClient>(owner, request.getCmd(), request.getTaskId(),
                                                          random, std::move(fd), std::move(followed),
                                                          resolved, std::move(lock));
        }
    } catch (const FileFailure&) {
        throw;  // the command answers it
    } catch (const TransferClient::TooMany& e) {
        fhError(e.what());
        throw FileFailure(e.what(), 503);
    } catch (const std::exception& e) {
        fhError(e.what());
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Failed to connect to server.");
    }
}

// download and stream, with their one error boundary: a failure carries the
// request's "random" once it has been read; a started transfer answers by
// itself.
void fhDownload(QvcpRequest& request, const json& data, bool stream) {
    uint32_t random = 0;
    try {
        if (stream) fhRequire(data, "download", {"offset"}, false);
        fhRequire(data, "download", {"random", "username", "basePath", "path"}, false);
        random = jsonIntegerBits<uint32_t>(data.at("random"), "random");
        const int64_t offset = stream ? fhInteger(data, "offset") : 0;
        if (offset < 0) throw FileFailure("offset must not be negative", 400);
        fhStartDownload(request, data, random, stream, offset);
    } catch (const FileFailure& e) {
        FileHandler::replyError(request, e.what(), e.httpStatus(), random);
    }
}

// Where an upload goes, reached as the customer: the base, the temporary
// file's directory (which must lie within the base) and the destination's
// directory, created if need be.
struct FhUploadPlace {
    CustomerTree tree;
    UniqueFd tmpDir;
    UniqueFd parent;
    std::string name;
    std::string destination;
};
FhUploadPlace fhUploadPlace(const json& data, const std::string& base, const std::string& tmpPath,
                            int dirPerms) {
    // The temporary file's directory is used through the descriptor that
    // was checked.
    CustomerTree tree(base);
    // One named beneath the base is reached from it as any path there is,
    // so a link of hers cannot lead the open into a mount of hers.
    UniqueFd tmpDir;
    std::string top = base;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const bool below = tree.valid() && (tmpPath == top || tmpPath.compare(0, top.size() + 1, top + "/") == 0);
    if (below && CustomerTree::normal(tmpPath.substr(top.size())))
        tmpDir = UniqueFd(fhOpenChecked(tree, *CustomerTree::normal(tmpPath.substr(top.size())), true));
    else
        tmpDir = UniqueFd(::open(tmpPath.c_str(), O_PATH | O_CLOEXEC));
    bool within = false;
    try {
        if (!tree.valid()) throw std::runtime_error(fhErrText(tree.error()));
        if (!tmpDir.valid()) throw std::runtime_error(fhErrText(errno));
        within =
            FileUtil::checkPathPrefix(FileUtil::openedPath(tree.fd()), FileUtil::openedPath(tmpDir.get()));
    } catch (const std::runtime_error& e) {
        fhError(StringUtil::sprintf("realpath error: %s", e.what()));
        throw FileFailure("File or directory not found", 404);
    }
    if (!within) throw FileFailure("Given path escapes base path", 400);
    fhRefuseUserMount(tree.fd());
    fhRefuseUserMount(tmpDir.get());

    // The destination's parent is created if need be, then reached beneath
    // the base like any other path.
    auto [parentText, name] = fhSplit(FileHandler::decodePath(requiredMember<std::string>(data, "path")));
    if (name.empty() || name == "." || name == "..") throw FileFailure("Given path was empty", 400);
    const std::string parentRel = fhNormal(parentText);
    UniqueFd parent = fhMakeChecked(tree, parentRel, dirPerms);
    // The name itself may be her mount point: the upload would look at
    // its root (the mode it keeps) before the rename failed.
    {
        const UniqueFd existing(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (existing.valid()) fhRefuseUserMount(existing.get());
    }
    std::string destination = FileUtil::openedPath(parent.get()) + "/" + name;
    return FhUploadPlace{std::move(tree), std::move(tmpDir), std::move(parent), std::move(name),
                         std::move(destination)};
}

// An empty upload is written at once, with the mode an upload gets.
void fhWriteEmpty(const FhUploadPlace& place, uint32_t uid) {
    const mode_t mode = FileTransferClient::uploadMode(place.parent.get(), place.name);
    UniqueFd fd;
    do fd = UniqueFd(CustomerFile::open(place.parent.get(), place.name, O_WRONLY | O_CREAT | O_TRUNC, mode));
    while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) fhOpenFailure(errno, "Failed to open file for upload request: ");
    // A new file has lost to the umask what it should have.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == uid && (st.st_mode & 0777) != mode &&
        ::fchmod(fd.get(), mode) != 0)
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to set upload file permissions: %s",
                     fhErrText(errno).c_str());
}

// The temporary file that takes a non-empty upload's data, under a fresh
// name in tmpDir and with its full length reserved; its name into tmpName.
UniqueFd fhTempFile(int tmpDir, long long size, std::string& tmpName) {
    bool free = false;
    for (int attempt = 0; attempt < 3 && !free; ++attempt) {
        tmpName = "upload_" + UUIDv4().toString() + ".tmp";
        struct stat st {};
        free = ::fstatat(tmpDir, tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    if (!free) {
        fhError("Failed to generate tmp name that does not exist for upload.");
        throw FileFailure("Internal error", 500);
    }
    UniqueFd fd;
    do fd = UniqueFd(CustomerFile::open(tmpDir, tmpName, O_WRONLY | O_CREAT | O_EXCL, 0600));
    while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) fhOpenFailure(errno, "Failed to open file for upload request: ");
    const char* call = "";
    if (const int err = FileTransferClient::prepareUpload(fd.get(), uint64_t(size), call)) {
        fhError(StringUtil::sprintf("%s() failed: %s", call, fhErrText(err).c_str()));
        fd.reset();
        ::unlinkat(tmpDir, tmpName.c_str(), 0);
        throw FileFailure("Error while creating the file", 500);
    }
    return fd;
}

// An upload's file work: its place, and for a non-empty upload the
// temporary file (fd) with its name.
struct FhUpload {
    FhUploadPlace place;
    UniqueFd fd;
    std::string tmpName;
};
FhUpload fhPrepareUpload(const UserSwitchLock& customer, const json& data, const std::string& base,
                         const std::string& tmpPath, long long size, int dirPerms) {
    // As the customer for the whole file work; the guard switches back
    // however it ends. The customer's own lock stays unlocked for the
    // transfer.
    UserSwitchLock asCustomer(customer.uid(), customer.gid());
    asCustomer.lock();
    FhUpload upload{fhUploadPlace(data, base, tmpPath, dirPerms), UniqueFd(), ""};
    if (size == 0) {
        fhWriteEmpty(upload.place, customer.uid());
        return upload;
    }
    upload.fd = fhTempFile(upload.place.tmpDir.get(), size, upload.tmpName);
    return upload;
}

// Hands the temporary file to a transfer, which takes the customer's lock
// unlocked; when none could be built, the temporary file goes again (a
// transfer built but unable to connect owns it and removes it itself).
void fhStartUpload(QvcpRequest& request, uint32_t random, FhUpload& upload, long long size,
                   std::unique_ptr<UserSwitchLock> customer, std::unique_ptr<UploadBudget::Ticket> ticket) {
    const uint32_t uid = customer->uid(), gid = customer->gid();
    try {
        // Both directories as they were reached: the completion renames
        // between them, never by path.
        FileTransferClient::Place tmp{UniqueFd(::fcntl(upload.place.tmpDir.get(), F_DUPFD_CLOEXEC, 0)),
                                      upload.tmpName};
        FileTransferClient::Place target{UniqueFd(::fcntl(upload.place.parent.get(), F_DUPFD_CLOEXEC, 0)),
                                         upload.place.name};
        if (!tmp.dir.valid() || !target.dir.valid())
            throw std::runtime_error("Failed to duplicate descriptor: " + fhErrText(errno));
        TransferClient::createFor<FileTransferClient>(
            "uid:" + std::to_string(uid), request.getCmd(), request.getTaskId(), random, std::move(upload.fd),
            std::move(tmp), std::move(target), upload.place.destination, uint64_t(size), std::move(customer),
            std::move(ticket));
    } catch (const std::exception& e) {
        fhError(e.what());
        if (upload.fd.valid()) {
            upload.fd.reset();
            UserSwitchLock again(uid, gid);
            again.lock();
            ::unlinkat(upload.place.tmpDir.get(), upload.tmpName.c_str(), 0);
        }
        if (dynamic_cast<const TransferClient::TooMany*>(&e)) throw FileFailure(e.what(), 503);
        throw FileFailure("Failed to connect to server", 503);
    }
}

void fhUpload(QvcpRequest& request, const json& data, uint32_t random) {
    auto customer = fhCustomer(data);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto tmpPath = FileHandler::decodePath(requiredMember<std::string>(data, "tmpPath"));
    const auto size = fhInteger(data, "size");
    if (size < 0) throw FileFailure("size must not be negative", 400);
    // Permission bits only: no set-id or sticky directories. A number
    // beyond the mode bits is refused, not cut to some other mode.
    const int64_t requested = data.contains("dirPerms") ? fhInteger(data, "dirPerms") : 0755;
    if (requested < 0 || requested > 07777)
        throw FileFailure(
            "Invalid dirPerms " + std::to_string(requested) + ": permission bits (0 to 07777) expected", 400);
    // Refused as perm.change refuses them, not dropped behind a success.
    if (requested & 07000)
        throw FileFailure(StringUtil::sprintf("Invalid dirPerms 0%llo: set-user-ID, set-group-ID and sticky "
                                              "bits are not set by the file manager",
                                              static_cast<unsigned long long>(requested)),
                          400);
    const int dirPerms = int(requested);

    // Her open uploads and what they reserve ahead are bounded together,
    // before anything is reserved: uploads that send nothing would otherwise
    // fill a disk others share.
    std::unique_ptr<UploadBudget::Ticket> ticket;
    if (size > 0) {
        try {
            ticket = UploadBudget::take(
                customer->uid(), std::min<uint64_t>(uint64_t(size), FileTransferClient::RESERVE_WINDOW));
        } catch (const TransferClient::TooMany& e) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Refused request: %s", e.what());
            throw FileFailure(e.what(), 503);
        }
    }
    FhUpload upload = fhPrepareUpload(*customer, data, base, tmpPath, size, dirPerms);
    if (size == 0) return TransferClient::sendStatus(request, true, "", 200);
    fhStartUpload(request, random, upload, size, std::move(customer), std::move(ticket));
}

// What get shows of a directory: "show" limits the kinds, "only" the names.
struct FhShown {
    bool dirs = true;
    bool files = true;
    std::set<std::string> only;
};
FhShown fhShown(const json& data) {
    FhShown shown;
    const json show = optionalMember<json>(data, "show", json());
    if (show.is_array() && !show.empty()) {
        shown.dirs = shown.files = false;
        for (const auto& word : show) {
            shown.dirs = shown.dirs || word == "directories";
            shown.files = shown.files || word == "files";
        }
    }
    const json onlyList = optionalMember<json>(data, "only", json());
    if (!onlyList.is_null())
        for (const auto& name : onlyList) shown.only.insert(FileHandler::decodePath(name.get<std::string>()));
    return shown;
}

// Owner and group names by id (the number for an id without a name), each
// looked up once per listing: a directory of many entries of one customer
// asks the user database twice, not twice per entry.
class FhNames {
public:
    json record(const struct stat& st, const std::string& name) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 0777));
        return json{{"mode", mode},
                    {"name", FileHandler::encodeName(name)},
                    {"user", lookup(_users, st.st_uid, &FileTransferClient::ownerName)},
                    {"group", lookup(_groups, st.st_gid, &FileTransferClient::groupName)},
                    {"size", int64_t(st.st_size)},
                    {"mtime", Date(long(st.st_mtime)).format(Date::FMT_RFC3339)},
                    {"type", S_ISDIR(st.st_mode) ? "dir" : "file"}};
    }

private:
    using Map = std::map<uint32_t, std::string>;
    static const std::string& lookup(Map& known, uint32_t id, std::string (*find)(uint32_t)) {
        auto it = known.find(id);
        if (it == known.end()) it = known.emplace(id, find(id)).first;
        return it->second;
    }
    Map _users;
    Map _groups;
};

// The records of the directory target names (an O_PATH descriptor), as the
// customer, in directory order up to the listing's bounds; truncated tells
// whether entries were left out.
json fhListDirectory(int target, const FhShown& shown, bool& truncated) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(nullptr, &::closedir);
    UniqueFd listed(CustomerTree::reopen(target, O_RDONLY | O_DIRECTORY));
    if (listed.valid()) {
        dir.reset(::fdopendir(listed.get()));
        if (dir) listed.release();
    }
    if (!dir) {
        const int err = errno;
        fhError("opendir() failed: " + fhErrText(err));
        if (err == EACCES) throw FileFailure("Access denied", 403);
        throw FileFailure("Failed to access directory", 500);
    }
    const int fd = ::dirfd(dir.get());
    FhNames names;
    json list = json::array();
    size_t bytes = 2;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            const int err = errno;
            if (err == 0) break;
            fhError("readdir() failed: " + fhErrText(err));
            throw FileFailure("Failed to access directory", 500);
        }
        const std::string name = entry->d_name;
        if (!shown.only.empty() && !shown.only.count(name)) continue;
        struct stat own {};
        const bool typed = entry->d_type != DT_UNKNOWN;
        if (!typed && ::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was read
            throw std::runtime_error("stat() failed: " + fhErrText(errno));
        }
        const bool isDir = typed ? entry->d_type == DT_DIR : S_ISDIR(own.st_mode);
        if (isDir ? !shown.dirs : !shown.files) continue;
        if (list.size() >= FileHandler::maxListEntries) {
            truncated = true;
            break;
        }
        // A link's record is its target's; a dangling link, or one whose
        // target the customer may not reach, gets its own, so one bad entry
        // does not hide the directory.
        struct stat record {};
        if (::fstatat(fd, name.c_str(), &record, 0) != 0 &&
            ::fstatat(fd, name.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw std::runtime_error("stat() failed: " + fhErrText(errno));
        }
        json entryRecord = names.record(record, name);
        if (name == "." && ::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) entryRecord["readOnly"] = true;
        // What the record adds to the answer, with its comma.
        bytes += entryRecord.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
        if (bytes > FileHandler::maxListBytes) {
            truncated = true;
            break;
        }
        list.push_back(std::move(entryRecord));
    }
    return list;
}

json fhGet(const json& data, bool& truncated) {
    auto lock = fhCustomer(data);
    const auto path = FileHandler::decodePath(requiredMember<std::string>(data, "path"));
    const auto base = requiredMember<std::string>(data, "basePath");
    const FhShown shown = fhShown(data);
    const FhTarget target = fhTarget(*lock, base, path);
    struct stat st {};
    if (::fstat(target.fd.get(), &st) != 0) throw std::runtime_error("stat() failed: " + fhErrText(errno));
    json result;
    if (S_ISDIR(st.st_mode)) {
        result = fhListDirectory(target.fd.get(), shown, truncated);
    } else {
        const std::string name = fhSplit(FileUtil::openedPath(target.fd.get())).second;
        result = FileHandler::statToJson(st, name.empty() ? fhSplit(target.place.rel).second : name);
    }
    lock->unlock();
    return result;
}

// The permission bits of an octal mode text ("755", "0644"); anything else
// (a sign, a letter, a value past 07777) is refused before anything changes.
mode_t fhMode(const std::string& text) {
    bool octal = !text.empty() && text.size() <= 6;
    for (const char c : text) octal = octal && c >= '0' && c <= '7';
    const char* why = nullptr;
    if (!octal || std::stoul(text, nullptr, 8) > 07777) why = "an octal number of permission bits expected";
    // Set-id and sticky bits are never set here: refused rather than dropped
    // behind a success.
    else if (std::stoul(text, nullptr, 8) & 07000)
        why = "set-user-ID, set-group-ID and sticky bits are not set by the file manager";
    if (why) {
        const std::string detail =
            "Invalid mode '" + StringUtil::hexEscapeNonPrintable(text.substr(0, 64)) + "': " + why;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Refused request: %s", detail.c_str());
        throw FileFailure(detail, 400);
    }
    return mode_t(std::stoul(text, nullptr, 8));
}

json fhChangePermissions(const json& data) {
    auto lock = fhCustomer(data);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = FileHandler::decodePath(requiredMember<std::string>(data, "path"));
    const FhTarget target = fhTarget(*lock, base, path);
    const auto mode = fhMode(requiredMember<std::string>(data.at("change"), "mode"));
    const int r = CustomerTree::chmod(target.fd.get(), mode);
    const int err = errno;
    lock->unlock();
    if (r < 0) {
        fhError(StringUtil::sprintf("chmod() failed: %s", fhErrText(err).c_str()));
        throw FileFailure("Failed to chmod the given file", 500);
    }
    return nullptr;
}

json fhListLogfiles(const json& data, bool& truncated) {
    const auto base = requiredMember<std::string>(data, "basePath");
    auto lock = fhCustomer(data);
    lock->lock();
    // What the shell patterns logs/*.log and logs/*/*.log name, each sorted,
    // read through descriptors beneath the base; a logs directory that
    // cannot be read has nothing to list.
    const CustomerTree tree(base);
    FhLogBudget budget;
    std::vector<std::string> top, nested;
    if (tree.valid() && !fhLogNames(tree, "logs", "", budget, &top, &nested)) {
        fhError("Failed to read logs directory (list logfiles)");
        throw FileFailure("Failed to list logfiles", 500);
    }
    for (const auto& sub : nested) {
        // A directory's name was paid for only while it was held.
        budget.bytes += fhShownCost(sub);
        ++budget.entries;
        std::vector<std::string> inner;
        if (!fhLogNames(tree, "logs/" + sub, sub + "/", budget, &inner, nullptr)) continue;
        top.insert(top.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        if (budget.truncated) break;
    }
    lock->unlock();
    truncated = budget.truncated;
    json names = json::array();
    for (const auto& name : top) names.push_back(FileHandler::encodeName(name));
    return names;
}

json fhMakeDirectory(const json& data) {
    auto lock = fhCustomer(data);
    const auto path = FileHandler::decodePath(requiredMember<std::string>(data, "path"));
    if (fhSplit(path).second.empty()) throw FileFailure("Given path was empty", 400);
    const auto base = requiredMember<std::string>(data, "basePath");
    const FhPlace place = fhPlace(*lock, base, path);
    if (place.rel.empty()) return nullptr;  // the base: there already
    CustomerTree::Entry target;
    if (const int err = place.tree.entry(place.rel, target)) fhUnreachable(err);
    if (::mkdirat(target.parent.get(), target.name.c_str(), 0755) == 0) {
        // Whatever the umask took away.
        const UniqueFd made(::openat(target.parent.get(), target.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid() || ::fchmod(made.get(), 0755) != 0)
            throw std::runtime_error("chmod() failed: " + fhErrText(errno));
    } else if (const int err = errno;
               err != EEXIST || !UniqueFd(place.tree.open(place.rel, O_PATH | O_DIRECTORY)).valid()) {
        fhError(StringUtil::sprintf("Failed to create directory: %s", fhErrText(err).c_str()));
        throw FileFailure("failed to create directory", 500);
    }
    lock->unlock();
    return nullptr;
}

json fhRemove(const json& data) {
    auto lock = fhCustomer(data);
    const auto base = requiredMember<std::string>(data, "basePath");
    const auto path = FileHandler::decodePath(requiredMember<std::string>(data, "path"));
    const bool recursive = optionalMember<bool>(data, "recursive", false);
    const FhPlace place = fhPlace(*lock, base, path);
    // "", "." and "x/.." name the base: a panel's empty selection would
    // empty the whole home.
    if (place.rel.empty()) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Refused request: removing the base directory");
        throw FileFailure("Cannot remove the base directory", 400);
    }
    const CustomerTree::Entry target = fhSourceEntry(place.tree, place.rel, false);
    const int err = CustomerTree::remove(target.parent.get(), target.name, recursive);
    lock->unlock();
    if (err) {
        fhError("Failed to remove path: " + fhErrText(err));
        throw FileFailure("failed to remove path", 500);
    }
    return nullptr;
}

json fhMove(const json& data) {
    fhMoveOrCopy(data, false);
    return nullptr;
}

json fhCopy(const json& data) {
    fhMoveOrCopy(data, true);
    return nullptr;
}

}  // namespace

std::string FileHandler::encodeName(const std::string& raw) {
    return StringUtil::encodeNonUtf8(raw);
}

std::string FileHandler::decodePath(const std::string& text) {
    return StringUtil::decodeNonUtf8(text);
}

json FileHandler::statToJson(const struct stat& st, const std::string& name) {
    return FhNames().record(st, name);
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
    bool truncated = false;
    json result;
    try {
        result = fhGet(data, truncated);
    } catch (const FileFailure& e) {
        return replyError(request, e.what(), e.httpStatus());
    }
    // Marked like a cut process list.
    json reply{{"success", true}, {"data", std::move(result)}};
    if (truncated) reply["truncated"] = true;
    answerCommandStatus(request, reply);
}

void FileHandler::changePermissions(QvcpRequest& request, json& data) {
    fhAnswer(request, data, &fhChangePermissions);
}

void FileHandler::listLogfiles(QvcpRequest& request, json& data) {
    bool truncated = false;
    json result;
    try {
        result = fhListLogfiles(data, truncated);
    } catch (const FileFailure& e) {
        return replyError(request, e.what(), e.httpStatus());
    }
    json reply{{"success", true}, {"data", std::move(result)}};
    if (truncated) reply["truncated"] = true;
    answerCommandStatus(request, reply);
}

void FileHandler::makeDirectory(QvcpRequest& request, json& data) {
    fhAnswer(request, data, &fhMakeDirectory);
}

void FileHandler::remove(QvcpRequest& request, json& data) {
    fhAnswer(request, data, &fhRemove);
}

void FileHandler::move(QvcpRequest& request, json& data) {
    fhAnswer(request, data, &fhMove);
}

void FileHandler::copy(QvcpRequest& request, json& data) {
    fhAnswer(request, data, &fhCopy);
}

void FileHandler::download(QvcpRequest& request, json& data) {
    fhDownload(request, data, false);
}

void FileHandler::stream(QvcpRequest& request, json& data) {
    fhDownload(request, data, true);
}

void FileHandler::upload(QvcpRequest& request, json& data) {
    uint32_t random = 0;
    try {
        fhRequire(data, "upload", {"random", "username", "basePath", "path", "tmpPath", "size"}, true);
        random = jsonIntegerBits<uint32_t>(data.at("random"), "random");
        fhUpload(request, data, random);
    } catch (const FileFailure& e) {
        replyError(request, e.what(), e.httpStatus(), random);
    }
}
