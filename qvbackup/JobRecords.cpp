/*
 * Keeps on disk what the next worker must finish if this one dies: one JSON file per job id, with
 * the kinds of job whose final status is still due, their partial outputs, uploads and staging
 * directories. Changes go into _entries first; write() then brings the file in line, or deletes it
 * once nothing is left. Apart from that, _unconfirmed follows final statuses in memory until the
 * agent has relayed them, and a refusal puts the job on disk too. Until open() has succeeded
 * nothing reaches the disk; recover() then works through the files a dead worker left.
 */
#include "JobRecords.h"

#include "MountPlaces.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/Json.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/MountOwners.h"
#include "Util/UniqueFd.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// A record names a few outputs: anything larger is not one of ours.
constexpr size_t maxRecord = 64 * 1024;

// "backup.<kind>.status" -> kind; empty for any other command.
std::string statusKind(const std::string& cmd) {
    static const std::string prefix = "backup.", suffix = ".status";
    // The length test keeps the two parts from sharing a dot: "backup.status" (13 characters)
    // starts and ends as asked, but 13 - 7 - 7 would wrap around and give the kind "status".
    // "backup.init.status" (18) gives the 4 characters "init".
    if (cmd.size() <= prefix.size() + suffix.size() || !cmd.starts_with(prefix) || !cmd.ends_with(suffix))
        return {};
    return cmd.substr(prefix.size(), cmd.size() - prefix.size() - suffix.size());
}

std::string recordName(uint64_t id) {
    return std::to_string(id) + ".json";
}

bool readRecord(int dirFd, const char* name, std::string& text) {
    // O_NONBLOCK keeps a FIFO under a record's name from holding up the open; the S_ISREG test
    // then turns it down. O_NOFOLLOW makes the open fail on a symbolic link.
    UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        size_t(st.st_size) > maxRecord)
        return false;
    // One byte more than the limit, so that a file that grew after the fstat() is noticed: 65536
    // bytes read are accepted, 65537 are not.
    text.resize(maxRecord + 1);
    ssize_t n = read(fd.get(), text.data(), text.size());
    if (n < 0 || size_t(n) > maxRecord) return false;
    text.resize(size_t(n));
    return true;
}

}  // namespace

void JobRecords::open(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Failed to open job records (" + dir + "): " + strerror(errno));
    struct stat st {};
    // A directory that already existed must belong to this process's user and give group and
    // others no access: mode 0700 passes, 0750 fails because 0750 & 077 is 050.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
        throw std::runtime_error("Failed to open job records (" + dir + "): not a private directory");
    // Set only after the checks: while _dir is empty, write() updates memory alone and recover()
    // does nothing.
    _dir = dir.ends_with('/') ? dir : dir + "/";
}

// Adding a kind twice lists it twice, and remove() takes out one entry per call, so the two calls
// have to be paired.
void JobRecords::add(uint64_t id, const std::string& kind) {
    _entries[id].kinds.push_back(kind);
    write(id);
}

void JobRecords::remove(uint64_t id, const std::string& kind) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    for (auto k = it->second.kinds.begin(); k != it->second.kinds.end(); ++k) {
        if (*k != kind) continue;
        it->second.kinds.erase(k);
        // The kept status belongs to the kind, not to one entry: with "backup" listed twice, the
        // first removal leaves it and the second erases it.
        if (std::find(it->second.kinds.begin(), it->second.kinds.end(), kind) == it->second.kinds.end())
            it->second.statuses.erase(kind);
        // erase() has invalidated k, so the loop must not go on.
        break;
    }
    write(id);
}

// Ignored unless the kind is already listed, so add() has to come first. A later status for the
// same kind replaces the earlier one.
void JobRecords::keepStatus(uint64_t id, const std::string& kind, const json& status) {
    auto it = _entries.find(id);
    if (it == _entries.end() ||
        std::find(it->second.kinds.begin(), it->second.kinds.end(), kind) == it->second.kinds.end())
        return;
    if (status.dump().size() > maxKeptStatus) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] The final status of the %s job is too large to keep on disk", (unsigned long)id,
                     kind.c_str());
        // The kind stays listed without a status, so recover() still reports the job, through
        // endJob instead of sendKept.
        return;
    }
    it->second.statuses[kind] = status;
    write(id);
}

// Notes in memory that a recorded kind may go once the agent link has sent what it holds;
// statusesSent() settles it.
void JobRecords::statusOwed(uint64_t id, const std::string& kind) {
    _owed.emplace_back(id, kind);
}

void JobRecords::statusesSent() {
    std::list<std::pair<uint64_t, std::string>> sent;
    // Empties _owed before the removals, so a later "auth_ok" cannot take out a second entry for
    // the same status.
    sent.swap(_owed);
    for (const auto& [id, kind] : sent) remove(id, kind);
}

// Starts or renews the wait for the agent's receipt. An id and command already waiting keep their
// one entry, which takes the new data.
void JobRecords::statusSent(const QvcpPacket& packet, bool held) {
    auto it = findUnconfirmed(packet.getTaskId(), packet.getCmd());
    if (it == _unconfirmed.end()) {
        // Only an agent that never answers lets them pile up.
        if (_unconfirmed.size() >= maxUnconfirmed) {
            // Refused statuses are passed over, since they are known to need another send; the
            // oldest one merely waiting for an answer makes room.
            auto oldest = std::find_if(_unconfirmed.begin(), _unconfirmed.end(),
                                       [](const Unconfirmed& u) { return !u.refused; });
            if (oldest != _unconfirmed.end()) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "[%u] The agent never answered the final status %s; it is no longer kept",
                             oldest->id, oldest->cmd.c_str());
                confirmDropped(oldest);
            }
        }
        it = _unconfirmed.insert(_unconfirmed.end(), Unconfirmed{});
        it->id = packet.getTaskId();
        it->cmd = packet.getCmd();
    }
    // The recorded flag is left as it is: a status refused earlier stays on disk through its
    // resend, until confirmDropped() removes it.
    it->data = packet.getData();
    it->held = held;
    it->refused = false;
}

void JobRecords::statusRelayed(uint32_t id, const std::string& cmd) {
    auto it = findUnconfirmed(id, cmd);
    if (it != _unconfirmed.end()) confirmDropped(it);
}

// False means that no such status is waiting, for example because it was relayed already; the
// caller then plans no resend.
bool JobRecords::statusRefused(uint32_t id, const std::string& cmd) {
    auto it = findUnconfirmed(id, cmd);
    if (it == _unconfirmed.end()) return false;
    it->refused = true;
    it->held = false;
    const std::string kind = statusKind(cmd);
    // Recorded at the first refusal only. A second add() would list the kind twice, and the single
    // remove() in confirmDropped() would leave one behind.
    if (!it->recorded && !kind.empty()) {
        // A worker that dies before it is out leaves the job, and how it
        // ended, to the next.
        it->recorded = true;
        add(id, kind);
        // Parsed without exceptions: data that is not JSON gives a discarded value, and the record
        // then holds the kind alone.
        const json status = json::parse(it->data.begin(), it->data.end(), nullptr, false);
        if (!status.is_discarded()) keepStatus(id, kind, status);
    }
    return true;
}

// A status that went out without a receipt may or may not have arrived, so it counts as refused
// and the agent can get it twice. Held ones are still with the link, which sends them itself.
void JobRecords::agentLinkLost() {
    for (Unconfirmed& u : _unconfirmed)
        if (!u.held) u.refused = true;
}

void JobRecords::agentLinkAuthenticated() {
    // The link has now sent what it held, so from here on a lost connection marks these for a
    // resend as well.
    for (Unconfirmed& u : _unconfirmed) u.held = false;
}

// Sends in list order and stops at the first failure; that status and those after it stay refused
// for the next call. The return value counts only what went out.
size_t JobRecords::resendRefused(const std::function<bool(const QvcpPacket&)>& send) {
    size_t sent = 0;
    for (Unconfirmed& u : _unconfirmed) {
        if (!u.refused) continue;
        // The packet gets its own copy of the data, because the entry stays in the list until a
        // receipt comes and may have to be sent again.
        QvcpPacket packet(u.cmd, std::vector<uint8_t>(u.data), 1);
        packet.setTaskId(u.id);
        if (!send(packet)) break;
        u.refused = false;
        ++sent;
    }
    return sent;
}

size_t JobRecords::refusedStatuses() const {
    return size_t(std::count_if(_unconfirmed.begin(), _unconfirmed.end(),
                                [](const Unconfirmed& u) { return u.refused; }));
}

std::list<JobRecords::Unconfirmed>::iterator JobRecords::findUnconfirmed(uint32_t id,
                                                                         const std::string& cmd) {
    return std::find_if(_unconfirmed.begin(), _unconfirmed.end(),
                        [&](const Unconfirmed& u) { return u.id == id && u.cmd == cmd; });
}

void JobRecords::confirmDropped(std::list<Unconfirmed>::iterator it) {
    // Has to precede the erase, which ends the entry that id and cmd are read from. A recorded
    // entry has a kind, as statusRefused() sets the flag for no other.
    if (it->recorded) remove(it->id, statusKind(it->cmd));
    _unconfirmed.erase(it);
}

// Device and inode are taken from the open descriptor, so that removeOutput() can tell the job's
// own file from another one put under the same name later. If fstat() fails, nothing is recorded.
void JobRecords::addOutput(uint64_t id, const std::string& dir, const std::string& name, uint32_t uid,
                           uint32_t gid, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    _entries[id].outputs.push_back({dir, name, uid, gid, uint64_t(st.st_dev), uint64_t(st.st_ino)});
    write(id);
}

void JobRecords::outputDone(uint64_t id, const std::string& dir, const std::string& name) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    // The finished file leaves the record, so that neither removeOutputs() nor recover() deletes
    // it as a partial one.
    it->second.outputs.remove_if([&](const Output& o) { return o.dir == dir && o.name == name; });
    write(id);
}

void JobRecords::removeOutputs(uint64_t id) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    // An output that could not be removed stays in the record, so a later call or the next worker
    // tries again.
    it->second.outputs.remove_if([](const Output& o) { return removeOutput(o); });
    write(id);
}

void JobRecords::addUpload(uint64_t id, const json& upload) {
    _entries[id].uploads.push_back(upload);
    write(id);
}

void JobRecords::uploadDone(uint64_t id, const json& upload) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    // Found by comparing the whole JSON value, so the caller must pass the same value it gave
    // addUpload(); equal entries all go.
    it->second.uploads.remove(upload);
    write(id);
}

// Like an output, a staging directory is recorded with its device and inode, which recover() hands
// on to the removal callback.
void JobRecords::addStaging(uint64_t id, const std::string& dir, const std::string& name, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    _entries[id].stagings.push_back({dir, name, uint64_t(st.st_dev), uint64_t(st.st_ino)});
    write(id);
}

void JobRecords::stagingDone(uint64_t id, const std::string& dir, const std::string& name) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    it->second.stagings.remove_if([&](const Staging& s) { return s.dir == dir && s.name == name; });
    write(id);
}

// True means there is nothing left to do for this output: it was deleted, is no longer there, or
// its name now belongs to another file. False means that it may still exist.
bool JobRecords::removeOutput(const Output& output) {
    try {
        // As the owner: whatever lies on the way, root removes nothing there
        // that its owner could not.
        UserSwitchLock lock(output.uid, output.gid);
        lock.lock();
        // Reached as the job reached it, each step placed: a file system the
        // owner mounted on the way since is never asked (a daemon of hers
        // that never answers would hold the loop).
        UniqueFd dir;
        try {
            dir = std::move(TrustedDir::open(output.dir, "Partial output", output.uid).fd);
        } catch (const TrustedDir::Error&) {
            // Not reached there any more: nothing of the job's to remove.
        }
        const MountOwners::Placed placed =
            dir.valid() ? PlacedSteps().open(dir.get(), output.name.c_str(), 0) : MountOwners::Placed{};
        struct stat st {};
        // Stays true if the directory or file cannot be opened, or if device or inode differ, as
        // after the owner replaced the file; only a failed unlinkat() changes it.
        bool gone = true;
        if (placed.fd.valid() && fstat(placed.fd.get(), &st) == 0 && uint64_t(st.st_dev) == output.dev &&
            uint64_t(st.st_ino) == output.ino) {
            gone = unlinkat(dir.get(), output.name.c_str(), 0) == 0 || errno == ENOENT;
            if (gone)
                QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                             "Removed partial output of a stopped job: %s/%s", output.dir.c_str(),
                             output.name.c_str());
        }
        if (!gone)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to remove partial output %s/%s: %s",
                         output.dir.c_str(), output.name.c_str(), strerror(errno));
        return gone;
    } catch (const std::exception& e) {
        // Failing to switch to the owner ends up here too, and counts as not removed.
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to remove partial output %s/%s: %s",
                     output.dir.c_str(), output.name.c_str(), e.what());
        return false;
    }
}

// Brings the file of one id in line with memory. It may erase the entry, so callers must not use
// their iterator after it.
void JobRecords::write(uint64_t id) {
    auto it = _entries.find(id);
    if (it == _entries.end()) return;
    const Entry& entry = it->second;
    const bool empty =
        entry.kinds.empty() && entry.outputs.empty() && entry.uploads.empty() && entry.stagings.empty();
    // Leaves it and entry dangling; the empty case returns below before either is read again.
    if (empty) _entries.erase(it);
    if (_dir.empty()) return;
    const std::string path = _dir + recordName(id);
    if (empty) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to remove job record %s: %s", path.c_str(),
                         strerror(errno));
        return;
    }
    json record = {{"id", id},
                   {"kinds", entry.kinds},
                   {"outputs", json::array()},
                   {"uploads", entry.uploads},
                   {"stagings", json::array()}};
    if (!entry.statuses.empty()) record["statuses"] = entry.statuses;
    for (const Staging& s : entry.stagings)
        record["stagings"].push_back({{"dir", s.dir}, {"name", s.name}, {"dev", s.dev}, {"ino", s.ino}});
    for (const Output& o : entry.outputs)
        record["outputs"].push_back({{"dir", o.dir},
                                     {"name", o.name},
                                     {"uid", o.uid},
                                     {"gid", o.gid},
                                     {"dev", o.dev},
                                     {"ino", o.ino}});
    std::string text = record.dump();
    if (text.size() > maxRecord && record.contains("statuses")) {
        // A record the next worker would not read loses more than the kept
        // statuses: the jobs are still reported, as ended unexpectedly.
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] The job record is too large to keep its final statuses", (unsigned long)id);
        record.erase("statuses");
        text = record.dump();
    }
    // Written beside the record and then renamed over it, so a worker that dies midway leaves the
    // old record whole. A stray "7.json.new" does not end in ".json", and recover() deletes it
    // unread.
    const std::string temporary = path + ".new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A short write counts as a failure, or a cut-off record would replace a complete one.
    bool ok = fd.valid() && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
    fd.reset();
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to write job record %s: %s", path.c_str(),
                     strerror(errno));
        // The earlier record, if there was one, stays in place; memory is ahead of it until the
        // next write() for this id.
        unlink(temporary.c_str());
    }
}

// Handles each file in a fixed order: outputs, staging directories, final statuses, uploads.
// endJob and sendKept return true once the status is out; after false the kind is recorded again.
void JobRecords::recover(
    const std::function<bool(uint64_t id, const std::string& kind)>& endJob,
    const std::function<void(uint64_t id, const json& upload)>& removeUpload,
    const std::function<bool(const std::string& dir, const std::string& name, uint64_t dev, uint64_t ino)>&
        removeStaging,
    const std::function<bool(uint64_t id, const std::string& kind, const json& status)>& sendKept) {
    if (_dir.empty()) return;
    UniqueFd dirFd(::open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // closedir() closes the descriptor given to fdopendir(), so the listing gets a duplicate and
    // dirFd stays open for reading and deleting the records.
    DIR* listing = dirFd.valid() ? fdopendir(dup(dirFd.get())) : nullptr;
    if (!listing) return;
    // The names are collected first because the loop below deletes files from this directory and
    // writes new ones into it.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(listing))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(listing);
    for (const std::string& name : names) {
        std::string text;
        uint64_t owedId = 0;
        std::list<std::pair<std::string, json>> owed;
        try {
            if (!name.ends_with(".json") || !readRecord(dirFd.get(), name.c_str(), text))
                throw std::runtime_error("not a job record");
            json record = json::parse(text);
            const uint64_t id = jsonIntegerBits<uint64_t>(record.at("id"), "id");
            for (const json& o : record.at("outputs"))
                removeOutput({o.at("dir").get<std::string>(), o.at("name").get<std::string>(),
                              jsonIntegerBits<uint32_t>(o.at("uid"), "uid"),
                              jsonIntegerBits<uint32_t>(o.at("gid"), "gid"),
                              jsonIntegerBits<uint64_t>(o.at("dev"), "dev"),
                              jsonIntegerBits<uint64_t>(o.at("ino"), "ino")});
            // Staging directories, statuses and uploads may be missing from a record; without
            // "id", "outputs" or "kinds", at() throws and the record is dropped.
            if (removeStaging && record.contains("stagings"))
                for (const json& s : record.at("stagings"))
                    removeStaging(s.at("dir").get<std::string>(), s.at("name").get<std::string>(),
                                  jsonIntegerBits<uint64_t>(s.at("dev"), "dev"),
                                  jsonIntegerBits<uint64_t>(s.at("ino"), "ino"));
            const json statuses = record.value("statuses", json::object());
            for (const json& kind : record.at("kinds")) {
                const std::string k = kind.get<std::string>();
                const bool kept = sendKept && statuses.is_object() && statuses.contains(k);
                // With kinds ["backup"] and a kept status under "backup", sendKept passes on how
                // the job really ended; without one, endJob reports it in its own words.
                if (kept ? sendKept(id, k, statuses.at(k)) : endJob(id, k)) continue;
                // A null value marks a kind without a kept status, so that keepStatus() is skipped
                // for it below.
                owed.emplace_back(k, kept ? statuses.at(k) : json());
            }
            // Set before the uploads, so if removing one throws, the unsent statuses are still
            // recorded under their id.
            owedId = id;
            // After the final statuses: a removal talks to a server.
            if (removeUpload && record.contains("uploads"))
                for (const json& upload : record.at("uploads")) removeUpload(id, upload);
        } catch (const json::parse_error&) {
            // The parser's text quotes what it read, which may be a password.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Dropped job record %s%s: not valid JSON",
                         _dir.c_str(), name.c_str());
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Dropped job record %s%s: %s", _dir.c_str(),
                         name.c_str(), e.what());
        }
        // Must come before the add() below, which writes a file of the same name for the same id.
        // Files that could not be read go as well.
        unlinkat(dirFd.get(), name.c_str(), 0);
        // Only the jobs' kinds stay, until their statuses have gone out.
        for (const auto& [kind, status] : owed) {
            // For job 7 with an unsent "backup" status, this writes a new 7.json listing only that
            // kind and its kept status, if any; statusesSent() removes the file after the next
            // "auth_ok".
            add(owedId, kind);
            if (!status.is_null()) keepStatus(owedId, kind, status);
            statusOwed(owedId, kind);
        }
    }
}
