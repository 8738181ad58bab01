#pragma once

#include <sys/types.h>

#include <string>

// Which account names the panel may give for a customer: the name a
// command works as (the file manager, webspace exec, the web terminal under
// "users") or hands to the host's scripts (web, FTP and cron accounts).
//
// A name must be one plain path component and one plain argument: not
// empty, not "." or "..", no leading "-", and only ASCII letters, digits,
// ".", "_", "-", "@" (FTP accounts named like an address) and the bytes of
// non-ASCII characters: nothing a shell, a
// crontab line or a path would read as anything but the name ("$(id)",
// "a;b", "a/b", a blank, a control byte or NUL).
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

    // Why name is no account a customer command may work as, "" when it is
    // a customer: "'<name>' is not a customer account: " and the reason
    // ("not one plain path component", "no such account", "uid 0", "uid N
    // is outside UID_MIN-UID_MAX (A-B)", "account lookup failed: <error>"),
    // the name with its non-printable bytes escaped. An unknown name is
    // refused only with mustExist. A refusal is logged as a WARNING line.
    static std::string refusal(const std::string& name, bool mustExist = true);
    // The reason alone, not logged.
    static std::string reason(const std::string& name, bool mustExist = true);
};
