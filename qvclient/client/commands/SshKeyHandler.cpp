#include "client/commands/SshKeyHandler.h"

#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/commands/AuthorizedKey.h"
#include "client/commands/KeyFileRewrite.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

using json = nlohmann::json;

namespace {

const char* const addFailed = "Failed to add key in authorized_keys file. see log for details";

std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// Creates .ssh in home for the customer: made as the customer (or by root
// in a home only root may change), checked to be the directory made, and
// only then given the customer's group and mode 0700 through its
// descriptor. A directory exchanged for the new one in between (even a
// root-owned 0700 one) is refused instead of handed over.
void createSshDirectory(const std::string& home, const std::string& dir, const json& data) {
    const auto ids = Util::getpwnam(requiredMember<std::string>(data, "user"));
    const uint32_t uid = ids.first;
    const uint32_t gid = ids.second;
    UniqueFd parent(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const char* step = "mkdir";
    UniqueFd fd;
    if (parent.valid())
        fd = UniqueFd(CustomerFile::makeDirectory(parent.get(), ".ssh", uid, gid, gid, 0700, &step));
    if (fd.valid()) return;
    const int err = errno;
    if (step == std::string("mkdir"))
        throw std::runtime_error(StringUtil::sprintf("mkdir(%s) failed: %s", dir.c_str(), strerror(err)));
    throw std::runtime_error(
        StringUtil::sprintf("chown(%s, %d, %d) failed: %s", dir.c_str(), int(uid), int(gid), strerror(err)));
}

// edit and del: the rewrite of the key file with the entries of "ident"
// replaced (or dropped when replacement is null).
json changeEntry(const std::string& path, json& data, const std::optional<AuthorizedKey>& replacement,
                 off_t maxFileSize) {
    UserSwitchLock guard(requiredMember<std::string>(data, "user"), "");
    KeyFileRewrite rewrite(path, &guard, KeyFileRewrite::defaultLockWait, maxFileSize);
    const std::string text = replacement ? replacement->toLine() : std::string();
    const std::string ident = requiredMember<std::string>(data, "ident");
    if (!rewrite.replaceEntry(ident, text))
        return commandFailure("Key not found in authorized_keys file", 404);
    guard.lock();
    rewrite.commit();
    guard.unlock();
    return json{{"success", true}};
}

// list: the entries of the key file, opened with the user's identity (a
// regular file of at most maxFileSize bytes) and read with the agent's own.
json readEntries(const std::string& path, const std::string& user, off_t maxFileSize) {
    UserSwitchLock guard(user, "");
    guard.lock();
    UniqueFd fd(CustomerFile::open(AT_FDCWD, path, O_RDONLY, 0, maxFileSize));
    int err = errno;
    guard.unlock();
    std::string text;
    // A read error ends the listing like the end of the file; a file grown
    // past the bound is refused like one that was too large at the open.
    if (fd.valid() && !CustomerFile::readAll(fd.get(), maxFileSize, text) && errno == EFBIG) {
        err = EFBIG;
        fd.reset();
    }
    if (!fd.valid()) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open authorized_keys file (%s): %s",
                     path.c_str(), strerror(err));
        return commandFailure("Failed to open authorized_keys file.");
    }
    json entries = json::array();
    std::string comment;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        if (StringUtil::startsWith(line, "#!QV ")) {
            comment = line.substr(5);
            continue;
        }
        if (line[0] == '#') continue;
        try {
            entries.push_back(AuthorizedKey::fromLine(line, std::exchange(comment, {})).toJson());
        } catch (const std::invalid_argument&) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                         "ignoring invalid line found in authorized_keys file '%s'", path.c_str());
        }
    }
    return json{{"success", true}, {"data", std::move(entries)}};
}

}  // namespace

void SshKeyHandler::addRoutes(QvcpRouter& server, off_t maxFileSize) {
    auto bound = [maxFileSize](void (*handler)(QvcpRequest&, json&, off_t)) {
        return QvcpConnection::JsonHandler([handler, maxFileSize](QvcpRequest& request, json& data) {
            handler(request, data, maxFileSize);
        });
    };
    server.addCmd("QV.ssh.key.list", true, bound(&SshKeyHandler::list));
    server.addCmd("QV.ssh.key.add", true, bound(&SshKeyHandler::add));
    server.addCmd("QV.ssh.key.edit", true, bound(&SshKeyHandler::edit));
    server.addCmd("QV.ssh.key.del", true, bound(&SshKeyHandler::remove));
}

void SshKeyHandler::list(QvcpRequest& request, json& data) {
    list(request, data, CustomerFile::defaultMaxSize);
}

void SshKeyHandler::add(QvcpRequest& request, json& data) {
    add(request, data, CustomerFile::defaultMaxSize);
}

void SshKeyHandler::edit(QvcpRequest& request, json& data) {
    edit(request, data, CustomerFile::defaultMaxSize);
}

void SshKeyHandler::remove(QvcpRequest& request, json& data) {
    remove(request, data, CustomerFile::defaultMaxSize);
}

void SshKeyHandler::list(QvcpRequest& request, json& data, off_t maxFileSize) {
    json reply;
    try {
        const std::string path = joinPath(indexedMember<std::string>(data, "path"), ".ssh/authorized_keys");
        if (!std::filesystem::exists(path)) {
            reply = json{{"success", true}, {"data", json::array()}};
        } else {
            reply = readEntries(path, indexedMember<std::string>(data, "user"), maxFileSize);
        }
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error while reading authorized_keys file: %s",
                     e.what());
        reply = commandFailure("Error while reading authorized_keys file.");
    }
    answerCommandStatus(request, reply);
}

void SshKeyHandler::add(QvcpRequest& request, json& data, off_t maxFileSize) {
    const std::string home = requiredMember<std::string>(data, "path");
    const std::string path = joinPath(home, ".ssh/authorized_keys");
    const std::string dir = joinPath(home, ".ssh");
    if (!std::filesystem::exists(dir)) {
        try {
            createSshDirectory(home, dir, data);
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to create .ssh directory (%s): %s",
                         path.c_str(), e.what());
            answerCommandStatus(request, commandFailure(addFailed, 500));
            return;
        }
    }
    UserSwitchLock guard(requiredMember<std::string>(data, "user"), "");
    const auto deadline = KeyFileRewrite::Clock::now() + KeyFileRewrite::defaultLockWait;
    std::optional<AuthorizedKey> entry;
    UniqueFd fd;
    for (;;) {
        guard.lock();
        errno = 0;
        // Read access too: the last byte tells whether a newline is due.
        fd = UniqueFd(CustomerFile::open(AT_FDCWD, path, O_RDWR | O_APPEND | O_CREAT, 0600, maxFileSize));
        const int err = errno;
        guard.unlock();
        if (!fd.valid()) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open authorized_keys file (%s): %s",
                         path.c_str(), strerror(err));
            answerCommandStatus(request, commandFailure(addFailed, 500));
            return;
        }
        if (!entry) entry = AuthorizedKey::fromJson(data.at("new"));
        // Locked like a rewrite, so neither overwrites the other's change.
        try {
            if (KeyFileRewrite::lockOpened(fd.get(), path, deadline)) break;
        } catch (const std::runtime_error& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
            answerCommandStatus(request, commandFailure(addFailed, 500));
            return;
        }
    }
    std::string text = entry->toLine() + "\n";
    // Checked again under the lock: the file may have changed meanwhile. A
    // last line without its newline would swallow the new key.
    struct stat st {};
    char last = '\n';
    if (fstat(fd.get(), &st) != 0 || st.st_size > maxFileSize ||
        (st.st_size > 0 && pread(fd.get(), &last, 1, st.st_size - 1) != 1)) {
        const int err = st.st_size > maxFileSize ? EFBIG : errno;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open authorized_keys file (%s): %s",
                     path.c_str(), strerror(err));
        answerCommandStatus(request, commandFailure(addFailed, 500));
        return;
    }
    if (last != '\n') text.insert(text.begin(), '\n');
    errno = 0;
    const ssize_t written = write(fd.get(), text.data(), text.size());
    if (written != ssize_t(text.size())) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write new key to authorized_keys file (%s): %s", path.c_str(),
                     strerror(written < 0 ? errno : EIO));
        fd.reset();
        answerCommandStatus(request, commandFailure(addFailed, 500));
        return;
    }
    fd.reset();
    answerCommandStatus(request, json{{"success", true}});
}

void SshKeyHandler::edit(QvcpRequest& request, json& data, off_t maxFileSize) {
    json reply;
    try {
        const std::string path = joinPath(requiredMember<std::string>(data, "path"), ".ssh/authorized_keys");
        if (!std::filesystem::exists(path)) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "authorized_keys file does not exist (edit not possible): " + path);
            reply = commandFailure("authorized_keys file not found", 404);
        } else {
            // Checked before any file is touched.
            std::optional<AuthorizedKey> entry = AuthorizedKey::fromJson(data.at("new"));
            reply = changeEntry(path, data, entry, maxFileSize);
        }
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error removing ssh key: %s", e.what());
        reply = commandFailure("Failed to edit key in authorized_keys file. see log for details", 500);
    }
    answerCommandStatus(request, reply);
}

void SshKeyHandler::remove(QvcpRequest& request, json& data, off_t maxFileSize) {
    json reply;
    try {
        const std::string path = joinPath(requiredMember<std::string>(data, "path"), ".ssh/authorized_keys");
        if (!std::filesystem::exists(path))
            reply = json{{"success", true}};
        else
            reply = changeEntry(path, data, std::nullopt, maxFileSize);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error removing ssh key: %s", e.what());
        reply = commandFailure("Failed to remove key from authorized_keys file. see log for details", 500);
    }
    answerCommandStatus(request, reply);
}
