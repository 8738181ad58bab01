#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

// Mail submitted on this host: which login names are the host's own
// accounts, and the file of logins at their limit that postfix's
// authorized_submit_users reads ("!texthash:<file>, static:anyone").
//
// postfix fails a submission (sendmail exits 75, nothing queued) whenever a
// table in that list does not answer. A file always answers: while the
// daemon is without its database or starting, every login the file does
// not name submits as ever, and only a login at her limit is refused
// before anything is queued; once it has ended the file names nobody.
// Counting happens later, in the daemon's milter, which sees the
// recipients and the submitter's uid.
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

// What the daemon knows of the local logins' rows. Owned by the worker's
// loop thread (the supervisor's before the fork).
struct State {
    // Keys without an at sign: local logins with rows of their own.
    std::set<std::string> logins;
    bool wildcard = false;
    // Keys at their limit now ("*" for the customers' shared row).
    std::set<std::string> atLimit;
    bool read = false;
    bool warned = false;
};

// Whether a login's mail is under limits: a row of her own, or the "*" row
// for an account that is not root's or a system account's.
bool limited(const State& state, const std::string& login, bool systemSubmitter);
// The row that holds login: her own key, else "*"; empty when none does.
std::string keyOf(const State& state, const std::string& login, bool systemSubmitter);

// The texthash table for the keys at their limit, one folded login a line
// (postfix asks by the login folded to lower case). "*" names every
// ordinary account without a row of its own. A name is left out when
// another account folds the same way (root beside a customer "Root"): she
// is then not refused by sendmail, her mail is held by the milter instead.
// Names that cannot be written as a key (blanks, control bytes, '#', bytes
// outside ASCII, which postfix folds by Unicode's rules) are
// left out the same way.
std::string atLimitText(const std::set<std::string>& atLimit, const std::set<std::string>& logins,
                        const std::vector<std::pair<std::string, uid_t>>& accounts,
                        std::pair<uid_t, uid_t> ordinary);

// Asks whether a key is at its limit now: QVPolicyD::Result of a check
// that counts nothing.
typedef std::function<int(const std::string& key)> Check;

// Reads the local logins' keys, asks check for each (a key whose check
// fails keeps what it had), and rewrites the file local_submit_map names
// (nothing when it is empty) when it changed, whole (a reader sees the old
// table or the new one). Failures are logged at WARNING; never throws.
void refresh(DB::Connection& conn, State& state, const Check& check);
// The clean-up's pass: asks check again for the keys at their limit only
// and takes off those with room again (or without a row any more), then
// writes the file (accounts come and go). Never throws.
void expire(State& state, const Check& check);
// A key found at its limit (by the milter): the file names it before the
// milter answers, so her next sendmail is refused.
void markAtLimit(State& state, const std::string& key);
// Writes the file for state.atLimit; false (logged) when it failed.
bool writeFile(State& state);
// Writes the file without a login, for the time the daemon is away: her
// window may pass meanwhile, and a stale line would refuse her until it
// is back. false (logged) when it failed.
bool clearFile();

}  // namespace LocalSubmit
