#include "channels/RepoChannelBase.h"

#include "RequestHelpers.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "common/process/TrustedDir.h"
#include "guards/UserMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// A login or host word of the ssh command line: plain characters only, so
// that neither ssh nor the tool's own word splitter (restic's, borg's
// shlex) reads an option, a quote or a second word into it.
bool isSafeSshWord(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    for (unsigned char c : word)
        if (!isalnum(c) && !strchr("._+-@%", c)) return false;
    return true;
}

// A directory of root's alone, made earlier under a narrower umask (an
// older start by hand), gets the search right that the users' tools need to
// reach their own entries in it. False with errno when that fails.
bool letUsersThrough(int dirFd, const struct stat& st) {
    if (st.st_uid != 0 || (st.st_mode & 022) != 0 || (st.st_mode & 011) == 011) return true;
    return fchmod(dirFd, (st.st_mode & 07777) | 011) == 0;
}

}  // namespace

namespace Channels {

void RepoChannelBase::readRepoTarget(const json& storage) {
    requireJsonPointers(storage, {json::json_pointer("/protocol"), json::json_pointer("/path")});
    protocol = storage["protocol"].get<std::string>();
    if (protocol == "ssh/sftp") {
        requireJsonPointers(storage, {json::json_pointer("/auth/user")});
        host = storage.at("host").get<std::string>();
        if (storage.contains("port")) {
            int64_t value = jsonInteger(storage["port"], "port");
            if (value < 0 || value > 65535) throw std::runtime_error("Invalid ssh port");
            port = uint16_t(value);
        }
        const json& auth = storage["auth"];
        sshUser = auth["user"].get<std::string>();
        if (auth.contains("password")) sshPassword = auth["password"].get<std::string>();
        if (auth.contains("key")) sshKey = auth["key"].get<std::string>();
        if (!sshKey.empty() && sshKey.back() != '\n') sshKey += '\n';
        if (sshKey.empty() && sshPassword.empty())
            throw std::runtime_error("Please specify at least one of '/auth/key' or '/auth/password'");
        if (!isSafeSshWord(sshUser)) throw std::runtime_error("Invalid ssh user");
        // An IPv6 address comes as ssh writes it ("::1") or as a URL does
        // ("[::1]"); host keeps the bracketed form that both URLs need, and
        // inside the brackets only an address passes.
        if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
        if (!isHostLiteral(host) || (!host.starts_with('[') && !isSafeSshWord(host)))
            throw std::runtime_error("Invalid ssh host");
    }
    path = storage["path"].get<std::string>();
    if (storage.contains("password")) password = storage["password"].get<std::string>();
    if (storage.contains("name")) name = storage["name"].get<std::string>();
    if (storage.contains("user")) user = storage["user"].get<std::string>();
    readPriorities(storage, nice, ionice);
}

std::string RepoTarget::sshHost() const {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

void readPriorities(const json& storage, std::optional<int>& nice, std::optional<int>& ionice) {
    // A request may lower the tools' priority, never raise it above others:
    // best-effort I/O levels 0-3 are above what a process of nice 0 gets (4).
    if (storage.contains("nice"))
        nice = int(std::clamp<int64_t>(jsonInteger(storage["nice"], "nice"), 0, 19));
    if (storage.contains("ionice"))
        ionice = int(std::clamp<int64_t>(jsonInteger(storage["ionice"], "ionice"), 4, 7));
}

std::string makeUserCacheDir(const std::string& base, uint32_t uid, uint32_t gid) {
    const std::string dir = (base.ends_with('/') ? base : base + "/") + std::to_string(uid);
    auto fail = [&dir](const std::string& reason) {
        return std::runtime_error("Failed to prepare cache directory (" + dir + "): " + reason);
    };
    if (!base.starts_with('/')) throw fail("not an absolute path");
    UniqueFd at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::list<std::string> parts = StringUtil::split(base, "/");
    parts.remove(std::string());
    parts.push_back(std::to_string(uid));
    size_t left = parts.size();
    PlacedSteps steps;
    for (const std::string& part : parts) {
        const bool last = --left == 0;
        if (!at.valid()) throw fail(strerror(errno));
        // Only root may change what the next name means: in a shared sticky
        // directory (/tmp) nobody else can move root's entries, but the
        // user's own name must lie where nobody else can make it first.
        struct stat st {};
        if (fstat(at.get(), &st) != 0) throw fail(strerror(errno));
        const bool othersWrite = (st.st_mode & 022) != 0;
        if (st.st_uid != 0 || (othersWrite && (last || !(st.st_mode & S_ISVTX))))
            throw fail("a directory on the way is not root's alone (before " + part + ")");
        if (part == "." || part == "..") throw fail("dot components are not allowed");
        // Each user's tool passes through the base to its own directory.
        if (last && !letUsersThrough(at.get(), st)) throw fail(strerror(errno));
        if (TrustedDir::makeDirectory(at.get(), part, last ? 0700 : 0755) != 0 && errno != EEXIST)
            throw fail(strerror(errno));
        // Placed before it is opened: a file system she mounted on a name of
        // hers in a shared sticky directory is never asked.
        MountOwners::Placed placed = steps.open(at.get(), part.c_str(), O_DIRECTORY);
        if (placed.maker) throw fail("'" + part + "' is " + MountOwners::mountedByText(*placed.maker));
        UniqueFd next;
        if (placed.fd.valid()) next = MountOwners::openThrough(placed.fd.get(), O_RDONLY);
        if (!next.valid())
            throw fail(errno == ELOOP || errno == ENOTDIR ? "not a directory (" + part + ")"
                                                          : strerror(errno));
        at = std::move(next);
    }
    if (fchown(at.get(), uid, gid) != 0 || fchmod(at.get(), 0700) != 0) throw fail(strerror(errno));
    return dir + "/";
}

bool surelyMissing(const std::string& basePath, const std::string& path) {
    std::vector<std::string> names;
    for (const std::string& part : StringUtil::split(path, "/")) {
        if (part == "..") return false;
        if (!part.empty() && part != ".") names.push_back(part);
    }
    if (names.empty()) return false;
    try {
        const TrustedDir base = TrustedDir::open(basePath, "Backup path");
        uint64_t baseMount = 0, mount = 0;
        dev_t dev = 0;
        if (!MountOwners::entryMount(base.fd.get(), "", baseMount, dev)) return false;
        UniqueFd at(fcntl(base.fd.get(), F_DUPFD_CLOEXEC, 0));
        for (size_t i = 0; at.valid() && i < names.size(); ++i) {
            UniqueFd next(openat(at.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) return errno == ENOENT;
            if (i + 1 == names.size()) return false;
            // Only the base's own file system is asked here, on the loop: a
            // step into any other mount (root's too, which may have stopped
            // answering) counts as there, for the checks off the loop.
            struct statx st {};
            if (!MountOwners::entryMount(next.get(), "", mount, dev) || mount != baseMount ||
                statx(next.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE,
                      &st) != 0 ||
                !S_ISDIR(st.stx_mode))
                return false;
            at = std::move(next);
        }
        return false;
    } catch (const TrustedDir::Error& e) {
        return e.error == ENOENT;
    }
}

std::list<std::string> pathsToBackUp(unsigned long jobId, const std::string& basePath,
                                     const std::list<std::string>& paths,
                                     bool (*missing)(const std::string& basePath, const std::string& path),
                                     std::string& error) {
    std::list<std::string> there;
    const UserMountPaths userMounts;
    for (const std::string& p : paths) {
        std::string full = basePath + "/" + p;
        // A path on a file system a customer mounted is not looked at here,
        // on the loop: the checks before the start name it.
        if (userMounts.holds(full)) {
            there.push_back(p);
            continue;
        }
        if (missing(basePath, p)) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Backup target dir not found: %s", jobId,
                         full.c_str());
            continue;
        }
        there.push_back(p);
    }
    if (there.empty()) {
        error = "No Data to backup found";
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        throw std::runtime_error(error);
    }
    return there;
}

std::string quoteWords(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        for (unsigned char c : word)
            if (c < ' ' || c == 0x7f || strchr("\"'\\`$,", c))
                throw std::runtime_error("Invalid word for the ssh command: " + word);
        if (!line.empty()) line += ' ';
        // Single quotes: restic reads its option value as CSV first, where a
        // double quote inside a field is an error and a comma splits.
        line += '\'' + word + '\'';
    }
    return line;
}

std::string RepoChannelBase::writeSshKeyFile(unsigned long jobId) {
    std::string safeName = name;
    for (char& c : safeName)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    std::string file = runDir + "." + safeName + "_XXXXXX";
    UniqueFd fd(mkstemp(file.data()));
    if (!fd.valid())
        throw std::runtime_error(StringUtil::sprintf(
            "Failed to create temp-sshkey file (%s): %s (jobId: %lu)", file.c_str(), strerror(errno), jobId));
    ssize_t written = write(fd.get(), sshKey.data(), sshKey.size());
    int err = written < 0 ? errno : ENOSPC;
    fd.reset();
    if (written != static_cast<ssize_t>(sshKey.size())) {
        unlink(file.c_str());
        throw std::runtime_error(StringUtil::sprintf(
            "Failed to write sshkey to keyfile (%s): %s (jobId: %lu)", file.c_str(), strerror(err), jobId));
    }
    return file;
}

std::list<std::string> restorePaths(const std::list<std::string>& paths) {
    for (const std::string& path : paths) {
        // The tools match such a path against no entry and restore nothing.
        if (!path.starts_with('/') && path.find_first_not_of("./") == std::string::npos &&
            path.find("..") == std::string::npos)
            return {};
    }
    return paths;
}

std::string RepoChannelBase::sshCommandBase(unsigned long jobId, uint32_t uid, uint32_t gid,
                                            std::string& keyFile) {
    const std::string knownHosts = knownHostsDir + "known_hosts." + user;
    // Root's, and open to the users: each may only use its own file in it.
    std::string dir = knownHostsDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    UniqueFd dirFd;
    if (TrustedDir::makeDirectory(AT_FDCWD, dir, 0755) == 0 || errno == EEXIST)
        dirFd = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dirSt {};
    if (!dirFd.valid() || fstat(dirFd.get(), &dirSt) != 0 || !letUsersThrough(dirFd.get(), dirSt))
        throw std::runtime_error(StringUtil::sprintf("Failed to create known hosts directory (%s): %s",
                                                     knownHostsDir.c_str(), strerror(errno)));
    // Made ahead for the user and private, so that ssh records the first key
    // it meets and refuses a changed one before any password goes out.
    UniqueFd fd(open(knownHosts.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        throw std::runtime_error(StringUtil::sprintf("Failed to open known hosts file (%s): %s",
                                                     knownHosts.c_str(), strerror(errno)));
    int rc = fchown(fd.get(), uid, gid) == 0 ? fchmod(fd.get(), 0600) : -1;
    int err = errno;
    fd.reset();
    if (rc != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to chown known hosts file (%s): %s",
                                                     knownHosts.c_str(), strerror(err)));

    // A host that accepts and then says nothing must not hold the job, its
    // repository lock and a stop for the tool's whole time-out.
    const std::vector<std::string> options = {
        "-o", "StrictHostKeyChecking=accept-new",
        "-o", "UserKnownHostsFile=" + knownHosts,
        "-o", "LogLevel=ERROR",
        "-o", "ConnectTimeout=" + std::to_string(sshConnectTimeout),
        "-o", "ServerAliveInterval=" + std::to_string(sshAliveInterval),
        "-o", "ServerAliveCountMax=" + std::to_string(sshAliveCountMax)};
    std::vector<std::string> words;
    if (sshKey.empty()) {
        words = {"/usr/lib/quelvane/qvbackup", "--sshpass", "--", "ssh"};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {"-o", "PubkeyAuthentication=no"});
        return quoteWords(words);
    }
    // One key file per job, also when the tool runs again.
    if (keyFile.empty()) {
        keyFile = writeSshKeyFile(jobId);
        if (geteuid() != uid && chown(keyFile.c_str(), uid, gid) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to chown ssh-key-file: %s", strerror(errno)));
    }
    words = {"ssh"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"-i", keyFile});
    return quoteWords(words);
}

}  // namespace Channels
