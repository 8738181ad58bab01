// A customer's own file system at its worst: "/stuck" is a regular file
// whose every read never answers (until the daemon is killed, which fails
// the read). Run: qvtest_stuckfs -f <mount point>.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

int stuckGetattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/stuck") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = 65536;
        return 0;
    }
    return -ENOENT;
}

int stuckOpen(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, "/stuck") != 0) return -ENOENT;
    // Every read reaches the daemon: nothing comes from the page cache.
    fi->direct_io = 1;
    return 0;
}

int stuckRead(const char*, char*, size_t, off_t, fuse_file_info*) {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    fuse_operations ops{};
    ops.getattr = stuckGetattr;
    ops.open = stuckOpen;
    ops.read = stuckRead;
    return fuse_main(argc, argv, &ops, nullptr);
}
