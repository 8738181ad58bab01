#pragma once

#include <cstdint>
#include <list>
#include <string>

class DateTimeZone;
struct sd_journal;

// The journal reader: libsystemd's journal functions, loaded at run time, and
// the newest entries of one unit as text lines.
//
// The process-wide function table is filled once while the worker starts
// (before it serves commands) and cleared at shutdown; in between it is only
// read. Load and unload from one thread while no query runs; queries may run
// on any thread, each with a journal of its own.
class Journald {
public:
    // Loads "libsystemd.so.0", else "libsystemd.so", and resolves the journal
    // functions. Raises std::runtime_error "Failed to load libsystemd.so.0
    // (...) and libsystemd.so (...)" or "Failed to load symbol NAME: ...";
    // after a failure nothing stays loaded. The two names can be replaced
    // (tests).
    static void init(const char* library = "libsystemd.so.0", const char* fallback = "libsystemd.so");
    // True between a successful init() and unloadJournalLibrary().
    static bool loaded();
};

// The worker's start-up form of Journald::init: a host without libsystemd
// runs without journals, so a failure is logged once (ERR) and reported as
// false instead of raised; journal queries then fail with "Journald lib not
// initialized -> call Journald::init() first".
bool loadJournalLibrary(const char* library = "libsystemd.so.0", const char* fallback = "libsystemd.so");
// Closes the library and clears the table; harmless when nothing is loaded.
void unloadJournalLibrary();

// The newest `count` entries of the unit (written by its processes, field
// _SYSTEMD_UNIT, or by systemd about it: field UNIT from pid 1), oldest first, each as
// "YYYY-MM-DD HH:MM:SS " in the zone followed by the MESSAGE as stored.
// Reads the host's journals, or with a directory the journal files in it.
// Raises std::runtime_error on any failure (see the texts in Journald.cpp).
std::list<std::string> readUnitJournal(const std::string& unit, uint64_t count, const DateTimeZone& tz,
                                       const std::string& directory = "");
// The line of the entry the journal is positioned on. Raises
// std::runtime_error when its time stamp or message cannot be read.
std::string formatJournalEntry(sd_journal* journal, const DateTimeZone& tz);
