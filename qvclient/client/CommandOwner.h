#pragma once

#include "Util/JobQueue.h"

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

    // The account a panel command names ("username", "user", "account" or
    // "login", the first that is a string; a member given twice by its last
    // value): its commands share one turn and the owner share of the
    // threads. An account's key-file commands ("QV.ssh.key.*") run one at a
    // time within the account's share, so that they queue behind each
    // other instead of holding threads while they wait for the account's
    // lock. A database command ("QV.db.*") counts for its "server" (a dump
    // for its "host"), one at a time, whatever login it names: logins are
    // names the panel makes for her, and a server runs its commands one
    // after another anyway. No account (or data that is no JSON object): no
    // owner.
    static JobOwner ofPanelCommand(QvcpRequest& request);
    // The local user of the request's connection.
    static JobOwner ofLocalRequest(const QvcpRequest& request);
};
