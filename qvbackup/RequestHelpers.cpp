/*
 * Helpers for taking in a request and for the scratch files around a job: checks of JSON members
 * and host names, a guarded open, and the making and clearing of temporary directories. The last
 * two work together through flock: makeTempBackupDir() hands its caller a shared lock, and
 * removeWorkerLeftovers() deletes a directory only after getting the exclusive one. A directory
 * therefore counts as in use for as long as some process keeps that lock's descriptor open.
 */
#include "RequestHelpers.h"

#include "MountPlaces.h"
#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

void requireJsonPointers(const json& data, const std::list<json::json_pointer>& pointers) {
    std::string missing;
    for (const json::json_pointer& pointer : pointers) {
        if (data.contains(pointer)) continue;
        if (!missing.empty()) missing += ", ";
        missing += "'" + pointer.to_string() + "'";
    }
    if (!missing.empty()) throw std::runtime_error("Invalid JSON missing: " + missing);
}

std::string makeTempBackupDir(UniqueFd& hold) {
    char path[] = "/tmp/qvbackup.XXXXXX";
    errno = 0;
    if (!mkdtemp(path))
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create temporary backup dir '%s': %s", path, strerror(errno)));
    UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || flock(fd.get(), LOCK_SH) != 0) {
        // Saved first, because rmdir() may overwrite errno before the message is built.
        int err = errno;
        rmdir(path);
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create temporary backup dir '%s': %s", path, strerror(err)));
    }
    hold = std::move(fd);
    return path;
}

unsigned removeWorkerLeftovers(const std::string& runDir, const std::string& tmpDir, uid_t toolUid) {
    unsigned locked = 0;
    // Calls visit for each entry of dir, "." and ".." included, so the visitors filter by name
    // themselves. A directory that cannot be opened is passed over in silence. The stream gets a
    // duplicate descriptor because closedir() closes the one it was given, while dirFd stays open
    // for the visitors' own lookups.
    auto each = [](const std::string& dir, const std::function<void(int, const char*)>& visit) {
        UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd.valid()) return;
        DIR* list = fdopendir(dup(dirFd.get()));
        if (!list) return;
        while (dirent* entry = readdir(list)) visit(dirFd.get(), entry->d_name);
        closedir(list);
    };
    each(runDir, [&runDir](int dirFd, const char* name) {
        if (name[0] != '.' || !strcmp(name, ".") || !strcmp(name, "..")) return;
        struct stat st {};
        // Looks at the entry itself, so a symbolic link is not a regular file here and stays.
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (unlinkat(dirFd, name, 0) == 0)
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                         "Removed key file left by an earlier worker: %s%s", runDir.c_str(), name);
    });
    each(tmpDir, [&tmpDir, toolUid, &locked](int dirFd, const char* name) {
        if (strncmp(name, "qvbackup.", 9) != 0) return;
        // Placed before it is opened: in the shared directory the name may
        // be a file system a user mounted, which could claim to be root's.
        const MountOwners::Placed placed = PlacedSteps().open(dirFd, name, O_DIRECTORY);
        if (placed.maker || !placed.fd.valid()) return;
        UniqueFd fd = MountOwners::openThrough(placed.fd.get(), O_RDONLY);
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) return;
        // Any group or other permission bit rules the directory out: 0700 passes, 0750 does not.
        if ((st.st_uid != 0 && st.st_uid != toolUid) || (st.st_mode & 077) != 0) return;
        // Held by a live worker (or a job in a test).
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // The exclusive lock conflicts with the shared one from makeTempBackupDir(), and
            // LOCK_NB makes a held directory be counted instead of stalling the start.
            locked++;
            return;
        }
        const std::string path = tmpDir + "/" + name;
        std::error_code ec;
        // With an error code this reports a failed removal instead of throwing, so the walk goes
        // on to the next entry.
        std::filesystem::remove_all(path, ec);
        if (ec)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to remove scratch directory '%s': %s",
                         path.c_str(), ec.message().c_str());
        else
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                         "Removed scratch directory left by an earlier worker: %s", path.c_str());
    });
    return locked;
}

UniqueFd openRegularFile(const std::string& path, std::string& failure) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can refuse it. O_NOFOLLOW makes the open fail when the last part of path is a link.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        failure = strerror(errno);
        return fd;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer holds for the very file that is
    // returned.
    if (fstat(fd.get(), &st) != 0) {
        failure = strerror(errno);
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        failure = "Not a regular file";
        return UniqueFd();
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        failure = strerror(errno);
        return UniqueFd();
    }
    return fd;
}

bool isHostLiteral(const std::string& host) {
    // The brackets are cut off and the rest must be a complete IPv6 address: "[::1]" passes, while
    // "[::1]:22" does not end in a bracket and fails below on its first character.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
    }
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    // Runs one step past the end, where a dot is assumed, so the last label gets the same check as
    // the others. "a." fails there, its last label being empty.
    for (size_t i = 0; i <= host.size(); ++i) {
        const char c = i < host.size() ? host[i] : '.';
        if (c == '.') {
            // label is the length of the label just ended, so host[i - label] is its first
            // character and host[i - 1] its last. In "a-.b" the dot at i = 2 finds "-" at index 1
            // and refuses the name. The test for 0 must come first: it keeps a leading dot from
            // reading before the string.
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    // All-numeric names are taken only as a whole address.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr address{};
        return inet_pton(AF_INET, host.c_str(), &address) == 1;
    }
    return true;
}
