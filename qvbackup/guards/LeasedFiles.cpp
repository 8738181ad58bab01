/*
 * Collects the device and inode of leased files from the kernel's lock table; the set is empty
 * where the table cannot be opened.
 */
#include "guards/LeasedFiles.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

std::set<std::pair<dev_t, ino_t>> LeasedFiles::held() {
    // "N: LEASE  ACTIVE  WRITE <pid> <maj>:<min>:<ino> 0 EOF"
    std::set<std::pair<dev_t, ino_t>> ids;
    std::ifstream locks("/proc/locks");
    std::string line;
    size_t seen = 0;
    while (std::getline(locks, line) && seen < maxLeases) {
        std::istringstream words(line);
        std::string number, kind, state, mode, pid, id;
        // A waiter's line has "->" as its second word and is passed over here.
        if (!(words >> number >> kind) || kind != "LEASE") continue;
        if (!(words >> state >> mode >> pid >> id)) continue;
        ++seen;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal, the inode decimal: fe:00:10970719 is major 254, minor 0.
        if (sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3)
            ids.insert({makedev(major, minor), ino_t(inode)});
    }
    return ids;
}
