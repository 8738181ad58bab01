#pragma once

#include "Util/Json.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The host's process table as JSON: one entry per process (threads are not
// listed, kernel threads are), in the order of the /proc directory:
// {"cmd", "pid" (the thread-group id), "cmdline" (one string; a process
// without a command line shows its name in brackets), "virtKb", "resKb",
// "euser", "egroup", "ruser", "rgroup" (an id without a name as its decimal
// number), "utime", "stime" (clock ticks)}.
//
// Command names and lines are made printable as ps makes them: control
// characters and bytes that are not UTF-8 become '?'. A command line is cut
// after its first 4096 bytes, as ps cuts it.
//
// A list ends early once its JSON text would pass maxBytes (a host's or a
// customer's processes must not make an answer of any size): the entries
// before that point are listed and *truncated (when given) is set true;
// otherwise it is set false.
//
// Threads: any; each reading has its own descriptors and buffers and keeps
// nothing. Names are looked up afresh by every reading.
class ProcessList {
public:
    ProcessList() = delete;

    // Bound of one list's JSON text.
    static constexpr size_t MAX_LIST_BYTES = 4 * 1024 * 1024;

    // Every process. When the table cannot be read, "Failed to read /proc
    // dir" is logged (ERR) and the list is empty.
    static json getAll(bool* truncated = nullptr, size_t maxBytes = MAX_LIST_BYTES);
    // The processes whose real user id is uid; the same failure rule.
    static json getByUid(uint32_t uid, bool* truncated = nullptr, size_t maxBytes = MAX_LIST_BYTES);
    // getByUid of the account's uid; throws "user not found" for a name no
    // account has.
    static json getByUser(const std::string& name, bool* truncated = nullptr,
                          size_t maxBytes = MAX_LIST_BYTES);
};
