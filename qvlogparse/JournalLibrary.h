#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct sd_journal;

// libsystemd's journal functions, loaded at run time so that the program
// runs on hosts without libsystemd as long as no journal source is
// configured. One instance per process, shared by every journal watcher and
// closed when the last of them lets go.
//
// Threads: acquire() and the release of the last reference happen on the
// loop thread while watchers are built or destroyed; the functions
// themselves are called on that thread only.
class JournalLibrary {
public:
    // The loaded library; throws std::runtime_error when neither
    // "libsystemd.so.0" nor "libsystemd.so" loads or a function is missing.
    static std::shared_ptr<const JournalLibrary> acquire();
    ~JournalLibrary();
    JournalLibrary(const JournalLibrary&) = delete;
    JournalLibrary& operator=(const JournalLibrary&) = delete;

    int (*open)(sd_journal**, int) = nullptr;
    void (*close)(sd_journal*) = nullptr;
    int (*next)(sd_journal*) = nullptr;
    int (*next_skip)(sd_journal*, uint64_t) = nullptr;
    int (*previous)(sd_journal*) = nullptr;
    int (*previous_skip)(sd_journal*, uint64_t) = nullptr;
    int (*seek_head)(sd_journal*) = nullptr;
    int (*seek_tail)(sd_journal*) = nullptr;
    int (*get_cursor)(sd_journal*, char**) = nullptr;
    int (*test_cursor)(sd_journal*, const char*) = nullptr;
    int (*seek_realtime_usec)(sd_journal*, uint64_t) = nullptr;
    int (*seek_cursor)(sd_journal*, const char*) = nullptr;
    int (*get_data)(sd_journal*, const char*, const void**, size_t*) = nullptr;
    int (*get_realtime_usec)(sd_journal*, uint64_t*) = nullptr;
    int (*add_match)(sd_journal*, const void*, size_t) = nullptr;
    int (*add_disjunction)(sd_journal*) = nullptr;
    int (*add_conjunction)(sd_journal*) = nullptr;
    void (*flush_matches)(sd_journal*) = nullptr;
    int (*get_fd)(sd_journal*) = nullptr;
    int (*get_events)(sd_journal*) = nullptr;
    int (*get_timeout)(sd_journal*, uint64_t*) = nullptr;
    int (*process)(sd_journal*) = nullptr;
    int (*reliable_fd)(sd_journal*) = nullptr;

private:
    JournalLibrary() = default;
    void* _handle = nullptr;
};
