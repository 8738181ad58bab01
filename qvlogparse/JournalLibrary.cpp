/*
 * Loads libsystemd at run time and fills a table of its sd_journal functions, so the program can
 * start without the library. Callers share one table through acquire(), and the library is closed
 * when the last of them lets go.
 */
#include "JournalLibrary.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace {

std::string loaderError() {
    const char* e = dlerror();
    return e ? e : "?";
}

template <class F>
void load(void* handle, F& fn, const char* shortName) {
    // Clears an older error, so that the text read below belongs to this lookup.
    dlerror();
    void* sym = dlsym(handle, (std::string("sd_journal_") + shortName).c_str());
    if (!sym) {
        const char* e = dlerror();
        throw std::runtime_error(std::string("Failed to load symbol ") + shortName + ": " + (e ? e : ""));
    }
    fn = reinterpret_cast<F>(sym);
}

}  // namespace

std::shared_ptr<const JournalLibrary> JournalLibrary::acquire() {
    // A weak pointer does not keep the library loaded; after the last owner is gone, the next call
    // loads it anew.
    static std::weak_ptr<const JournalLibrary> current;
    if (auto lib = current.lock()) return lib;

    // Owned from the start, so if a symbol is missing the exception runs the destructor, which
    // closes the handle.
    std::shared_ptr<JournalLibrary> lib(new JournalLibrary);
    lib->_handle = dlopen("libsystemd.so.0", RTLD_NOW);
    if (!lib->_handle) {
        // Taken before the second attempt, which would replace the loader's message.
        std::string first = loaderError();
        lib->_handle = dlopen("libsystemd.so", RTLD_NOW);
        if (!lib->_handle)
            throw std::runtime_error("Failed to load libsystemd.so.0 (" + first + ") and libsystemd.so (" +
                                     loaderError() + ")");
    }
    void* h = lib->_handle;
    load(h, lib->open, "open");
    load(h, lib->close, "close");
    load(h, lib->next, "next");
    load(h, lib->next_skip, "next_skip");
    load(h, lib->previous, "previous");
    load(h, lib->previous_skip, "previous_skip");
    load(h, lib->seek_head, "seek_head");
    load(h, lib->seek_tail, "seek_tail");
    load(h, lib->get_cursor, "get_cursor");
    load(h, lib->test_cursor, "test_cursor");
    load(h, lib->seek_realtime_usec, "seek_realtime_usec");
    load(h, lib->seek_cursor, "seek_cursor");
    load(h, lib->get_data, "get_data");
    load(h, lib->get_realtime_usec, "get_realtime_usec");
    load(h, lib->add_match, "add_match");
    load(h, lib->add_disjunction, "add_disjunction");
    load(h, lib->add_conjunction, "add_conjunction");
    load(h, lib->flush_matches, "flush_matches");
    load(h, lib->get_fd, "get_fd");
    load(h, lib->get_events, "get_events");
    load(h, lib->get_timeout, "get_timeout");
    load(h, lib->process, "process");
    load(h, lib->reliable_fd, "reliable_fd");
    // Set only once every symbol is found, so a half-filled table is never shared.
    current = lib;
    return lib;
}

JournalLibrary::~JournalLibrary() {
    if (_handle) dlclose(_handle);
}
