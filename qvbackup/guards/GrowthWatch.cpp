/*
 * Watches a tool's open files for holes and cuts its reads short once an owner has too many.
 * start() gives ToolWatch a factory for a Looker, whose look() walks the tool's descriptors, adds
 * up holes per owner and calls end() on a file that puts its owner over the budget. end() moves
 * the offset through a copied descriptor and leaves a line in the shared State under its mutex,
 * and stop() hands back what the watch gathered. A look() that returns false ends the watching.
 */
#include "guards/GrowthWatch.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

// Named: the unity build puts the other watches' files beside this one.
namespace growthwatch {

using State = ToolWatch::State;
using FileId = std::pair<dev_t, ino_t>;

constexpr auto tick = std::chrono::milliseconds(100);

uint64_t holesOf(const struct stat& st) {
    const uint64_t allocated = uint64_t(st.st_blocks) * 512;
    // st_blocks counts 512-byte units: a size of 1048576 with 8 blocks gives 1048576 - 4096 =
    // 1044480 bytes of holes. A file with more allocated than its size gives 0 rather than
    // wrapping around.
    return st.st_size > 0 && uint64_t(st.st_size) > allocated ? uint64_t(st.st_size) - allocated : 0;
}

// Puts the shared offset where no file of this file system can reach.
bool endRead(int fd) {
    // lseek refuses an offset past the file system's limit, so the tries go down from 2^63-1 to
    // 2^62-1 and on until one is taken.
    for (off_t at = LLONG_MAX; at > 0; at >>= 1)
        if (lseek(fd, at, SEEK_SET) == at) return true;
    return false;
}

class Looker : public ToolWatch::Looker {
public:
    Looker(State& state, std::optional<uint32_t> toolsUid, struct timespec lookedAt)
        : state(state), toolsUid(toolsUid), lookedAt(lookedAt) {}

    // One look at the tool's descriptors; false where the watch must end.
    bool look() override {
        const std::string fdDir = "/proc/" + std::to_string(state.tool) + "/fd";
        const FileUtil::Listing fds = FileUtil::listDirectory(fdDir);
        if (!fds) return false;
        size_t looked = 0;
        while (struct dirent* entry = readdir(fds.get())) {
            if (entry->d_name[0] == '.') continue;
            if (++looked > GrowthWatch::maxFds) break;
            struct stat st {};
            // stat follows the link to the open file itself, so a renamed or deleted file is still
            // measured. It fails where the tool has closed the descriptor since the listing.
            if (stat((fdDir + "/" + entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_uid == 0 || (toolsUid && st.st_uid == *toolsUid)) continue;
            const FileId id{st.st_dev, st.st_ino};
            if (ended.contains(id)) {
                // Held open still: she may have grown it again.
                endAgain(atoi(entry->d_name), id);
                continue;
            }
            const uint64_t holes = holesOf(st);
            if (holes == 0) continue;
            // Her holes in the files the tool has held, each at its most.
            uint64_t& owner = owners[st.st_uid];
            uint64_t counted = owner;
            auto known = files.find(id);
            if (known != files.end()) {
                if (holes > known->second) {
                    // Only the rise over the file's highest count is added: 300 MiB, then 500 MiB,
                    // adds 200. A file that shrinks takes nothing off its owner's total.
                    owner += holes - known->second;
                    known->second = holes;
                }
                counted = owner;
            } else if (files.size() < GrowthWatch::maxFiles) {
                files.emplace(id, holes);
                counted = owner += holes;
            } else {
                // With the table full, the file is judged on top of its owner's total but not
                // added to it.
                counted = owner + holes;
            }
            // The total is the owner's, not the file's: with a budget of 1024 MiB, files of 700
            // and 400 MiB make 1100, so the second is ended now and the first at the next look, if
            // still open.
            if (counted <= GrowthWatch::holeBudget) continue;
            if (!end(atoi(entry->d_name), id)) return false;
        }
        return true;
    }

private:
    // Ends the tool's read of its descriptor number; false where the kernel
    // refuses root the descriptor.
    bool end(int number, const FileId& id) {
        UniqueFd copy(int(syscall(SYS_pidfd_getfd, state.toolPidfd.get(), number, 0)));
        if (!copy.valid()) {
            // Other errors, such as a descriptor closed meanwhile, concern this file alone, and
            // the watch goes on.
            if (errno != EPERM && errno != EACCES && errno != ENOSYS) return true;
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] The kernel refuses root the tool's descriptor (%s): a file grown sparse "
                         "during this backup is read whole",
                         state.jobId, strerror(errno));
            return false;
        }
        struct stat st {};
        // The tool may have reused the number for another file since look() read it, and that
        // file's offset must not move.
        if (fstat(copy.get(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) return true;
        const std::string name = ToolWatch::nameOf(state, copy.get(), st);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Flag, offset and line are handled under one hold of the mutex, so nobody holding it
            // sees a moved offset without its line.
            if (state.stopped) return true;
            if (!endRead(copy.get())) return true;
            std::string line = name + (grewSince(st) ? " (sparse: grew while stored: stored in part)"
                                                     : " (sparse files beyond the account's share: "
                                                       "stored in part)");
            // Her files decide how many and how long (the job's status is
            // one packet): named to a bound, the rest counted in one last
            // line.
            full = full || named == GrowthWatch::maxNamed ||
                   namedBytes + line.size() + 1 > GrowthWatch::maxNamedBytes;
            if (!full) {
                ++named;
                namedBytes += line.size() + 1;
                state.lines.push_back(std::move(line));
            } else {
                // The last line is then the previous count, replaced by the new one.
                if (more > 0) state.lines.pop_back();
                state.lines.push_back("... " + std::to_string(++more) +
                                      " more files (sparse: stored in part)");
            }
        }
        // Reached only once the offset has moved; a file given up on earlier is tried again at the
        // next look.
        ended.insert(id);
        QV_LOG_NOPOS(
            Log::WARNING, Log::Category::Default,
            "[%lu] %s holds %llu bytes of holes beyond its owner's share: the tool's read of it ended",
            state.jobId, name.c_str(), (unsigned long long)holesOf(st));
        return true;
    }

    // Adds no second line. It also catches another open of the same file, which has an offset of
    // its own.
    void endAgain(int number, const FileId& id) {
        UniqueFd copy(int(syscall(SYS_pidfd_getfd, state.toolPidfd.get(), number, 0)));
        struct stat st {};
        if (!copy.valid() || fstat(copy.get(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second)
            return;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.stopped) endRead(copy.get());
    }

    // Changed since the walk looked (her truncate or write sets the change
    // time, which she cannot set back).
    bool grewSince(const struct stat& st) const {
        // A zero time, the constructor's default, means no walk to compare with: every file counts
        // as grown.
        if (lookedAt.tv_sec == 0 && lookedAt.tv_nsec == 0) return true;
        return st.st_ctim.tv_sec > lookedAt.tv_sec ||
               (st.st_ctim.tv_sec == lookedAt.tv_sec && st.st_ctim.tv_nsec >= lookedAt.tv_nsec);
    }

    State& state;
    const std::optional<uint32_t> toolsUid;
    const struct timespec lookedAt;
    // Highest holes seen per file; each rise here goes into owners in the same step.
    std::map<FileId, uint64_t> files;
    std::map<uid_t, uint64_t> owners;
    std::set<FileId> ended;
    size_t named = 0;
    size_t namedBytes = 0;
    bool full = false;
    size_t more = 0;
};

}  // namespace growthwatch

GrowthWatch::GrowthWatch(int baseFd, std::optional<uint32_t> toolsUid, unsigned long jobId,
                         struct timespec lookedAt)
    : watch(baseFd, jobId), toolsUid(toolsUid), lookedAt(lookedAt) {
    if (_made) _made();
}

GrowthWatch::~GrowthWatch() = default;

void GrowthWatch::start(pid_t toolPid) {
    // The captures are copies, not this, as the thread may outlive the GrowthWatch.
    watch.start(toolPid, growthwatch::tick, "sparse files",
                [toolsUid = toolsUid,
                 lookedAt = lookedAt](ToolWatch::State& state) -> std::unique_ptr<ToolWatch::Looker> {
                    return std::make_unique<growthwatch::Looker>(state, toolsUid, lookedAt);
                });
}

std::vector<std::string> GrowthWatch::stop() {
    return watch.stop();
}
