#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// What open uploads hold ahead of their data. Each upload keeps a window of
// space reserved (FileTransferClient::RESERVE_WINDOW) from before its first
// byte until it ends: without a bound, uploads that send nothing fill a
// disk others share. An account gets at most a number of open uploads and
// of bytes reserved ahead by them together; the agent as a whole a larger
// number of each, so that the account's share is never all there is, and
// of which the last quarter is kept for accounts with no upload open.
//
// Threads: any thread. A Ticket may be dropped on any thread (the file
// thread that lets an upload's file go). The lock guards counters only:
// nothing under it looks at a file.
class UploadBudget {
public:
    // One upload's place in the budget, given back when it is destroyed.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class UploadBudget;
        Ticket(uid_t uid, uint64_t bytes) : _uid(uid), _bytes(bytes) {}
        const uid_t _uid;
        const uint64_t _bytes;
    };

    // A place for an upload of uid reserving bytes ahead. Throws
    // TransferClient::TooMany with the reason past a bound: "Too many
    // uploads open for this account", "Too much space reserved by this
    // account's open uploads", "Too many uploads open" (the agent's).
    static std::unique_ptr<Ticket> take(uid_t uid, uint64_t bytes);

    // The bounds: an account's open uploads (8) and bytes reserved by them
    // (32 MiB), and the agent's (64, 256 MiB). 0 restores a default.
    static void setBounds(size_t perAccount, uint64_t bytesPerAccount, size_t total, uint64_t bytesTotal);

    // Open uploads and bytes they reserve: of uid, and in all.
    static size_t open(uid_t uid);
    static uint64_t reserved(uid_t uid);
    static size_t openTotal();
};
