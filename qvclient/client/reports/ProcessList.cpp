#include "client/reports/ProcessList.h"

#include "Util/UniqueFd.h"

#include "Util/Log.h"
#include "Util/Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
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
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
            ++i;
            continue;
        }
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        bool ok = len != 0 && i + len <= raw.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
            const unsigned char d = static_cast<unsigned char>(raw[i + 1]);
            ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
        } else if (ok && len == 4) {
            const unsigned char d = static_cast<unsigned char>(raw[i + 1]);
            ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
        }
        if (!ok) {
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

// One process's entry; nullopt when it ended while being read or is not
// the wanted user's.
std::optional<json> readProcess(int procFd, const char* pidName, std::optional<uint32_t> ruid,
                                IdNames& names) {
    UniqueFd fd(openat(procFd, pidName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::optional<std::string> status = readProcFile(fd.get(), "status");
    const std::string text = "\n" + status.value_or("");
    const auto [realUid, effectiveUid] = twoNumbers(statusField(text, "Uid"));
    // Another user's process costs one file read.
    std::optional<std::string> stat =
        status && (!ruid || realUid == *ruid) ? readProcFile(fd.get(), "stat") : std::nullopt;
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
    return json{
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
    };
}

// An upper bound of an entry's JSON text: the numbers and member names fit
// in the fixed part, and escaping at most doubles a string.
size_t entryBound(const json& entry) {
    size_t bytes = 320;
    for (const auto& member : entry)
        if (member.is_string()) bytes += 2 * member.get_ref<const std::string&>().size();
    return bytes;
}

json readProcessTable(std::optional<uint32_t> ruid, size_t maxBytes, bool* truncated) {
    json list = json::array();
    if (truncated) *truncated = false;
    std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
    if (!proc) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to read /proc dir");
        return list;
    }
    IdNames names;
    size_t bytes = 2;
    // Only the processes are listed in /proc itself; their threads live
    // below each process's task directory.
    while (struct dirent* entry = readdir(proc.get())) {
        const char* n = entry->d_name;
        if (*n < '1' || *n > '9' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        std::optional<json> process = readProcess(dirfd(proc.get()), n, ruid, names);
        if (!process) continue;
        bytes += entryBound(*process);
        if (bytes > maxBytes) {
            if (truncated) *truncated = true;
            break;
        }
        list.push_back(std::move(*process));
    }
    return list;
}

}  // namespace

json ProcessList::getAll(bool* truncated, size_t maxBytes) {
    return readProcessTable(std::nullopt, maxBytes, truncated);
}

json ProcessList::getByUid(uint32_t uid, bool* truncated, size_t maxBytes) {
    return readProcessTable(uid, maxBytes, truncated);
}

json ProcessList::getByUser(const std::string& name, bool* truncated, size_t maxBytes) {
    return getByUid(Util::getpwnam(name).first, truncated, maxBytes);
}
