#include "guards/LeasedFiles.h"

#include "Util/StringUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

namespace {

std::string withoutSlash(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

}  // namespace

std::vector<std::string> LeasedFiles::below(const std::string& base, const std::list<std::string>& paths) {
    // "N: LEASE  ACTIVE  WRITE <pid> <maj>:<min>:<ino> 0 EOF"
    std::map<pid_t, std::set<std::pair<dev_t, ino_t>>> held;
    std::ifstream locks("/proc/locks");
    std::string line;
    size_t seen = 0;
    while (std::getline(locks, line) && seen < maxLeases) {
        std::istringstream words(line);
        std::string number, kind, state, mode, pid, id;
        if (!(words >> number >> kind) || kind != "LEASE") continue;
        if (!(words >> state >> mode >> pid >> id)) continue;
        ++seen;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        try {
            held[pid_t(std::stol(pid))].insert({makedev(major, minor), ino_t(inode)});
        } catch (const std::exception&) {
        }
    }
    const std::string top = withoutSlash(base);
    std::vector<std::string> wanted;
    for (const std::string& p : paths) {
        const std::string rel = withoutSlash(p);
        wanted.push_back(rel.empty() || rel == "." ? top : (top == "/" ? "" : top) + "/" + rel);
    }
    std::set<std::string> found;
    for (const auto& [pid, ids] : held) {
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds) continue;
        while (struct dirent* entry = readdir(fds.get())) {
            const std::string fd = fdDir + "/" + entry->d_name;
            struct stat st {};
            if (entry->d_name[0] == '.' || stat(fd.c_str(), &st) != 0 ||
                !ids.contains({st.st_dev, st.st_ino}))
                continue;
            char target[4096];
            ssize_t n = readlink(fd.c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            const std::string path(target, size_t(n));
            // The holder's name for it must still name it here (another
            // mount namespace, a rename since): else it is not excluded.
            struct stat here {};
            if (!path.starts_with('/') || lstat(path.c_str(), &here) != 0 || here.st_dev != st.st_dev ||
                here.st_ino != st.st_ino)
                continue;
            for (const std::string& w : wanted) {
                if (path == top || !StringUtil::pathWithin(path, w) || !StringUtil::pathWithin(path, top))
                    continue;
                found.insert(top == "/" ? path.substr(1) : path.substr(top.size() + 1));
                break;
            }
        }
    }
    return {found.begin(), found.end()};
}

PreStartCheck LeasedFiles::preStartCheck(std::string base, std::list<std::string> paths) {
    return [base = std::move(base), paths = std::move(paths)](PreStartResult& found) {
        // restic opens a file without O_NONBLOCK: another process's lease on
        // it would hold the run for the kernel's lease-break time, per file.
        for (std::string& rel : below(base, paths))
            found.leftOut.push_back({std::move(rel), "held by another process: not stored"});
    };
}
