/*
 * Binds libsystemd's journal functions at run time and uses them to turn a unit's newest journal
 * entries into text lines. Journald::init() fills one process-wide table through which the later
 * journal calls go, so it has to succeed before any query. A query opens its own journal, filters
 * it, steps back from the end and then walks forward, handing each position to formatJournalEntry.
 * Unloading clears the same table, so no journal may still be open at that point.
 */
#include "common/systemd/Journald.h"

#include "Util/Date.h"
#include "Util/DateTimeZone.h"
#include "Util/Log.h"

#include <dlfcn.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// libsystemd's journal functions, process-wide: filled by Journald::init,
// cleared by unloadJournalLibrary, only read in between.
struct JournalTable {
    // Doubles as the "loaded" flag: outside init(), a non-null handle means that every required
    // function below is set.
    void* handle = nullptr;
    // decltype only takes the signature from the header and does not evaluate its operand, so
    // these fields create no link-time need for libsystemd.
    decltype(&sd_journal_open) open = nullptr;
    decltype(&sd_journal_close) close = nullptr;
    decltype(&sd_journal_previous) previous = nullptr;
    decltype(&sd_journal_next) next = nullptr;
    decltype(&sd_journal_previous_skip) previous_skip = nullptr;
    decltype(&sd_journal_next_skip) next_skip = nullptr;
    decltype(&sd_journal_seek_head) seek_head = nullptr;
    decltype(&sd_journal_seek_tail) seek_tail = nullptr;
    decltype(&sd_journal_get_data) get_data = nullptr;
    decltype(&sd_journal_get_realtime_usec) get_realtime_usec = nullptr;
    decltype(&sd_journal_add_match) add_match = nullptr;
    decltype(&sd_journal_add_disjunction) add_disjunction = nullptr;
    decltype(&sd_journal_add_conjunction) add_conjunction = nullptr;
    decltype(&sd_journal_flush_matches) flush_matches = nullptr;
    // Optional: reading the journal files of one directory.
    decltype(&sd_journal_open_directory) open_directory = nullptr;
};

JournalTable journalTable;

std::string loaderError() {
    const char* text = dlerror();
    return text ? text : "(?)";
}

template <class F>
void resolve(F& slot, const char* name) {
    // Clears an older loader error, so that the text read after a failed dlsym belongs to this
    // symbol.
    dlerror();
    void* address = dlsym(journalTable.handle, name);
    if (address == nullptr) {
        std::string error = "Failed to load symbol " + std::string(name) + ": " + loaderError();
        // A half-filled table would pass the "loaded" check: drop it all.
        unloadJournalLibrary();
        throw std::runtime_error(error);
    }
    slot = reinterpret_cast<F>(address);
}

// Takes the negative errno that sd-journal functions return; `what` must bring its own trailing ":
// ".
[[noreturn]] void journalError(const char* what, int r) {
    throw std::runtime_error(std::string(what) + strerror(-r));
}

struct JournalCloser {
    void operator()(sd_journal* journal) const { journalTable.close(journal); }
};

}  // namespace

void Journald::init(const char* library, const char* fallback) {
    // Makes a repeated init() start from an empty table and release the handle it already held.
    unloadJournalLibrary();
    void* handle = dlopen(library, RTLD_NOW);
    if (handle == nullptr) {
        // Read before the second dlopen, because dlerror() hands out an error once and the next
        // loader call may replace it.
        std::string first = loaderError();
        handle = dlopen(fallback, RTLD_NOW);
        if (handle == nullptr) {
            throw std::runtime_error("Failed to load " + std::string(library) + " (" + first + ") and " +
                                     std::string(fallback) + " (" + loaderError() + ")");
        }
    }
    // Must be set before the first resolve(), which looks symbols up through the table and closes
    // this handle on failure.
    journalTable.handle = handle;
    resolve(journalTable.open, "sd_journal_open");
    resolve(journalTable.close, "sd_journal_close");
    resolve(journalTable.next, "sd_journal_next");
    resolve(journalTable.next_skip, "sd_journal_next_skip");
    resolve(journalTable.previous, "sd_journal_previous");
    resolve(journalTable.previous_skip, "sd_journal_previous_skip");
    resolve(journalTable.seek_head, "sd_journal_seek_head");
    resolve(journalTable.seek_tail, "sd_journal_seek_tail");
    resolve(journalTable.get_data, "sd_journal_get_data");
    resolve(journalTable.get_realtime_usec, "sd_journal_get_realtime_usec");
    resolve(journalTable.add_match, "sd_journal_add_match");
    resolve(journalTable.add_disjunction, "sd_journal_add_disjunction");
    resolve(journalTable.add_conjunction, "sd_journal_add_conjunction");
    resolve(journalTable.flush_matches, "sd_journal_flush_matches");
    // Goes around resolve() because a missing symbol is no failure here: the pointer stays null
    // and readUnitJournal tests it.
    journalTable.open_directory =
        reinterpret_cast<decltype(journalTable.open_directory)>(dlsym(handle, "sd_journal_open_directory"));
}

bool Journald::loaded() {
    return journalTable.handle != nullptr;
}

bool loadJournalLibrary(const char* library, const char* fallback) {
    try {
        Journald::init(library, fallback);
        return true;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Running without systemd journals: %s", e.what());
        return false;
    }
}

void unloadJournalLibrary() {
    if (journalTable.handle != nullptr) dlclose(journalTable.handle);
    // Also resets the handle, so a second unload does not close the library twice.
    journalTable = JournalTable();
}

std::list<std::string> readUnitJournal(const std::string& unit, uint64_t count, const DateTimeZone& tz,
                                       const std::string& directory) {
    if (journalTable.handle == nullptr)
        throw std::runtime_error("Journald lib not initialized -> call Journald::init() first");
    // Moving back over no entries would still settle on one.
    if (count == 0) return {};

    sd_journal* raw = nullptr;
    int r;
    // A library without sd_journal_open_directory yields -ENOSYS, so the missing function is
    // reported like any failed open instead of being called through null.
    if (directory.empty())
        r = journalTable.open(&raw, 0);
    else
        r = journalTable.open_directory ? journalTable.open_directory(&raw, directory.c_str(), 0) : -ENOSYS;
    if (r < 0) journalError("Failed to open journal: ", r);
    std::unique_ptr<sd_journal, JournalCloser> journal(raw);

    std::string byProcess = "_SYSTEMD_UNIT=" + unit;
    std::string bySystemd = "UNIT=" + unit;
    // Builds the filter _SYSTEMD_UNIT=unit OR (UNIT=unit AND _PID=1), where the disjunction
    // separates the two sides. Size 0 makes libsystemd measure the text itself.
    r = journalTable.add_match(raw, byProcess.c_str(), 0);
    if (r < 0) journalError("Failed to apply journal filter (_SYSTEMD_UNIT): ", r);
    r = journalTable.add_disjunction(raw);
    if (r < 0) journalError("Failed to apply journal filter (OR): ", r);
    // Any local user may write a UNIT= field; only systemd's own (pid 1)
    // speaks about a unit. Matches of different fields must all hold.
    r = journalTable.add_match(raw, bySystemd.c_str(), 0);
    if (r >= 0) r = journalTable.add_match(raw, "_PID=1", 0);
    if (r < 0) journalError("Failed to apply journal filter (UNIT): ", r);

    r = journalTable.seek_tail(raw);
    if (r < 0) journalError("Failed to seek journal end: ", r);
    // Returns how many entries it really moved. With 5 matches and count 2 it lands on the 4th,
    // and the loop below yields the 4th and 5th; with 3 matches and count 10 it moves 3 and lands
    // on the oldest.
    r = journalTable.previous_skip(raw, count);
    if (r < 0) journalError("Failed to seek last n'th message: ", r);

    std::list<std::string> lines;
    // Nothing matched, so there is no current entry for the loop to format.
    if (r == 0) return lines;
    do {
        lines.push_back(formatJournalEntry(raw, tz));
    } while (journalTable.next(raw) > 0);
    return lines;
}

// Uses the table without checking that it is loaded, so the journal passed in must come from the
// loaded library.
std::string formatJournalEntry(sd_journal* journal, const DateTimeZone& tz) {
    uint64_t usec = 0;
    int r = journalTable.get_realtime_usec(journal, &usec);
    if (r < 0) journalError("Failed to load timestamp for entry: ", r);
    const void* data = nullptr;
    size_t length = 0;
    // The data belongs to the journal and is not NUL-terminated; it is copied into the line by
    // length before the journal moves on.
    r = journalTable.get_data(journal, "MESSAGE", &data, &length);
    if (r < 0) journalError("Failed to load message for entry: ", r);

    static const size_t kFieldPrefix = strlen("MESSAGE=");
    std::string line = Date(static_cast<long>(usec / 1000000)).format("%Y-%m-%d %H:%M:%S ", tz);
    // The field comes with its name: "MESSAGE=hello" is 13 bytes, the prefix 8, so 5 are appended.
    // An empty message leaves only the time stamp and its trailing space.
    if (length > kFieldPrefix)
        line.append(static_cast<const char*>(data) + kFieldPrefix, length - kFieldPrefix);
    return line;
}
