#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

// Mail submitted on this host: which login names are the host's own
// accounts, and the table that lets postfix take local mail without asking
// the lookup socket for every login that has no limit of its own.
//
// postfix's authorized_submit_users fails a submission (sendmail exits 75,
// nothing queued) whenever a table in it does not answer. The table written
// here is a file: it answers while the daemon is stopped, failed, without
// its database or starting, so root, the system's accounts and every login
// without limits submit as ever, and only the logins with limits of their
// own ask the socket.
namespace LocalSubmit {

// The uids of ordinary accounts: UID_MIN to UID_MAX of /etc/login.defs
// (else 1000 to 60000); read once.
std::pair<uid_t, uid_t> ordinaryUids();
// Root and the system's own accounts: every uid outside that range
// (nobody, 65534, too).
inline bool systemUid(uid_t uid, std::pair<uid_t, uid_t> ordinary) {
    return uid < ordinary.first || uid > ordinary.second;
}
// Whether name is the login of such an account: it is held only by a row
// of its own, never by the "*" row that stands for the customers.
bool systemAccount(const std::string& name);

// The regexp table (postfix's regexp: type) for the stored keys and the
// host's accounts (name, uid): with a "*" row only root's and the system
// accounts' logins without rows of their own match; else every login but
// those with rows. Logins that cannot be written as plain text in a pattern
// are left out, so they ask the socket. Names match whatever their case, as
// postfix asks by the folded login, a few to a pattern.
std::string mapText(const std::vector<std::string>& keys,
                    const std::vector<std::pair<std::string, uid_t>>& accounts,
                    std::pair<uid_t, uid_t> ordinary);

// Rewrites the file that local_submit_map names (nothing when it is empty)
// from the database, replacing it whole (a reader sees the old table or the
// new one). Failures are logged at WARNING; never throws.
void writeMap(DB::Connection& conn);

}  // namespace LocalSubmit
