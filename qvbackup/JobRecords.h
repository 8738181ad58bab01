#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QvcpPacket;

// The worker's running jobs, kept on disk so that a worker that dies
// (kill -9, a crash) leaves enough for the next one: each job still gets
// its one final status, and what it was writing goes.
//
// One file per job id below the directory given to open() ("<id>.json",
// root's, 0600, replaced whole by a rename): the kinds of the jobs running
// under that id (two commands may share a task id) and the outputs they are
// writing (a tar archive and its file list), each with its owner and its
// inode, so that a later removal, made as that owner, takes only the very
// file the job made; and the uploads it is sending to a server, with what
// deleting them there takes. That includes the server's login password: the
// record is root's 0600 file in root's 0700 directory under /run (tmpfs),
// the place and the lifetime of the ssh key files the daemon writes there,
// and goes when the upload ends. Never log a record's text.
//
// Before open() (and in tests that never call it) nothing is written and
// the other members keep their lists in memory only.
//
// Loop thread (workerLoop) only, and never under a user switch: the
// records are root's. A member of the worker's one WorkerState;
// nothing destroys it before the process ends, and its destructor writes
// nothing: the files stay for the next worker unless the jobs ended.
class JobRecords {
public:
    struct Output {
        std::string dir;
        std::string name;
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint64_t dev = 0;
        uint64_t ino = 0;
    };

    // Makes dir (0700, root's) when missing; throws std::runtime_error
    // "Failed to open job records (<dir>): <reason>".
    void open(const std::string& dir);
    const std::string& dir() const { return _dir; }

    // A job of kind runs under id; remove() takes one such job off again.
    // Failures to write are logged at ERR, never thrown: a job runs on
    // without its record.
    void add(uint64_t id, const std::string& kind);
    void remove(uint64_t id, const std::string& kind);
    // The job of kind under id has ended, but its final status waits for the
    // agent's link: its kind stays on disk (a worker that dies now leaves it
    // for the next one to report) until statusesSent().
    void statusOwed(uint64_t id, const std::string& kind);
    // The owed statuses went out on the authenticated link: their kinds go.
    void statusesSent();
    // The final status of the job of kind under id, kept in its record while
    // it is not surely out, so that the next worker sends how the job really
    // ended. Only for a recorded kind; one too large for a record keeps only
    // the kind (the next worker then reports the job as ended unexpectedly).
    void keepStatus(uint64_t id, const std::string& kind, const json& status);
    static constexpr size_t maxKeptStatus = 16 * 1024;
    size_t owedStatuses() const { return _owed.size(); }
    // Final statuses on their way to the panel, kept in memory from their
    // send until the agent says its link to the panel took them: a status
    // the agent refuses (its link holds no more while the panel is away) is
    // recorded on disk again, as owed, and sent again (resendRefused()), so
    // that a job that finished during an outage still reports how it ended.
    // held: the status waits in this worker's own link for the agent's
    // "auth_ok".
    void statusSent(const QvcpPacket& packet, bool held);
    // "backup.relayed": the agent's link took it; it is forgotten (and its
    // owed record goes). Unknown statuses are ignored.
    void statusRelayed(uint32_t id, const std::string& cmd);
    // "backup.refused": false for a status this worker does not keep.
    bool statusRefused(uint32_t id, const std::string& cmd);
    // The link to the agent was lost: what went out on it unconfirmed is
    // sent again after the next "auth_ok"; what was held there goes out
    // right behind it anyway.
    void agentLinkLost();
    // The agent answered "auth_ok": the held statuses went out on its link.
    void agentLinkAuthenticated();
    // Sends each refused (or lost) status with send; those it takes (true)
    // wait for the agent's answer again. Returns how many were sent.
    size_t resendRefused(const std::function<bool(const QvcpPacket&)>& send);
    size_t refusedStatuses() const;
    size_t unconfirmedStatuses() const { return _unconfirmed.size(); }
    // Statuses kept for the agent's answer at most: an agent that never
    // answers cannot make the worker keep every status for ever. Refused
    // ones are always kept.
    static constexpr size_t maxUnconfirmed = 1024;

    // The open file fd, dir/name, owned by (uid, gid), is being written for
    // id; outputDone() when it is complete or removed by its writer.
    void addOutput(uint64_t id, const std::string& dir, const std::string& name, uint32_t uid, uint32_t gid,
                   int fd);
    void outputDone(uint64_t id, const std::string& dir, const std::string& name);
    // Removes, as their owners, the outputs still listed for id that are
    // still the files the job made; they are no longer listed afterwards.
    void removeOutputs(uint64_t id);
    // An upload for id that the next worker deletes from its server when
    // this worker dies first: upload is the transport's own description
    // (also the key for uploadDone()), given back to recover() whole.
    void addUpload(uint64_t id, const json& upload);
    void uploadDone(uint64_t id, const json& upload);
    // The open staging directory fd, dir/name, of a restore under id;
    // stagingDone() once it is removed.
    void addStaging(uint64_t id, const std::string& dir, const std::string& name, int fd);
    void stagingDone(uint64_t id, const std::string& dir, const std::string& name);

    // At a worker's start, after open(): for each job recorded by an earlier
    // worker, its outputs are removed as above, its staging directories as
    // removeStaging(dir, name, dev, ino) (the restore's guard) does,
    // endJob(id, kind) runs, then
    // removeUpload(id, upload) for each of its uploads, and its file goes
    // (a removal that fails later leaves no record behind: an unreachable
    // server cannot keep one forever), but for the kinds whose final status
    // endJob could not send on the authenticated link (it returned false):
    // those stay recorded as owed (statusOwed()). A kind whose final status
    // was kept (keepStatus()) goes to sendKept(id, kind, status) instead of
    // endJob, when given. Files that cannot be read are logged and removed.
    void recover(
        const std::function<bool(uint64_t id, const std::string& kind)>& endJob,
        const std::function<void(uint64_t id, const json& upload)>& removeUpload = {},
        const std::function<bool(const std::string& dir, const std::string& name, uint64_t dev,
                                 uint64_t ino)>& removeStaging = {},
        const std::function<bool(uint64_t id, const std::string& kind, const json& status)>& sendKept = {});

    // Removes dir/name as (uid, gid) when it is still the inode (dev, ino);
    // true when it was removed or was no longer there.
    static bool removeOutput(const Output& output);

private:
    struct Staging {
        std::string dir;
        std::string name;
        uint64_t dev = 0;
        uint64_t ino = 0;
    };
    struct Entry {
        std::list<std::string> kinds;
        std::list<Output> outputs;
        std::list<json> uploads;
        std::list<Staging> stagings;
        // kind -> its final status, while not surely out.
        std::map<std::string, json> statuses;
    };
    void write(uint64_t id);

    struct Unconfirmed {
        uint32_t id = 0;
        std::string cmd;
        std::vector<uint8_t> data;
        bool held = false;
        bool refused = false;
        // Recorded on disk as owed since its first refusal.
        bool recorded = false;
    };
    std::list<Unconfirmed>::iterator findUnconfirmed(uint32_t id, const std::string& cmd);
    void confirmDropped(std::list<Unconfirmed>::iterator it);

    std::string _dir;
    std::map<uint64_t, Entry> _entries;
    std::list<std::pair<uint64_t, std::string>> _owed;
    // Oldest first.
    std::list<Unconfirmed> _unconfirmed;
};
