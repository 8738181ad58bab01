#include "client/reports/ProcessList.h"

#include "Util/UniqueFd.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The process table is read from /proc directly. procps 4's library would
// serve too, but it keeps a command-line buffer per thread that it never
// frees, so every job-queue thread that ended after a listing would leak it,
// and it remembers account names for the life of the process.

namespace {

// Account names of one reading; an id without a name is written as its
// number, as ps writes it.
class IdNames {
public:
    const std::string& user(uint32_t uid) { return lookup(_users, uid, &Util::getpwuid); }
    const std::string& group(uint32_t gid) { return lookup(_groups, gid, &Util::getgrgid); }

private:
    static const std::string& lookup(std::map<uint32_t, std::string>& known, uint32_t id,
                                     std::string (*find)(uint32_t)) {
        auto found = known.find(id);
        if (found != known.end()) return found->second;
        std::string name;
        try {
            name = find(id);
        } catch (const std::exception&) {
            name = std::to_string(id);
        }
        return known.emplace(id, std::move(name)).first->second;
    }

    std::map<uint32_t, std::string> _users;
    std::map<uint32_t, std::string> _groups;
};

// A command line is cut here, as ps cuts it: a customer's processes with
// huge argument lists must not make every listing huge.
constexpr size_t MAX_CMDLINE = 4096;
// The kernel's status and stat files are far shorter.
constexpr size_t MAX_PROC_FILE = 64 * 1024;

// The head (at most `limit` bytes) of a file below the process's directory;
// nullopt when it is gone (the process ended meanwhile) or unreadable.
std::optional<std::string> readProcFile(int dirFd, const char* name, size_t limit = MAX_PROC_FILE) {
    const UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (text.size() < limit && (n = read(fd.get(), buf, std::min(sizeof buf, limit - text.size()))) > 0)
        text.append(buf, size_t(n));
    if (n < 0) return std::nullopt;
    return text;
}

// As ps prints them: control characters and bytes that are not UTF-8 become
// '?', so the text is always valid JSON.
std::string printable(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // Most of a command line is printable ASCII.
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
            continue;
        }
        const size_t len = StringUtil::utf8Length(raw, i);
        if (len == 0 || c < 0x20 || c == 0x7f) {
            out += '?';
            ++i;
            continue;
        }
        out.append(raw, i, len);
        i += len;
    }
    return out;
}

// The value after "Name:" in a status file ("" when absent).
std::string statusField(const std::string& status, const char* name) {
    const std::string key = std::string("\n") + name + ":";
    size_t at = status.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    const size_t end = status.find('\n', at);
    return status.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The first and second numbers of a status value ("Uid:\t0\t0\t0\t0").
std::pair<uint64_t, uint64_t> twoNumbers(const std::string& value) {
    char* end = nullptr;
    const uint64_t first = std::strtoull(value.c_str(), &end, 10);
    const uint64_t second = std::strtoull(end, nullptr, 10);
    return {first, second};
}

// One process's entry and its real user; nullopt when it ended while being
// read or is not one of the wanted users' (uids null: every user's).
std::optional<std::pair<uint32_t, json>> readProcess(int procFd, const char* pidName,
                                                     const std::set<uint32_t>* uids, IdNames& names) {
    // The process directory belongs to the effective user (root while the
    // process is not dumpable, as after a set-id exec). Only root can give a
    // process an effective user other than its real one, and that makes it
    // not dumpable: a directory of another user than the wanted ones and
    // root holds none of theirs. One status call instead of reading the
    // status file: another user's crowd costs a listing little.
    struct stat st {};
    if (uids && fstatat(procFd, pidName, &st, 0) == 0 && st.st_uid != 0 && !uids->count(uint32_t(st.st_uid)))
        return std::nullopt;
    UniqueFd fd(openat(procFd, pidName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::optional<std::string> status = readProcFile(fd.get(), "status");
    const std::string text = "\n" + status.value_or("");
    const auto [realUid, effectiveUid] = twoNumbers(statusField(text, "Uid"));
    // Another user's process costs one file read.
    std::optional<std::string> stat =
        status && (!uids || uids->count(uint32_t(realUid))) ? readProcFile(fd.get(), "stat") : std::nullopt;
    std::optional<std::string> cmdline = stat ? readProcFile(fd.get(), "cmdline", MAX_CMDLINE) : std::nullopt;
    fd.reset();
    if (!cmdline) return std::nullopt;
    const auto [realGid, effectiveGid] = twoNumbers(statusField(text, "Gid"));

    // "pid (comm) state ppid ...": the name may hold anything, so the fields
    // are counted from the last ')'.
    const size_t open = stat->find('(');
    const size_t shut = stat->rfind(')');
    if (open == std::string::npos || shut == std::string::npos || shut < open) return std::nullopt;
    const std::string comm = stat->substr(open + 1, shut - open - 1);
    const char* p = stat->c_str() + shut + 1;
    uint64_t utime = 0, stime = 0;
    // Fields 3 to 13 skipped, then utime (14) and stime (15).
    for (int field = 3; field <= 15 && *p; ++field) {
        while (*p == ' ') ++p;
        if (field == 14) utime = std::strtoull(p, nullptr, 10);
        if (field == 15) stime = std::strtoull(p, nullptr, 10);
        while (*p && *p != ' ') ++p;
    }

    std::string args = *cmdline;
    while (!args.empty() && args.back() == '\0') args.pop_back();
    for (char& c : args)
        if (c == '\0') c = ' ';
    const std::string name = printable(comm);
    return std::pair<uint32_t, json>{
        uint32_t(realUid),
        json{
            {"cmd", name},
            {"pid", int64_t(std::strtoll(statusField(text, "Tgid").c_str(), nullptr, 10))},
            {"cmdline", args.empty() ? "[" + name + "]" : printable(args)},
            {"virtKb", uint64_t(std::strtoull(statusField(text, "VmSize").c_str(), nullptr, 10))},
            {"resKb", uint64_t(std::strtoull(statusField(text, "VmRSS").c_str(), nullptr, 10))},
            {"euser", names.user(uint32_t(effectiveUid))},
            {"egroup", names.group(uint32_t(effectiveGid))},
            {"ruser", names.user(uint32_t(realUid))},
            {"rgroup", names.group(uint32_t(realGid))},
            {"utime", utime},
            {"stime", stime},
        }};
}

const std::string CUT_MARK = "cmdlineCut";
// What the mark adds to an entry's text: ,"cmdlineCut":true
const size_t CUT_MARK_BYTES = CUT_MARK.size() + 8;

// Text of a string as JSON, quotes left out.
size_t jsonTextSize(const std::string& text) {
    return json(text).dump().size() - 2;
}

// The longest prefix of text whose JSON text takes at most budget bytes,
// not ending inside a UTF-8 sequence. Control characters count at their
// longest escape.
size_t prefixWithin(const std::string& text, size_t budget) {
    size_t used = 0, end = 0;
    for (; end < text.size(); ++end) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        const size_t cost = c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
        if (used + cost > budget) break;
        used += cost;
    }
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return end;
}

// The common length every longer command line is cut to, so that their
// costs fit budget: the lines shorter than it stay whole.
size_t commonLength(std::vector<size_t> costs, size_t budget) {
    std::sort(costs.begin(), costs.end());
    size_t spent = 0;
    for (size_t k = 0; k < costs.size(); ++k) {
        const size_t left = costs.size() - k;
        if (costs[k] <= (budget - spent) / left) {
            spent += costs[k];
            continue;
        }
        return (budget - spent) / left;
    }
    return SIZE_MAX;
}

// Hands each process of the wanted users (uids null: all) to take, in the
// order of /proc.
void readProcessTable(const std::set<uint32_t>* uids, const std::function<void(uint32_t, json&&)>& take) {
    const FileUtil::Listing proc = FileUtil::listDirectory("/proc");
    if (!proc) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to read /proc dir");
        return;
    }
    IdNames names;
    // Only the processes are listed in /proc itself; their threads live
    // below each process's task directory.
    while (struct dirent* entry = readdir(proc.get())) {
        const char* n = entry->d_name;
        if (*n < '1' || *n > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        std::optional<std::pair<uint32_t, json>> process = readProcess(dirfd(proc.get()), n, uids, names);
        if (process) take(process->first, std::move(process->second));
    }
}

// A list that is fitted again whenever it grows past about twice its bound,
// and once more at the end: a host full of long command lines never has
// more than that in memory for one list.
class BoundedList {
public:
    explicit BoundedList(size_t maxBytes) : _maxBytes(maxBytes) {}
    void add(json&& entry) {
        // Every entry stays below this with its 4 KiB command line.
        _bytes += 2 * entry["cmdline"].get_ref<const std::string&>().size() + 512;
        _listing.list.push_back(std::move(entry));
        if (_bytes > 2 * _maxBytes + (1u << 16)) compact();
    }
    ProcessList::Listing finish() {
        compact();
        return std::move(_listing);
    }

private:
    void compact() {
        _listing.truncated = ProcessList::fit(_listing.list, _maxBytes) || _listing.truncated;
        _bytes = _maxBytes;
    }
    size_t _maxBytes;
    size_t _bytes = 0;
    ProcessList::Listing _listing;
};

}  // namespace

bool ProcessList::fit(json& list, size_t maxBytes) {
    if (!list.is_array() || list.empty() || list.dump().size() <= maxBytes) return false;
    const size_t n = list.size();
    // Each entry's text without its command line's, and the line's own.
    std::vector<size_t> base(n), cost(n);
    size_t fixed = 2 + (n - 1);
    for (size_t i = 0; i < n; ++i) {
        json& entry = list[i];
        auto line = entry.find("cmdline");
        if (line != entry.end() && line->is_string()) {
            std::string text = std::move(line->get_ref<std::string&>());
            *line = std::string();
            base[i] = entry.dump().size();
            cost[i] = jsonTextSize(text);
            *line = std::move(text);
        } else {
            base[i] = entry.dump().size();
        }
        fixed += base[i] + (entry.contains(CUT_MARK) ? 0 : CUT_MARK_BYTES);
    }
    if (fixed <= maxBytes) {
        const size_t length = commonLength(cost, maxBytes - fixed);
        for (size_t i = 0; i < n; ++i) {
            if (cost[i] <= length) continue;
            std::string& text = list[i]["cmdline"].get_ref<std::string&>();
            text.resize(prefixWithin(text, length));
            list[i][CUT_MARK] = true;
        }
        return true;
    }

    // Too many processes even without their command lines: each account
    // keeps its first `keep` entries, the largest count that fits.
    std::map<std::string, std::vector<size_t>> byUser;
    std::vector<size_t> size(n);
    for (size_t i = 0; i < n; ++i) {
        json& entry = list[i];
        if (entry.contains("cmdline") && entry["cmdline"].is_string()) {
            entry["cmdline"] = std::string();
            if (!entry.contains(CUT_MARK)) {
                entry[CUT_MARK] = true;
                base[i] += CUT_MARK_BYTES;
            }
        }
        size[i] = base[i] + 1;
        const json& user = entry.contains("ruser") ? entry["ruser"] : json();
        byUser[user.is_string() ? user.get<std::string>() : std::string()].push_back(i);
    }
    auto bytesKeeping = [&](size_t keep) {
        size_t bytes = 2;
        for (const auto& [user, entries] : byUser)
            for (size_t k = 0; k < entries.size() && k < keep; ++k) bytes += size[entries[k]];
        return bytes;
    };
    size_t low = 0, high = n;
    while (low < high) {
        const size_t mid = low + (high - low + 1) / 2;
        if (bytesKeeping(mid) <= maxBytes)
            low = mid;
        else
            high = mid - 1;
    }
    std::vector<bool> kept(n, false);
    for (const auto& [user, entries] : byUser)
        for (size_t k = 0; k < entries.size() && k < low; ++k) kept[entries[k]] = true;
    json fitted = json::array();
    for (size_t i = 0; i < n; ++i)
        if (kept[i]) fitted.push_back(std::move(list[i]));
    list = std::move(fitted);
    return true;
}

namespace {

json finishedList(BoundedList& bounded, bool* truncated) {
    ProcessList::Listing listing = bounded.finish();
    if (truncated) *truncated = listing.truncated;
    return std::move(listing.list);
}

}  // namespace

json ProcessList::getAll(bool* truncated, size_t maxBytes) {
    BoundedList bounded(maxBytes);
    readProcessTable(nullptr, [&](uint32_t, json&& entry) { bounded.add(std::move(entry)); });
    return finishedList(bounded, truncated);
}

json ProcessList::getByUid(uint32_t uid, bool* truncated, size_t maxBytes) {
    const std::set<uint32_t> uids{uid};
    BoundedList bounded(maxBytes);
    readProcessTable(&uids, [&](uint32_t, json&& entry) { bounded.add(std::move(entry)); });
    return finishedList(bounded, truncated);
}

json ProcessList::getByUser(const std::string& name, bool* truncated, size_t maxBytes) {
    return getByUid(Util::getpwnam(name).first, truncated, maxBytes);
}

std::map<uint32_t, ProcessList::Listing> ProcessList::getByUids(const std::set<uint32_t>& uids,
                                                                size_t maxBytes) {
    std::map<uint32_t, BoundedList> lists;
    for (uint32_t uid : uids) lists.emplace(uid, BoundedList(maxBytes));
    if (!uids.empty())
        readProcessTable(&uids, [&](uint32_t uid, json&& entry) { lists.at(uid).add(std::move(entry)); });
    std::map<uint32_t, Listing> listings;
    for (auto& [uid, bounded] : lists) listings.emplace(uid, bounded.finish());
    return listings;
}
