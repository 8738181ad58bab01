#include "client/reports/ProcessList.h"

#include "Util/Log.h"
#include "Util/Util.h"

#include <libproc2/pids.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace {

// The items read per process, in this order; their positions index a record.
// Names are looked up here, not through procps's name cache, which lives as
// long as the process and would keep a deleted account's name for its uid.
enum pids_item processItems[] = {PIDS_CMD,     PIDS_ID_TGID,   PIDS_CMDLINE,    PIDS_VM_SIZE,
                                 PIDS_VM_RSS,  PIDS_ID_EUID,   PIDS_ID_EGID,    PIDS_ID_RUID,
                                 PIDS_ID_RGID, PIDS_TICS_USER, PIDS_TICS_SYSTEM};
enum ProcessItemAt {
    AT_CMD,
    AT_TGID,
    AT_CMDLINE,
    AT_VM_SIZE,
    AT_VM_RSS,
    AT_EUID,
    AT_EGID,
    AT_RUID,
    AT_RGID,
    AT_UTIME,
    AT_STIME,
};

// Account names of one reading; an id without a name is written as its
// number, as ps writes it.
class IdNames {
public:
    const std::string& user(uint32_t uid) { return lookup(_users, uid, &Util::getpwuid); }
    const std::string& group(uint32_t gid) { return lookup(_groups, gid, &Util::getgrgid); }

private:
    static const std::string& lookup(std::map<uint32_t, std::string>& known, uint32_t id,
                                     std::string (*find)(uint32_t)) {
        auto found = known.find(id);
        if (found != known.end()) return found->second;
        std::string name;
        try {
            name = find(id);
        } catch (const std::exception&) {
            name = std::to_string(id);
        }
        return known.emplace(id, std::move(name)).first->second;
    }

    std::map<uint32_t, std::string> _users;
    std::map<uint32_t, std::string> _groups;
};

// procps 4 converts command lines in process-wide buffers.
std::mutex processTableMutex;

struct PidsInfoRelease {
    void operator()(struct pids_info* info) const { procps_pids_unref(&info); }
};

const char* orEmpty(const char* text) {
    return text ? text : "";
}

json readProcessTable(std::optional<uint32_t> ruid) {
    json list = json::array();
    std::lock_guard<std::mutex> lock(processTableMutex);
    struct pids_info* info = nullptr;
    if (procps_pids_new(&info, processItems, int(sizeof processItems / sizeof processItems[0])) < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to read /proc dir");
        return list;
    }
    std::unique_ptr<struct pids_info, PidsInfoRelease> owner(info);
    IdNames names;
    errno = 0;
    bool first = true;
    while (struct pids_stack* s = procps_pids_get(info, PIDS_FETCH_TASKS_ONLY)) {
        first = false;
        if (ruid && PIDS_VAL(AT_RUID, u_int, s, info) != *ruid) continue;
        list.push_back({
            {"cmd", orEmpty(PIDS_VAL(AT_CMD, str, s, info))},
            {"pid", int64_t(PIDS_VAL(AT_TGID, s_int, s, info))},
            {"cmdline", orEmpty(PIDS_VAL(AT_CMDLINE, str, s, info))},
            {"virtKb", uint64_t(PIDS_VAL(AT_VM_SIZE, ul_int, s, info))},
            {"resKb", uint64_t(PIDS_VAL(AT_VM_RSS, ul_int, s, info))},
            {"euser", names.user(PIDS_VAL(AT_EUID, u_int, s, info))},
            {"egroup", names.group(PIDS_VAL(AT_EGID, u_int, s, info))},
            {"ruser", names.user(PIDS_VAL(AT_RUID, u_int, s, info))},
            {"rgroup", names.group(PIDS_VAL(AT_RGID, u_int, s, info))},
            {"utime", uint64_t(PIDS_VAL(AT_UTIME, ull_int, s, info))},
            {"stime", uint64_t(PIDS_VAL(AT_STIME, ull_int, s, info))},
        });
    }
    // The first call opens the directory: nothing at all with an error set
    // means it could not.
    if (first && errno != 0) QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to read /proc dir");
    return list;
}

}  // namespace

json ProcessList::getAll() {
    return readProcessTable(std::nullopt);
}

json ProcessList::getByUid(uint32_t uid) {
    return readProcessTable(uid);
}

json ProcessList::getByUser(const std::string& name) {
    return getByUid(Util::getpwnam(name).first);
}
