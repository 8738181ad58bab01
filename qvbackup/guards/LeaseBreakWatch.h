#pragma once

#include "guards/ToolWatch.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Root's tool (restic) opens a customer's file without O_NONBLOCK: a lease
// she takes on it once the tool has started (the ones there at the start are
// left out beforehand, LeasedFiles) holds that open for the kernel's
// lease-break time, 45 s by default, per file. While the tool runs, the watch
// looks four times a second at the kernel's lock table for a lease that is
// breaking because the tool waits for it, and ends that lease as the kernel
// itself would at the end of the break: through a duplicate of the holder's
// descriptor (pidfd_getfd; a lease belongs to its open file, so exactly that
// lease goes), F_SETLEASE F_UNLCK. The tool's open then goes on, and stores
// the file as it is on disk. Never a file of root's, nor a lease of a root
// process. Where the kernel refuses root the holder's descriptor (yama's
// ptrace_scope 3, no CAP_SYS_PTRACE), the watch says so once and ends: such
// leases hold the tool as before. Where the taker has passed its descriptor
// on and gone (the table still names the taker), the lease is ended through
// whichever process holds it now, found once per lease among at most
// maxHolders processes (never root's).
//
// Each lease it ends may have held the tool for up to a tick: that is
// charged to the file's owner, against her share of the job's time. Once her
// leases have spent it, the watch ends no more of hers, and the stall watch
// meets the tool held in her file and charges her for it (her entries left
// out on the next run): she cannot make the job wait a tick per file for as
// many files as she can make.
//
// Bounds per tick: at most maxBytesPerTick of the lock table (the rest on the
// next ticks: a table that customers' locks make huge is read in turns, not
// at once), maxLeases leases, maxFdsPerHolder descriptors of each holder.
//
// Threads and ownership: as ToolWatch. The owner (the channel, on the
// worker's loop thread) makes the watch before the tool starts, start()s it
// once the tool runs, and stop()s it when the tool has ended; it destroys it
// there at any time. The looking runs on a thread of its own that the watch
// never waits for (a tick may touch a customer's process): it shares only
// ToolWatch's State with the watch, which goes with the last of the two; once
// stopped (or destroyed), the thread ends at its next look at the flag and
// acts on no lease any more.
class LeaseBreakWatch {
public:
    static constexpr size_t maxLeases = 1000;
    static constexpr size_t maxBytesPerTick = 256 * 1024;
    static constexpr size_t maxFdsPerHolder = 65536;
    static constexpr size_t maxHolders = 65536;

    // The files named in stop()'s lines, and what those take together (the
    // job's status is one packet); the rest counted in one more line.
    // Tests only lower maxNamed (set it while no watch runs).
    static inline size_t maxNamed = 1000;
    static constexpr size_t maxNamedBytes = 256 * 1024;

    // What ending a lease is charged to the file's owner.
    static constexpr std::chrono::milliseconds costPerLease{250};

    // baseFd: the backup's base directory, duplicated (names are given
    // relative to it); share: each owner's share of the job's time
    // (StallWatch::shareOf). Throws std::runtime_error when it cannot be.
    // Any thread; as root.
    LeaseBreakWatch(int baseFd, unsigned long jobId,
                    std::chrono::milliseconds share = std::chrono::milliseconds::max());
    // Stops the thread (without waiting for it).
    ~LeaseBreakWatch();
    LeaseBreakWatch(const LeaseBreakWatch&) = delete;
    LeaseBreakWatch& operator=(const LeaseBreakWatch&) = delete;

    // Watches for breaks the tool with this pid waits on; the tool must not
    // have been reaped yet. Once; a failure to start is logged and leaves the
    // tool as it was without the watch. Owner's thread.
    void start(pid_t toolPid);
    // Stops watching; the files whose lease it ended, a line each
    // ("<path relative to the base> (held by another process: stored as it
    // was on disk)"), then "... N more files (...)" for those past the
    // bounds. Owner's thread.
    std::vector<std::string> stop();

    // Tests only: runs at the end of the constructor (root's tool has not
    // started yet, and the leases there are already looked at).
    static inline void (*_made)() = nullptr;
    // Tests only: how often a watch has read the lock table to its end.
    static inline std::atomic<unsigned> _tableReads{0};

private:
    ToolWatch watch;
    std::chrono::milliseconds share;
};
