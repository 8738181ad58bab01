#pragma once

#include "Util/Json.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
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
// A list's JSON text stays within maxBytes (a host's or a customer's
// processes must not make an answer of any size), and no account's
// processes push another's out of it: once the whole list would pass the
// bound, the longest command lines are shortened, all to the same length,
// until it fits, and each shortened entry carries "cmdlineCut": true. Only
// when even empty command lines would not fit are entries left out, the
// accounts with the most processes losing theirs first. *truncated (when
// given) is set true when anything was shortened or left out, else false.
//
// Threads: any; each reading has its own descriptors and buffers and keeps
// nothing. Names are looked up afresh by every reading.
class ProcessList {
public:
    ProcessList() = delete;

    // Bound of one list's JSON text.
    static constexpr size_t MAX_LIST_BYTES = 4 * 1024 * 1024;

    struct Listing {
        json list = json::array();
        bool truncated = false;
    };

    // Every process. When the table cannot be read, "Failed to read /proc
    // dir" is logged (ERR) and the list is empty.
    static json getAll(bool* truncated = nullptr, size_t maxBytes = MAX_LIST_BYTES);
    // The processes whose real user id is uid; the same failure rule.
    static json getByUid(uint32_t uid, bool* truncated = nullptr, size_t maxBytes = MAX_LIST_BYTES);
    // getByUid of the account's uid; throws "user not found" for a name no
    // account has.
    static json getByUser(const std::string& name, bool* truncated = nullptr,
                          size_t maxBytes = MAX_LIST_BYTES);
    // The lists of several users from one walk of the process table, each
    // bounded on its own; every uid asked for has its listing.
    static std::map<uint32_t, Listing> getByUids(const std::set<uint32_t>& uids,
                                                 size_t maxBytes = MAX_LIST_BYTES);

    // Brings list (entries as above) within maxBytes as described above;
    // true when anything was shortened or left out.
    static bool fit(json& list, size_t maxBytes);
};
