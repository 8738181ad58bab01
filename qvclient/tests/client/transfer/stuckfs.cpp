// A customer's own file system at its worst: "/stuck" is a regular file
// whose every read never answers (until the daemon is killed, which fails
// the read). Run: qvtest_stuckfs -f <mount point>. With --slow first, the
// file system lists "/slow" instead, a file whose reads each answer one
// byte after 20 ms: always progress, never done. With --swap first, it
// lists "/swap", a regular file until something opens it: that open turns
// it into a FIFO and fails with ESTALE, so the kernel looks the name up
// again and the opener waits in the FIFO's open (a file swapped for a FIFO
// between the opener's look and its open, at the very moment). With
// --hold-stat <marker> first, "/stuck" answers looks at its status until it
// has been opened; from then on each look waits for good, the marker file
// created as it starts waiting (mount with -o attr_timeout=0, so that every
// fstat asks). With --hold-look <marker>, every look at "/stuck" waits so,
// from the first (a lookup of its name included). Its root lists its file.
// With --deaf first, nothing is ever answered, not even a look at its root
// or a listing of it; it may then be mounted on a file as well.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

bool slow = false;
bool swap = false;
// --swap: the file is a FIFO since its first open.
std::atomic<bool> swapped{false};
const char* holdMarker = nullptr;
std::atomic<bool> opened{false};
bool holdFromStart = false;
bool deaf = false;

void never() {
    for (;;) pause();
}

const char* fileName() {
    return swap ? "/swap" : slow ? "/slow" : "/stuck";
}

int stuckGetattr(const char* path, struct stat* st, fuse_file_info*) {
    if (deaf) never();
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, fileName()) == 0 && swapped) {
        st->st_mode = S_IFIFO | 0644;
        st->st_nlink = 1;
        return 0;
    }
    if (std::strcmp(path, fileName()) == 0) {
        if (holdMarker && (opened || holdFromStart)) {
            const int marker = ::open(holdMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (marker >= 0) ::close(marker);
            for (;;) pause();
        }
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = 65536;
        // Its blocks all there: no holes to leave it out for.
        st->st_blocks = 65536 / 512;
        return 0;
    }
    return -ENOENT;
}

int stuckOpen(const char* path, fuse_file_info* fi) {
    if (deaf) never();
    if (std::strcmp(path, fileName()) != 0) return -ENOENT;
    if (swap) {
        swapped = true;
        return -ESTALE;
    }
    // Every read reaches the daemon: nothing comes from the page cache.
    fi->direct_io = 1;
    opened = true;
    return 0;
}

int stuckRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (!slow) {
        for (;;) pause();
    }
    if (size == 0 || offset >= 65536) return 0;
    const timespec wait{0, 20 * 1000 * 1000};
    nanosleep(&wait, nullptr);
    buffer[0] = 'x';
    return 1;
}

int listRoot(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
             fuse_readdir_flags) {
    if (deaf) never();
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, fileName() + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && (std::strcmp(argv[1], "--hold-stat") == 0 || std::strcmp(argv[1], "--hold-look") == 0)) {
        holdFromStart = std::strcmp(argv[1], "--hold-look") == 0;
        holdMarker = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--slow") == 0 || std::strcmp(argv[1], "--swap") == 0)) {
        slow = std::strcmp(argv[1], "--slow") == 0;
        swap = !slow;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc > 1 && std::strcmp(argv[1], "--deaf") == 0) {
        deaf = true;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    fuse_operations ops{};
    ops.getattr = stuckGetattr;
    ops.open = stuckOpen;
    ops.read = stuckRead;
    ops.readdir = listRoot;
    ops.opendir = [](const char*, fuse_file_info*) {
        if (deaf) never();
        return 0;
    };
    return fuse_main(argc, argv, &ops, nullptr);
}
