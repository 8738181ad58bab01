#include "LogWatcherJournald.h"

#include "JournalLibrary.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char* errText(int r) {
    return strerror(r < 0 ? -r : r);
}

// A syslog tag or pid longer than this is not postfix's; it is cut so that
// an entry costs what its message costs.
constexpr size_t maxTagField = 256;

uint64_t realtimeUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

uint64_t monotonicUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

}  // namespace

LogWatcherJournald::LogWatcherJournald(EventLoop& loop, const LPConfiguration::Logfile& block,
                                       const json& savedStatus)
    : LogWatcher(block), _unit(block.name), _loop(loop), _lib(JournalLibrary::acquire()) {
    int r = _lib->open(&_journal, 0);
    if (r < 0) {
        _journal = nullptr;
        throw std::runtime_error("Failed to open journald connection" + _unit + ": " + errText(r));
    }
    try {
        _postfixUid = Util::getpwnam(postfixAccount).first;
    } catch (const std::exception&) {
        // No postfix here: root's entries alone count.
    }
    try {
        addMatches();
        seekToStatus(savedStatus);
        _fd = _lib->get_fd(_journal);
        if (_fd < 0) throw std::runtime_error(std::string("Failed to get jounald fd: ") + errText(_fd));
        _io.reset(_loop.watchIO(_fd, 0, [this](int) { processEvents(); }));
    } catch (...) {
        _lib->close(_journal);
        _journal = nullptr;
        throw;
    }
}

LogWatcherJournald::~LogWatcherJournald() {
    _continue.reset();
    _timer.reset();
    _io.reset();
    if (_journal) _lib->close(_journal);
}

void LogWatcherJournald::addMatches() {
    addMatch("_SYSTEMD_UNIT=" + _unit);
    int r = _lib->add_disjunction(_journal);
    if (r < 0) throw std::runtime_error(std::string("failed to add OR filter to journald: ") + errText(r));
    // Different fields in one group must all match.
    addMatch("UNIT=" + _unit);
    addMatch("_PID=1");
}

void LogWatcherJournald::addMatch(const std::string& match) {
    int r = _lib->add_match(_journal, match.data(), match.size());
    if (r < 0) throw std::runtime_error("failed to add " + match + " filter to journald: " + errText(r));
}

void LogWatcherJournald::seekToStatus(const json& saved) {
    if (saved.is_object() && saved.contains("cursor") && saved["cursor"].is_string()) {
        _cursor = saved["cursor"].get<std::string>();
        int r = _lib->seek_cursor(_journal, _cursor.c_str());
        if (r >= 0) {
            // The saved entry may be gone; then the next later one is due.
            // Stepping back with previous() cannot reach it when no older
            // entry is left, so seek to that entry's own cursor instead.
            if (_lib->next(_journal) > 0 && _lib->test_cursor(_journal, _cursor.c_str()) <= 0) {
                char* later = nullptr;
                if (_lib->get_cursor(_journal, &later) >= 0 && later)
                    _lib->seek_cursor(_journal, later);
                else
                    _lib->previous(_journal);
                free(later);
            }
            return;
        }
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "failed to seek to cursor position in journal -> seeking to end of journal: %s",
                     errText(r));
    } else if (saved.is_object() && saved.contains("timestamp") && saved["timestamp"].is_number_unsigned() &&
               saved["timestamp"].get<uint64_t>() != 0) {
        int r = _lib->seek_realtime_usec(_journal, saved["timestamp"].get<uint64_t>());
        if (r >= 0) return;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "failed to seek to timestamp in journal -> seeking to end of journal: %s", errText(r));
    }
    int r = _lib->seek_tail(_journal);
    if (r < 0)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "failed to seek end of journal: %s", errText(r));
    if (_lib->previous(_journal) > 0) {
        char* cursor = nullptr;
        if (_lib->get_cursor(_journal, &cursor) >= 0 && cursor) _cursor = cursor;
        free(cursor);
        return;
    }
    // No entry of the unit yet (a volatile journal after boot, a vacuum): the
    // tail of the filtered journal is no position, and reading from it never
    // sees what comes later. Start after the newest entry of any unit, or
    // with an empty journal at this moment.
    _startUsec = realtimeUsec();
    std::string last;
    _lib->flush_matches(_journal);
    if (_lib->seek_tail(_journal) >= 0 && _lib->previous(_journal) > 0) {
        char* cursor = nullptr;
        if (_lib->get_cursor(_journal, &cursor) >= 0 && cursor) last = cursor;
        free(cursor);
    }
    addMatches();
    r = last.empty() ? -1 : _lib->seek_cursor(_journal, last.c_str());
    if (r < 0) r = _lib->seek_realtime_usec(_journal, _startUsec);
    if (r < 0)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "failed to seek the journal's position at start: %s",
                     errText(r));
}

bool LogWatcherJournald::trustedWriter() {
    // _UID is journald's own field: what a process logs cannot forge it.
    const std::string uid = field("_UID");
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(uid);
    return value == 0 || (_postfixUid && value == *_postfixUid);
}

void LogWatcherJournald::start() {
    updateJournalWatcherEvts();
    _io->set(_events);
    readEntries();
}

void LogWatcherJournald::readEntries() {
    _backlog = false;
    int r = 0;
    // Each entry counts with a share for its cursor and fields.
    size_t budget = 0;
    while (budget < readBudget && (r = _lib->next(_journal)) > 0) {
        budget += entryCost;
        char* cursor = nullptr;
        int c = _lib->get_cursor(_journal, &cursor);
        if (c >= 0 && cursor)
            _cursor = cursor;
        else
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to get journal cursor for seek status: %s",
                         errText(c));
        free(cursor);
        // A command postfix runs for a user (a .forward pipe) logs inside
        // its unit under any tag: only root and postfix's account count.
        if (!trustedWriter()) continue;

        const void* data = nullptr;
        size_t length = 0;
        int d = _lib->get_data(_journal, "MESSAGE", &data, &length);
        if (d < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Failed to get message of journal entry -> skipping: %s", errText(d));
            continue;
        }
        if (length < 8) continue;
        // The next field read may move the journal's mapping: keep the text.
        std::string line = syslogTag();
        line.append(static_cast<const char*>(data) + 8, length - 8);
        processLine(line.data(), line.size());
        budget += line.size();
    }
    if (r < 0)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to read journal entry -> trying again next time: %s", errText(r));
    if (budget >= readBudget) {
        _backlog = true;
        if (_continue)
            _continue->set(0);
        else
            _continue.reset(_loop.watchTimer(
                0, [this](int) { readEntries(); }, false, true));
    }
    updateJournalWatcherEvts();
    _io->set(_events);
}

std::string LogWatcherJournald::field(const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    const size_t prefix = strlen(name) + 1;
    if (_lib->get_data(_journal, name, &data, &length) < 0 || length <= prefix) return {};
    return std::string(static_cast<const char*>(data) + prefix, std::min(length - prefix, maxTagField));
}

// journald keeps the syslog tag apart from MESSAGE; put it back in front as
// a syslog daemon writes it ("postfix/qmgr[123]: "), so one set of rules,
// anchored at postfix's own tag, serves a log file and the journal alike.
std::string LogWatcherJournald::syslogTag() {
    std::string tag = field("SYSLOG_IDENTIFIER");
    if (tag.empty()) tag = field("_COMM");
    if (tag.empty()) return tag;
    std::string pid = field("SYSLOG_PID");
    if (pid.empty()) pid = field("_PID");
    if (!pid.empty()) tag += "[" + pid + "]";
    return tag + ": ";
}

void LogWatcherJournald::processEvents() {
    int r = _lib->process(_journal);
    if (r < 0)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to process journald event -> trying again next time: %s", errText(r));
    else if (r > 0)
        readEntries();
}

void LogWatcherJournald::updateJournalWatcherEvts() {
    int ev = _lib->get_events(_journal);
    if (ev < 0) {
        _events = 1;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to get journald event flags (defaulting to EV_READ): %s", errText(ev));
        return;
    }
    _events = ((ev & POLLIN) ? 1 : 0) | ((ev & POLLOUT) ? 2 : 0);

    uint64_t timeout = 0;
    int r = _lib->get_timeout(_journal, &timeout);
    if (r < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to get timeout value for journald timer: %s",
                     errText(r));
        return;
    }
    uint64_t now = monotonicUsec();
    if (timeout == UINT64_MAX || timeout <= now) {
        if (_timer) _timer->stop();
        return;
    }
    double delay = double((timeout - now + 999) / 1000) / 1000.0;
    if (_timer)
        _timer->set(delay);
    else
        _timer.reset(_loop.watchTimer(
            delay, [this](int) { processEvents(); }, false, true));
}

json LogWatcherJournald::saveStatus() {
    // Before the unit's first entry a restart goes on from this start.
    if (_cursor.empty()) return _startUsec ? json{{"timestamp", _startUsec}} : json(nullptr);
    return json{{"cursor", _cursor}};
}
