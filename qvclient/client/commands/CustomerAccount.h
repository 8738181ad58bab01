#pragma once

#include <sys/types.h>

#include <string>

// Which account names the panel may give for a customer: the name a
// command works as (the file manager, webspace exec, the web terminal under
// "users") or hands to the host's scripts (web, FTP and cron accounts).
//
// A name must be usable as one path component and one argument: not empty,
// not "." or "..", no "/", no leading "-", no blank, control byte or NUL.
// An account that exists must lie in the host's range of ordinary accounts
// (UID_MIN to UID_MAX of login.defs, as useradd hands them out), never uid 0
// under whatever name: system accounts such as a database server's own, or
// a second name of root, are no customers.
//
// Stateless; any thread may call. login.defs is read at every check, so a
// changed range holds from the next command on.
class CustomerAccount {
public:
    struct Range {
        uid_t min = 1000;
        uid_t max = 60000;
    };
    // UID_MIN and UID_MAX of the file (decimal, octal or hex as login.defs
    // takes them); a value the file does not set or cannot be read keeps
    // its default above.
    static Range hostRange(const std::string& loginDefs = "/etc/login.defs");

    static bool validName(const std::string& name);
    // uid inside range, and not 0.
    static bool inRange(uid_t uid, const Range& range);
    static bool inRange(uid_t uid) { return inRange(uid, hostRange()); }

    enum class Kind {
        Customer,  // exists, in the range
        Unknown,   // a valid name no account has (yet)
        Refused,   // invalid, outside the range, or not to be looked up
    };
    static Kind judge(const std::string& name);
};
