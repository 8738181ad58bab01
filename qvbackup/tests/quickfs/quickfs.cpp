// A customer's file system that answers at once, as a well-behaved one
// does: its root lists one file, "/inside", whose content comes at every
// read. Run: qvtest_quickfs -f [-o allow_other] <mount point>. With
// QUICKFS_ROOT_LOG in its environment, each request root makes of it is
// appended there ("<request> <path>").
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char kContent[] = "on her late mount\n";
constexpr off_t kSize = sizeof kContent - 1;

void noteRoot(const char* request, const char* path) {
    const char* log = getenv("QUICKFS_ROOT_LOG");
    if (!log || fuse_get_context()->uid != 0) return;
    if (FILE* out = fopen(log, "a")) {
        fprintf(out, "%s %s\n", request, path);
        fclose(out);
    }
}

int quickGetattr(const char* path, struct stat* st, fuse_file_info*) {
    noteRoot("getattr", path);
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/inside") != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = kSize;
    st->st_blocks = 1;
    return 0;
}

int quickOpen(const char* path, fuse_file_info*) {
    noteRoot("open", path);
    return std::strcmp(path, "/inside") == 0 ? 0 : -ENOENT;
}

int quickRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (offset >= kSize) return 0;
    const size_t n = std::min(size, size_t(kSize - offset));
    std::memcpy(buffer, kContent + offset, n);
    return int(n);
}

int quickList(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    noteRoot("readdir", path);
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "inside", nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    fuse_operations ops{};
    ops.getattr = quickGetattr;
    ops.open = quickOpen;
    ops.read = quickRead;
    ops.readdir = quickList;
    ops.opendir = [](const char* path, fuse_file_info*) {
        noteRoot("opendir", path);
        return 0;
    };
    return fuse_main(argc, argv, &ops, nullptr);
}
