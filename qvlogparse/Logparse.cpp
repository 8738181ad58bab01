/*
 * Builds one watcher per source name, keeps their read positions across restarts and formats the
 * statistics text. The constructor reads the status file, settles the key each name is saved
 * under, and only then builds the watchers, since each is handed its saved position at
 * construction. run() starts them and drives the loop; at each timer tick, and once after the
 * loop, tick() gathers the positions into _status and rewrites the status file. A write that fails
 * is logged and changes nothing in memory, so a later tick writes the current state again.
 */
#include "Logparse.h"

#include "AtomicFile.h"
#include "LogWatcherFile.h"
#include "LogWatcherJournald.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

const char statsHeader[] =
    "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
    "<successfull count>\n";
// sizeof counts the terminating NUL, hence the minus one; an edit that changes the header's length
// stops the build.
static_assert(sizeof(statsHeader) - 1 == 115);

// Logs the failed step with the messages of the file kind.
void reportWrite(const AtomicFile& r, const std::string& path, const char* createMsg, const char* saveMsg) {
    const char* reason = strerror(r.error);
    switch (r.result) {
        case AtomicFile::Result::OK:
            break;
        case AtomicFile::Result::CREATE_FAILED:
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, createMsg, path.c_str(), reason);
            break;
        case AtomicFile::Result::WRITE_FAILED:
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, saveMsg, path.c_str(), reason);
            break;
        case AtomicFile::Result::RENAME_FAILED:
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Can't rename %s to %s: %s", r.tempPath.c_str(),
                         path.c_str(), reason);
            break;
    }
}

// The form a name takes as a key of the written status file: JSON text is
// UTF-8, so bytes that are not become replacement characters.
std::string savedForm(const std::string& name) {
    // Writing and parsing back gives exactly the key a restart will read. Different names can meet
    // in one form: "a\xfe" and "a\xff" both become "a" followed by U+FFFD.
    return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

Logparse::Logparse(EventLoop& loop, const LPConfiguration& cfg) : _loop(loop) {
    readStatusFile(cfg.statusFile());
    // All names are gathered before any key is chosen, so that a saved form is also checked
    // against names configured in later blocks.
    std::set<std::string> names;
    for (const auto& block : cfg.logfiles()) names.insert(block.name);
    for (const auto& name : names) addStatusKey(name, names);
    for (const auto& block : cfg.logfiles()) {
        auto it = _watchers.find(block.name);
        // A further block of the same name joins the existing watcher, whose kind the first block
        // decided; its own type is not looked at.
        if (it != _watchers.end()) {
            it->second->addLogfile(block);
        } else if (block.type == LPConfiguration::LogfileType::FILE) {
            _watchers.emplace(block.name, std::make_unique<LogWatcherFile>(
                                              loop, block, getSavedStatus(block.name), cfg.rotationGrace()));
        } else {
            _watchers.emplace(block.name,
                              std::make_unique<LogWatcherJournald>(loop, block, getSavedStatus(block.name)));
        }
    }
    _tickTimer.reset(loop.watchTimer(
        tickInterval, [this](int) { tick(); }, true, true));
    // Stopped until run() starts it, so that no tick saves positions of watchers not yet started.
    _tickTimer->stop();
}

Logparse::~Logparse() {
    // The timer's callback walks _watchers, so it goes first.
    _tickTimer.reset();
    _watchers.clear();
}

void Logparse::run() {
    _tickTimer->start();
    for (auto& [name, watcher] : _watchers) watcher->start();
    while (!_stop) _loop.run();
    // Saves what was read since the last timer tick.
    tick();
}

void Logparse::stop(bool immediate) {
    // Set before the loop is woken, so that run() sees it as soon as the loop returns.
    _stop = true;
    if (immediate)
        _loop.Break();
    else
        _loop.wakeup();
}

void Logparse::tick() {
    // Only the entries of configured names are replaced; those of other names stay as they were
    // read from the file. On a null status the first assignment creates the object.
    for (auto& [name, watcher] : _watchers) {
        watcher->tick();
        auto key = _statusKeys.find(name);
        if (key == _statusKeys.end()) {
            _status.status[name] = watcher->saveStatus();
        } else if (!key->second.empty()) {
            // A name with an empty key is passed over, as saving it would overwrite another
            // source's position.
            _status.status[key->second] = watcher->saveStatus();
        }
    }
    writeStatusFile();
}

json Logparse::getSavedStatus(const std::string& name) const {
    if (!_status.status.is_object()) return nullptr;
    auto key = _statusKeys.find(name);
    if (key != _statusKeys.end() && key->second.empty()) return nullptr;
    auto it = _status.status.find(key == _statusKeys.end() ? name : key->second);
    return it == _status.status.end() ? json(nullptr) : *it;
}

// Valid UTF-8 names get no entry in _statusKeys, so a name missing there is its own key. Of
// "a\xfe" and "a\xff" the first in set order gets the shared form and the second an empty key.
void Logparse::addStatusKey(const std::string& name, const std::set<std::string>& names) {
    std::string key = savedForm(name);
    if (key == name) return;
    std::string shown = StringUtil::hexEscapeNonPrintable(name);
    bool taken = names.count(key) || std::any_of(_statusKeys.begin(), _statusKeys.end(),
                                                 [&](const auto& e) { return e.second == key; });
    if (taken) {
        QV_LOG_NOPOS(
            Log::WARNING, Log::Category::Default,
            "Source name '%s' is not valid UTF-8 and its saved form '%s' is taken: its position is not "
            "saved",
            shown.c_str(), key.c_str());
        key.clear();
    } else {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Source name '%s' is not valid UTF-8: its position is saved as '%s'", shown.c_str(),
                     key.c_str());
    }
    _statusKeys[name] = key;
}

namespace {

void appendCounts(std::string& out, const Logparse::AccountStats& a) {
    // The order is the header's, count before size, not that of the struct's fields.
    for (uint64_t v :
         {a.inboundCount, a.inboundSize, a.outboundCount, a.outboundSize, a.errorCount, a.successCount}) {
        out += ' ';
        out += std::to_string(v);
    }
    out += '\n';
}

}  // namespace

// An account a@b with two inbound mails of 300 bytes together, both successful, gives "a@b 2 300 0
// 0 0 2".
std::string Logparse::formatStatistics(const Statistics& stats) {
    std::string out = statsHeader;
    // Right after the header and a comment to readers of account lines:
    // what the names dropped for room had counted, so no count is lost.
    if (stats.droppedNames) {
        out += "# " + std::to_string(stats.droppedNames) + " names dropped for room, their totals:";
        appendCounts(out, stats.dropped);
    }
    for (const auto& [name, a] : stats.accounts) {
        out += name;
        appendCounts(out, a);
    }
    return out;
}

void Logparse::writeStatsFile(const Statistics& stats) {
    reportWrite(AtomicFile::write(stats.path, formatStatistics(stats)), stats.path,
                "Failed to write statsfile '%s': %s", "Failed to save statsfile '%s': %s");
}

void Logparse::writeStatusFile() {
    // Without the replace handler, dump() would throw on a string that is not UTF-8.
    std::string text = _status.status.dump(-1, ' ', false, json::error_handler_t::replace);
    reportWrite(AtomicFile::write(_status.path, text), _status.path, "Failed to write status file '%s': %s",
                "Failed to save status file '%s': %s");
}

void Logparse::readStatusFile(const std::string& path) {
    _status.path = path;
    _status.status = nullptr;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened or is empty leaves the status null without a warning: every
    // source then starts with no saved position.
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return;
    // With exceptions off, a syntax error yields a discarded value, which is no object either, so
    // the one test below catches both broken text and JSON of another type.
    json parsed = json::parse(text, nullptr, false, false);
    if (!parsed.is_object()) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Ignoring invalid status file '%s'", path.c_str());
        return;
    }
    _status.status = std::move(parsed);
}
