/*
 * Lists a directory through its descriptor and judges from owner and mode bits whether others can
 * change it; a failed walk up counts as changeable.
 */
#include "guards/StagedEntries.h"

#include "Util/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

std::vector<std::string> entriesOf(int dirFd) {
    std::vector<std::string> names;
    // A new open has its own read position, so dirFd's offset stays put and closedir leaves dirFd
    // open.
    int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure looks the same to the caller as an empty directory.
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return names;
    }
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

bool othersWrite(const struct stat& st) {
    return st.st_uid != 0 || (st.st_mode & 022);
}

bool othersMove(const struct stat& st) {
    // Root's directory with mode 01777 gives false here but true in othersWrite.
    return st.st_uid != 0 || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX));
}

bool wayOthersChange(int dirFd) {
    struct stat root {};
    if (stat("/", &root) != 0) return true;
    UniqueFd cur(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
        struct stat st {};
        if (fstat(cur.get(), &st) != 0) return true;
        // Tested before going up, since ".." of / is / again.
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return false;
        UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt {};
        if (!up.valid() || fstat(up.get(), &upSt) != 0) return true;
        if (othersMove(upSt)) return true;
        cur = std::move(up);
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one device.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
