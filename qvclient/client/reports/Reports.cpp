#include "client/reports/Reports.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"
#include "client/reports/ResourceSample.h"
#include "common/host/HostInfo.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <vector>

using json = nlohmann::json;

namespace Reports {

time_t lastSmtpStatsMtime = 0;
time_t lastWebStatsMtime = 0;

namespace {

constexpr const char* SMTP_STATS_FILE = "/var/lib/quelvane/smtp.stats";
constexpr const char* WEB_STATS_FILE = "/var/lib/quelvane/accesslog.stats";

// A mail file version is looked at again 915 s after it was written (the
// writer's interval plus a margin); unchanged versions every 5 minutes.
constexpr double SMTP_CHECK = 900;
constexpr double SMTP_UNCHANGED_CHECK = 300;
constexpr time_t SMTP_NEXT_AFTER_MTIME = 915;
constexpr time_t SMTP_MAX_AGE = 1200;
constexpr time_t WEB_MAX_AGE = 390;
constexpr time_t WEB_MIN_GAP = 300;

// Periodic reports are worth nothing late: never held for the next session.
void sendReport(const char* command, const json& data) {
    ProtocolClient* link = ServerLink::client();
    if (!link) return;
    QvcpPacket packet(command, data, 1);
    link->send(packet, false);
}

// An unsigned decimal of up to 64 bits, digits alone: strtoull would take
// "-1" for 2^64 - 1 and "5x" for 5.
bool statsNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    value = v;
    return true;
}

// The used pieces of a statistics line: split at spaces, pieces trimmed,
// runs of spaces giving no empty pieces.
std::vector<std::string> statsPieces(const std::string& line) {
    return StringUtil::split<std::vector<std::string>>(line, " ", true, false);
}

// An account's line: its name and six counts. The parser's own lines start
// with "# "; a name may start with "#" (a valid local part) and, quoted as
// postfix logs it, hold spaces: neither hides its mail from the panel.
bool smtpEntry(const std::string& line, json& entry) {
    if (line.empty() || line.rfind("# ", 0) == 0) return false;
    const std::vector<std::string> p = statsPieces(line);
    if (p.size() < 7) return false;
    const size_t first = p.size() - 6;
    uint64_t n[4];
    for (size_t i = 0; i < 4; ++i)
        if (!statsNumber(p[first + i], n[i])) return false;
    std::string name = p[0];
    if (first > 1) {
        // The name is the line up to its counts, spaces kept.
        if (p[0].front() != '"') return false;
        size_t end = line.size();
        for (size_t i = 0; i < 6; ++i) {
            end = line.find_last_not_of(' ', end - 1);
            end = line.find_last_of(' ', end);
            if (end == std::string::npos) return false;
        }
        name = line.substr(line.find_first_not_of(' '),
                           line.find_last_not_of(' ', end) + 1 - line.find_first_not_of(' '));
    }
    entry = {{"addr", name}, {"m_in", n[0]}, {"b_in", n[1]}, {"m_out", n[2]}, {"b_out", n[3]}};
    return true;
}

// The log parser's total of the names it dropped for room, the line right
// after its header: "# N names dropped for room, their totals:" and the six
// counts. Only there: the parser writes no account line that starts with
// "# ".
bool smtpDropped(const std::string& line, json& dropped) {
    static const std::string prefix = "# ";
    static const std::string middle = " names dropped for room, their totals:";
    if (line.rfind(prefix, 0) != 0) return false;
    const size_t at = line.find(middle);
    if (at == std::string::npos) return false;
    const std::string names = line.substr(prefix.size(), at - prefix.size());
    const std::vector<std::string> p = statsPieces(line.substr(at + middle.size()));
    uint64_t n[5];
    if (p.size() != 6 || names.empty() || names.find_first_not_of("0123456789") != std::string::npos ||
        !statsNumber(names, n[0]))
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (!statsNumber(p[i], n[i + 1])) return false;
    dropped = {{"names", n[0]}, {"m_in", n[1]}, {"b_in", n[2]}, {"m_out", n[3]}, {"b_out", n[4]}};
    return true;
}

bool webEntry(const std::vector<std::string>& p, json& entry) {
    uint64_t n[3];
    for (int i = 0; i < 3; ++i)
        if (!statsNumber(p[i + 1], n[i])) return false;
    entry = {{"domain", p[0]}, {"out", n[0]}, {"in", n[1]}, {"hits", n[2]}};
    return true;
}

}  // namespace

void sendStatReport() {
    sendReport("STATS", sampleResources());
}

json diskReportData() {
    json disks = json::array();
    std::unique_ptr<hostinfo_handle, void (*)(hostinfo_handle*)> h(hostinfo_new(), hostinfo_free);
    if (!h) return disks;
    std::unique_ptr<hostinfo_fs, void (*)(hostinfo_fs*)> list(hostinfo_filesystems(h.get()),
                                                              hostinfo_free_filesystems);
    for (const hostinfo_fs* fs = list.get(); fs; fs = fs->next)
        disks.push_back({{"path", fs->mount_point}, {"total", fs->size}, {"free", fs->avail}});
    return disks;
}

void sendDiskReport() {
    sendReport("DISKSTATS", diskReportData());
}

void sendSmtpReport(EventWatcherTimer* timer) {
    sendSmtpReport([timer](double after) { timer->set(after); }, SMTP_STATS_FILE,
                   [] { return time(nullptr); });
}

void sendSmtpReport(const std::function<void(double)>& rearm, const std::string& path,
                    const ReportClock& now) {
    rearm(SMTP_CHECK);
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(path.c_str(), "re"), fclose);
    if (!in) return;
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Can't get file stats for '%s': %s", path.c_str(),
                     strerror(errno));
        return;
    }
    const time_t at = now();
    const long age = long(at - st.st_mtime);
    if (age > SMTP_MAX_AGE) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                     "SMTP stats file '%s' too old (%li seconds) - ignoring.", path.c_str(), age);
        return;
    }
    if (st.st_mtime == lastSmtpStatsMtime) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                     "SMTP stats file '%s' hasn't changed - checking again in 5 minutes.", path.c_str());
        rearm(SMTP_UNCHANGED_CHECK);
        return;
    }
    lastSmtpStatsMtime = st.st_mtime;
    const time_t next = st.st_mtime + SMTP_NEXT_AFTER_MTIME - at;
    rearm(next < 0 ? SMTP_UNCHANGED_CHECK : double(next));

    json data = json::array();
    json entry;
    json dropped;
    size_t lineNo = 0;
    std::unique_ptr<char, void (*)(void*)> buffer(nullptr, free);
    size_t size = 0;
    for (;;) {
        char* raw = buffer.release();
        const ssize_t n = getline(&raw, &size, in.get());
        buffer.reset(raw);
        if (n < 0) break;
        std::string line(raw, size_t(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (++lineNo == 2 && smtpDropped(line, dropped)) continue;
        if (smtpEntry(line, entry)) data.push_back(std::move(entry));
    }
    in.reset();
    json report{{"ts", int64_t(st.st_mtime)}, {"data", std::move(data)}};
    // Mail of names the parser had no room for, on no account's line.
    if (!dropped.is_null()) report["dropped"] = std::move(dropped);
    sendReport("SMTPSTATS", report);
}

void sendWebReport() {
    sendWebReport(WEB_STATS_FILE, [] { return time(nullptr); });
}

void sendWebReport(const std::string& path, const ReportClock& now) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (now() - st.st_mtime > WEB_MAX_AGE) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Web statistics file %s too old - ignoring...",
                     path.c_str());
        return;
    }
    if (st.st_mtime - lastWebStatsMtime < WEB_MIN_GAP) return;
    lastWebStatsMtime = st.st_mtime;

    // Read through a close-on-exec descriptor: another thread may start a
    // child while the file is open.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
    if (!file) return;
    __gnu_cxx::stdio_filebuf<char> buf(file.get(), std::ios::in);
    std::istream in(&buf);
    std::string line;
    if (!std::getline(in, line)) return;
    if (line != "v1") {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%s: unknown/invalid file format", path.c_str());
        return;
    }
    json data = json::array();
    json entry;
    while (std::getline(in, line)) {
        const std::vector<std::string> p = statsPieces(line);
        if (p.size() == 4 && (p[0] == "__SUMMARY__" || p[0] == "default")) continue;
        if (p.size() != 4 || !webEntry(p, entry)) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "%s: invalid format: '%s'", path.c_str(),
                         line.c_str());
            continue;
        }
        data.push_back(std::move(entry));
    }
    sendReport("APACHESTATS", data);
}

}  // namespace Reports
