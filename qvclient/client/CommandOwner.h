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

    // Payloads larger than this are not parsed on the loop thread to find
    // their account: they count as no customer's.
    static constexpr size_t MAX_PARSED = size_t(1) << 20;

    // The account a panel command names ("username", "user", "account" or
    // "login", the first that is a string): its commands share one turn and
    // the owner share of the threads. An account's key-file commands
    // ("QV.ssh.key.*") are one more owner with a single thread, so that they
    // queue behind each other instead of holding threads while they wait
    // for the account's lock. No account (or data that is no JSON object):
    // no owner.
    static JobOwner ofPanelCommand(QvcpRequest& request);
    // The local user of the request's connection.
    static JobOwner ofLocalRequest(const QvcpRequest& request);
};
