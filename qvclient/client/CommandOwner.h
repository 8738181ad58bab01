#pragma once

#include "Util/JobQueue.h"

#include <string>

class QvcpRequest;

// Whose turn a queued command takes on the job threads: the customer a panel
// command is for, or the local user who sent a packet on a local socket.
//
// Threads: the loop thread, while the request is being routed (the parsed
// data it leaves in the request is the handler's later).
class CommandOwner {
public:
    CommandOwner() = delete;

    // Payloads up to this size are parsed on the loop thread and kept for
    // the handler; larger ones are only read for the members below (no
    // document is built), so that no size makes a command no one's.
    static constexpr size_t MAX_PARSED = size_t(1) << 20;

    // Whose turn a panel command takes: the account it names ("username",
    // "user", "account" or "login", the first that is a string; a member
    // given twice by its last value; for web account commands, whose
    // account is the customer's own, their "name"): its commands share one
    // turn and the owner share of the threads. An account's key-file commands ("QV.ssh.key.*") run one at a
    // time within the account's share, so that they queue behind each
    // other instead of holding threads while they wait for the account's
    // lock. A database command ("QV.db.*") counts for its database (the
    // "name" on its "server", letter case folded), one at a time, whatever
    // login it names: logins are names the panel makes for her; a connect
    // counts for its server and a dump for its "database" on its "host".
    // A host command that
    // names no account counts for the domain or zone it serves ("zone",
    // "domain", a virtual host's "name"; see domainKey).
    //
    // The agent keeps no record of whose a database, a domain or an FTP
    // login is, and a customer may have as many as she likes. Where the
    // command names the account it is for ("account", the member the panel
    // names a command's account with; never a database login or user, which
    // are names the panel picks), such a name (keys "db...:", "domain:",
    // "login:") keeps its own turn but counts for that account, within her
    // share. Otherwise each takes turns as a customer of its own, and all of
    // them together are of the group UNKNOWN, held to the lane's group
    // share: however many names one customer uses, they take no more than
    // that part of the threads.
    // Such an account, a web account command's own, and the "account" of a
    // host command that only names it (the others work as their account and
    // refuse one that is no customer's at once) count only when
    // it is a customer's account (isCustomer): a name of no account, or of
    // root or a system account, would be a customer of its own outside the
    // group, one per name. A web account not made yet is of the group until
    // it is. A name not judged yet is of the group too, until its lookup
    // (on a thread of its own: the loop thread never waits for the account
    // database) has answered; its later commands then count for her. A
    // customer's name known before the account files changed stays hers
    // while it is asked again.
    // Nothing to read (or data that is no JSON object): no owner.
    static JobOwner ofPanelCommand(QvcpRequest& request);
    // Whether name is a customer's account (by default CustomerAccount::
    // judge's answer as far as known, CustomerNames). Replaceable, for tests
    // without such accounts; returns the check it replaces. Set it before
    // commands are routed.
    using CustomerCheck = bool (*)(const std::string& name);
    static CustomerCheck setCustomerCheck(CustomerCheck check);
    // The group of the commands that name no account.
    static constexpr const char* UNKNOWN = "by-name";
    // A domain's turn: the name in lower case, without a final dot or a
    // leading "www.". Empty for an empty name.
    static std::string domainKey(const std::string& name);
    // The local user of the request's connection.
    static JobOwner ofLocalRequest(const QvcpRequest& request);
};
