#include "client/reports/ProcessList.h"

#include "Util/Log.h"
#include "Util/Util.h"

#include <libproc2/pids.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// The items read per process, in this order; their positions index a record.
enum pids_item processItems[] = {PIDS_CMD,       PIDS_ID_TGID,   PIDS_CMDLINE,     PIDS_VM_SIZE,
                                 PIDS_VM_RSS,    PIDS_ID_EUSER,  PIDS_ID_EGROUP,   PIDS_ID_RUSER,
                                 PIDS_ID_RGROUP, PIDS_TICS_USER, PIDS_TICS_SYSTEM, PIDS_ID_RUID};
enum ProcessItemAt {
    AT_CMD,
    AT_TGID,
    AT_CMDLINE,
    AT_VM_SIZE,
    AT_VM_RSS,
    AT_EUSER,
    AT_EGROUP,
    AT_RUSER,
    AT_RGROUP,
    AT_UTIME,
    AT_STIME,
    AT_RUID,
};

// procps 4 converts command lines in static buffers and caches user and
// group names in unlocked tables.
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
            {"euser", orEmpty(PIDS_VAL(AT_EUSER, str, s, info))},
            {"egroup", orEmpty(PIDS_VAL(AT_EGROUP, str, s, info))},
            {"ruser", orEmpty(PIDS_VAL(AT_RUSER, str, s, info))},
            {"rgroup", orEmpty(PIDS_VAL(AT_RGROUP, str, s, info))},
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
