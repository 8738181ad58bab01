#include "client/commands/SshKeyHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/commands/AuthorizedKey.h"
#include "client/commands/CustomerAccount.h"
#include "client/commands/KeyFileRewrite.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "common/process/CustomerFile.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

using json = nlohmann::json;

namespace {

const char* const addFailed = "Failed to add key in authorized_keys file. see log for details";
const char* const keyFileName = "authorized_keys";

// A listing holds the file and its entries in memory at once, several
// listings at a time: it reads no more than this, and answers no more
// entries (each costs far more as JSON than as a line).
constexpr off_t maxListSize = 1024 * 1024;
constexpr size_t maxListEntries = 5000;
// Options and patterns of all entries of a listing together: each costs far
// more as JSON than its few bytes in the line.
constexpr size_t maxListItems = 65536;
// Rewrites started over because the customer changed her file meanwhile.
constexpr int maxRewrites = 5;

// A request whose "user" is no customer account; the text says why.
struct NotCustomer : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A change after which the listing would no longer answer every entry; the
// text says which bound.
struct BeyondListing : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Why a key file of this much could not be listed whole, "" when it can.
std::string beyondListing(const KeyFileRewrite::Tally& file) {
    if (file.entries > maxListEntries) return StringUtil::sprintf("more than %zu keys", maxListEntries);
    if (file.items > maxListItems)
        return StringUtil::sprintf("more than %zu options and patterns", maxListItems);
    if (file.bytes > maxListSize)
        return StringUtil::sprintf("more than %lld bytes", static_cast<long long>(maxListSize));
    return std::string();
}

// Refuses the change when the file as written so far plus one more line
// of size and items (none: nothing more) would not be listed whole.
void requireListable(const KeyFileRewrite& rewrite, const std::string& verb, const std::string& path,
                     const std::string* line = nullptr, size_t items = 0) {
    KeyFileRewrite::Tally after = rewrite.written();
    if (line) {
        ++after.entries;
        after.items += items;
        after.bytes += off_t(line->size()) + 2;  // its newline, and one before it
    }
    const std::string beyond = beyondListing(after);
    if (beyond.empty()) return;
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "Refused request: authorized_keys file (%s) would hold %s, which a listing does not answer",
                 path.c_str(), beyond.c_str());
    throw BeyondListing("Failed to " + verb + " key in authorized_keys file: the key list would hold " +
                        beyond);
}

// Runs one rewrite of the key file (made by open, changed by change, which
// returns false to leave the file as it is) and commits it with the guard's
// identity; a file the customer changed meanwhile is read again. The last
// attempt's result; Changed when every attempt met a change.
template <class Open, class Change>
bool rewriteKeyFile(UserSwitchLock& guard, const Open& open, const Change& change) {
    for (int attempt = 1;; ++attempt) {
        KeyFileRewrite rewrite = open();
        if (!change(rewrite)) return false;
        guard.lock();
        try {
            rewrite.commit();
        } catch (const KeyFileRewrite::Changed& e) {
            guard.unlock();
            if (attempt == maxRewrites) throw;
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "%s: reading it again", e.what());
            continue;
        } catch (...) {
            guard.unlock();
            throw;
        }
        guard.unlock();
        return true;
    }
}

std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// Orders the agent's own changes of one account's key file. The customer
// can flock her own file, so a lock on it is never ours to wait for; this
// one only the agent's threads reach, and nothing done under it waits for
// the customer (the files are opened without blocking), so one account's
// commands never hold a thread for long, nor another account's commands.
class AccountLocks {
public:
    std::shared_ptr<std::mutex> of(uint32_t uid) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_locks.size() > 256) std::erase_if(_locks, [](const auto& e) { return e.second.expired(); });
        std::weak_ptr<std::mutex>& slot = _locks[uid];
        std::shared_ptr<std::mutex> held = slot.lock();
        if (!held) {
            held = std::make_shared<std::mutex>();
            slot = held;
        }
        return held;
    }

private:
    std::mutex _mutex;
    std::map<uint32_t, std::weak_ptr<std::mutex>> _locks;
};

AccountLocks& accountLocks() {
    static AccountLocks locks;
    return locks;
}

// The home's .ssh and key file as the customer reaches them.
struct KeyDir {
    UniqueFd home;  // O_PATH
    UniqueFd ssh;   // not valid when .ssh does not exist
    bool keyFile = false;
};

// What a customer cannot reach answers like what does not exist; so does a
// link on the way that others than root can change.
bool unreachable(int err) {
    return err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
}

// Walks home with the guard's identity (the agent's own without one),
// following no link another account can change, and .ssh and the key file
// below it without following any. Throws TrustedDir::Error.
KeyDir reach(const std::string& home, UserSwitchLock* guard) {
    const bool switching = guard != nullptr && !guard->ownsLock();
    if (switching) guard->lock();
    KeyDir dir;
    try {
        dir.home = std::move(TrustedDir::open(home, "Failed to reach home directory").fd);
        const std::string ssh = joinPath(home, ".ssh");
        dir.ssh = UniqueFd(openat(dir.home.get(), ".ssh", O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir.ssh.valid() && errno != ENOENT) {
            const int err = errno;
            throw TrustedDir::Error(StringUtil::sprintf("Failed to reach %s: %s", ssh.c_str(), strerror(err)),
                                    err);
        }
        if (dir.ssh.valid() && fstat(dir.ssh.get(), &st) != 0) {
            const int err = errno;
            throw TrustedDir::Error(StringUtil::sprintf("Failed to reach %s: %s", ssh.c_str(), strerror(err)),
                                    err);
        }
        if (dir.ssh.valid() && !S_ISDIR(st.st_mode)) {
            const int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            throw TrustedDir::Error(StringUtil::sprintf("Failed to reach %s: %s", ssh.c_str(), strerror(err)),
                                    err);
        }
        if (dir.ssh.valid()) {
            if (fstatat(dir.ssh.get(), keyFileName, &st, AT_SYMLINK_NOFOLLOW) == 0)
                dir.keyFile = true;
            else if (!unreachable(errno))
                throw TrustedDir::Error(StringUtil::sprintf("Failed to reach %s/%s: %s", ssh.c_str(),
                                                            keyFileName, strerror(errno)),
                                        errno);
        }
    } catch (...) {
        if (switching) guard->unlock();
        throw;
    }
    if (switching) guard->unlock();
    return dir;
}

// As reach(), with what the customer cannot reach as nothing at all.
KeyDir reachOrNothing(const std::string& home, UserSwitchLock* guard) {
    try {
        return reach(home, guard);
    } catch (const TrustedDir::Error& e) {
        if (!unreachable(e.error)) throw;
        return KeyDir();
    }
}

// The customer's switch when the request names the user; the commands on
// a home without a key file do without one. A user that is no customer
// account throws NotCustomer, whatever the home holds.
std::unique_ptr<UserSwitchLock> guardFor(const json& data) {
    if (data.is_object() && data.contains("user") && data["user"].is_string()) {
        const std::string& user = data["user"].get_ref<const std::string&>();
        if (std::string why = CustomerAccount::refusal(user); !why.empty()) throw NotCustomer(why);
        return std::make_unique<UserSwitchLock>(user, "");
    }
    return nullptr;
}

// Creates .ssh in home for the customer: made as the customer (or by root
// in a home only root may change), checked to be the directory made, and
// only then given the customer's group and mode 0700 through its
// descriptor. A directory exchanged for the new one in between (even a
// root-owned 0700 one) is refused instead of handed over.
UniqueFd createSshDirectory(int home, const std::string& dir, const UserSwitchLock& guard) {
    const uint32_t uid = guard.uid();
    const uint32_t gid = guard.gid();
    const char* step = "mkdir";
    UniqueFd fd(CustomerFile::makeDirectory(home, ".ssh", uid, gid, gid, 0700, &step));
    if (fd.valid()) return fd;
    const int err = errno;
    if (step == std::string("mkdir"))
        throw std::runtime_error(StringUtil::sprintf("mkdir(%s) failed: %s", dir.c_str(), strerror(err)));
    throw std::runtime_error(
        StringUtil::sprintf("chown(%s, %d, %d) failed: %s", dir.c_str(), int(uid), int(gid), strerror(err)));
}

// edit and del: the rewrite of the key file with the entries of "ident"
// replaced (or dropped when replacement is null).
json changeEntry(const KeyDir& dir, const std::string& path, json& data,
                 const std::optional<AuthorizedKey>& replacement, off_t maxFileSize) {
    std::unique_ptr<UserSwitchLock> guard = guardFor(data);
    if (!guard) requiredMember<std::string>(data, "user");
    const std::string text = replacement ? replacement->toLine() : std::string();
    const size_t items = replacement ? replacement->items() : 0;
    const std::shared_ptr<std::mutex> account = accountLocks().of(guard->uid());
    std::lock_guard<std::mutex> ordered(*account);
    const std::string ident = requiredMember<std::string>(data, "ident");
    const bool found = rewriteKeyFile(
        *guard, [&] { return KeyFileRewrite(dir.ssh.get(), keyFileName, path, guard.get(), maxFileSize); },
        [&](KeyFileRewrite& rewrite) {
            const bool matched = rewrite.replaceEntry(ident, text, items);
            // An edit must leave every entry listed; a removal only shrinks
            // the file, so it is never refused (the panel can always revoke).
            if (matched && replacement) requireListable(rewrite, "edit", path);
            return matched;
        });
    if (!found) return commandFailure("Key not found in authorized_keys file", 404);
    return json{{"success", true}};
}

// Logs why a listing answers only the entries before a bound.
void listCut(const std::string& path, const std::string& beyond) {
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "authorized_keys file (%s) holds %s: listing the entries before them", path.c_str(),
                 beyond.c_str());
}

// list: the entries of the key file, opened with the user's identity (a
// regular file) and read with the agent's own, up to the listing's bounds:
// a file past one (written by hand) answers the entries before it, marked
// "truncated".
json readEntries(const KeyDir& dir, const std::string& path, UserSwitchLock& guard, off_t maxFileSize) {
    const off_t bound = std::min(maxFileSize, maxListSize);
    guard.lock();
    UniqueFd fd(CustomerFile::open(dir.ssh.get(), keyFileName, O_RDONLY, 0));
    const int err = errno;
    guard.unlock();
    std::string text;
    bool truncated = false;
    // A read error ends the listing like the end of the file; past the
    // bound only whole lines count.
    if (fd.valid() && !CustomerFile::readAll(fd.get(), bound, text) && errno == EFBIG) {
        truncated = true;
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        listCut(path, StringUtil::sprintf("more than %lld bytes", static_cast<long long>(bound)));
    }
    if (!fd.valid()) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open authorized_keys file (%s): %s",
                     path.c_str(), strerror(err));
        return commandFailure("Failed to open authorized_keys file.");
    }
    json entries = json::array();
    size_t items = 0;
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
        std::optional<AuthorizedKey> entry;
        try {
            entry = AuthorizedKey::fromLine(line, std::exchange(comment, {}));
        } catch (const std::invalid_argument&) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                         "ignoring invalid line found in authorized_keys file '%s'", path.c_str());
            continue;
        }
        const std::string beyond = beyondListing({entries.size() + 1, items + entry->items(), 0});
        if (!beyond.empty()) {
            truncated = true;
            listCut(path, beyond);
            break;
        }
        items += entry->items();
        entries.push_back(entry->toJson());
    }
    json reply{{"success", true}, {"data", std::move(entries)}};
    // Marked as a cut file listing is.
    if (truncated) reply["truncated"] = true;
    return reply;
}

// What make() throws as std::invalid_argument is the panel's input, refused:
// a warning without a backtrace, the reply as before.
template <class Make>
auto refusedAsInput(const Make& make) {
    try {
        return make();
    } catch (const std::invalid_argument& e) {
        throw Qvcp::InputError(e.what());
    }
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
        const std::string home = indexedMember<std::string>(data, "path");
        const std::string path = joinPath(home, ".ssh/authorized_keys");
        std::unique_ptr<UserSwitchLock> guard = guardFor(data);
        const KeyDir dir = reachOrNothing(home, guard.get());
        if (!dir.keyFile) {
            reply = json{{"success", true}, {"data", json::array()}};
        } else {
            if (!guard) indexedMember<std::string>(data, "user");
            reply = readEntries(dir, path, *guard, maxFileSize);
        }
    } catch (const NotCustomer& e) {
        reply = commandFailure(e.what());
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
    const std::string user = requiredMember<std::string>(data, "user");
    if (const std::string why = CustomerAccount::refusal(user); !why.empty()) {
        answerCommandStatus(request, commandFailure(why, 403));
        return;
    }
    UserSwitchLock guard(user, "");
    // Checked before any file is touched: no key is stored without every
    // restriction the panel asked for, nor as a line that could not be read.
    const AuthorizedKey entry = refusedAsInput([&] {
        AuthorizedKey made = AuthorizedKey::fromJson(data.at("new"));
        made.checkReadBack();
        return made;
    });
    const std::string line = entry.toLine();
    KeyDir dir;
    try {
        dir = reach(home, &guard);
        if (!dir.ssh.valid()) dir.ssh = createSshDirectory(dir.home.get(), joinPath(home, ".ssh"), guard);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to create .ssh directory (%s): %s",
                     path.c_str(), e.what());
        answerCommandStatus(request, commandFailure(addFailed, 500));
        return;
    }
    const std::shared_ptr<std::mutex> account = accountLocks().of(guard.uid());
    std::lock_guard<std::mutex> ordered(*account);
    // Written whole beside the key file and renamed over it, so a full disk
    // leaves the old file as it was.
    auto open = [&] { return KeyFileRewrite(dir.ssh.get(), keyFileName, path, &guard, maxFileSize, true); };
    int writeError = 0;
    auto change = [&](KeyFileRewrite& rewrite) {
        writeError = 0;
        bool present = false;
        try {
            // The same key again replaces its entry, options and comment
            // included: sshd takes the first line of a key, so a second one
            // would leave restrictions sent later without effect. A
            // different key is never replaced, whatever its identifier.
            present = rewrite.replaceEntry([&](const AuthorizedKey& old) { return old.sameKey(entry); }, line,
                                           entry.items(), true);
        } catch (const std::runtime_error&) {
            writeError = rewrite.error();
            throw;
        }
        // A key the listing would not answer could not be revoked.
        requireListable(rewrite, "add", path, present ? nullptr : &line, entry.items());
        if (present) return true;
        try {
            rewrite.append(line);
        } catch (const std::runtime_error&) {
            writeError = rewrite.error();
            throw;
        }
        return true;
    };
    try {
        rewriteKeyFile(guard, open, change);
    } catch (const BeyondListing& e) {
        answerCommandStatus(request, commandFailure(e.what(), 400));
        return;
    } catch (const KeyFileRewrite::OpenError& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open authorized_keys file (%s): %s",
                     path.c_str(), strerror(e.error));
        answerCommandStatus(request, commandFailure(addFailed, 500));
        return;
    } catch (const std::runtime_error& e) {
        const std::string reason = writeError != 0 ? strerror(writeError) : e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write new key to authorized_keys file (%s): %s", path.c_str(),
                     reason.c_str());
        answerCommandStatus(request, commandFailure(addFailed, 500));
        return;
    }
    answerCommandStatus(request, json{{"success", true}});
}

void SshKeyHandler::edit(QvcpRequest& request, json& data, off_t maxFileSize) {
    json reply;
    try {
        const std::string home = requiredMember<std::string>(data, "path");
        const std::string path = joinPath(home, ".ssh/authorized_keys");
        std::unique_ptr<UserSwitchLock> guard = guardFor(data);
        const KeyDir dir = reachOrNothing(home, guard.get());
        if (!dir.keyFile) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "authorized_keys file does not exist (edit not possible): " + path);
            reply = commandFailure("authorized_keys file not found", 404);
        } else {
            // Checked before any file is touched.
            std::optional<AuthorizedKey> entry = AuthorizedKey::fromJson(data.at("new"));
            entry->checkReadBack();
            reply = changeEntry(dir, path, data, entry, maxFileSize);
        }
    } catch (const NotCustomer& e) {
        reply = commandFailure(e.what(), 403);
    } catch (const BeyondListing& e) {
        reply = commandFailure(e.what(), 400);
    } catch (const std::invalid_argument& e) {
        // The panel's text, not a fault of the agent.
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Error removing ssh key: %s", e.what());
        reply = commandFailure("Failed to edit key in authorized_keys file. see log for details", 500);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error removing ssh key: %s", e.what());
        reply = commandFailure("Failed to edit key in authorized_keys file. see log for details", 500);
    }
    answerCommandStatus(request, reply);
}

void SshKeyHandler::remove(QvcpRequest& request, json& data, off_t maxFileSize) {
    json reply;
    try {
        const std::string home = requiredMember<std::string>(data, "path");
        const std::string path = joinPath(home, ".ssh/authorized_keys");
        std::unique_ptr<UserSwitchLock> guard = guardFor(data);
        const KeyDir dir = reachOrNothing(home, guard.get());
        if (!dir.keyFile)
            reply = json{{"success", true}};
        else
            reply = changeEntry(dir, path, data, std::nullopt, maxFileSize);
    } catch (const NotCustomer& e) {
        reply = commandFailure(e.what(), 403);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error removing ssh key: %s", e.what());
        reply = commandFailure("Failed to remove key from authorized_keys file. see log for details", 500);
    }
    answerCommandStatus(request, reply);
}
