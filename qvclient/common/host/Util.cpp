/*
 * Does the system-level work behind the shared helpers: directory trees, gzip unpacking, I/O
 * priority, random numbers and version comparison. The helpers do not depend on one another, and
 * the only state kept between calls is the random engine. Directory creation is the involved one:
 * it first settles by name which part of the path exists and whether that lies below the prefix,
 * then walks and creates purely through descriptors. Failed system calls on that path become
 * filesystem_error carrying the path, while the I/O priority helper logs and returns false.
 */
#include "common/host/Util.h"

#include "Util/UniqueFd.h"

#include "Util/Log.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace common::Util {

namespace {

// Callers pass errno as an argument, so it is read before building the exception can change it.
[[noreturn]] void throwSys(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// ENOTDIR counts as missing, so for "/srv/file/x" the search climbs to "/srv/file" and the later
// O_DIRECTORY open refuses it. A dangling link counts as existing because lstat() looks at the
// link itself.
bool existsNoFollow(const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throwSys("lstat", p, errno);
}

// write() may accept fewer bytes than offered, so the loop advances by what was taken until
// nothing is left.
void writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("Failed to write to destination fd: ") + strerror(errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Empty and blank parts are dropped, so "1..2" and " 1 . 2" both give {"1", "2"}.
std::vector<std::string> versionParts(const std::string& v) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = v.find('.', start);
        std::string part = trim(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!part.empty()) parts.push_back(std::move(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

void mkdirRec(const std::string& prefix, const std::string& target, int mode) {
    fs::path t(target);
    // A dangling link is not a directory: it goes on and fails below.
    struct stat st;
    if (stat(t.c_str(), &st) == 0) return;
    // lexically_normal() below would fold ".." by text alone, which differs from the real parent
    // when a component is a symbolic link, so such paths are refused first.
    for (const auto& c : t)
        if (c == "..") throw std::runtime_error("path contains ..");
    fs::path base = fs::canonical(prefix);

    fs::path cur = fs::absolute(t).lexically_normal();
    // A trailing slash leaves an empty last component; "/srv/a/" becomes "/srv/a" so that the loop
    // collects real names.
    if (!cur.has_filename() && cur != cur.root_path()) cur = cur.parent_path();
    std::vector<std::string> missing;  // innermost first
    // With only "/srv" present, "/srv/a/b" yields missing = {"b", "a"} and cur = "/srv".
    while (!existsNoFollow(cur)) {
        if (cur == cur.root_path() || !cur.has_filename()) throwSys("mkdirRec", t, ENOENT);
        missing.push_back(cur.filename());
        cur = cur.parent_path();
    }
    fs::path anchor = fs::canonical(cur);

    // The prefix must be a leading run of whole components of the anchor.
    auto a = anchor.begin();
    // Comparing components instead of text keeps "/srv/qvx" from passing for prefix "/srv/qv".
    // Afterwards a stands at the first component below the prefix, where the descriptor walk picks
    // up.
    for (auto p = base.begin(); p != base.end(); ++p, ++a)
        if (a == anchor.end() || *a != *p) throw std::runtime_error("Path not within prefix!");

    // From here on nothing is resolved by name: each step is relative to the
    // descriptor of the one before and refuses symbolic links, so a link
    // swapped in after the checks above cannot redirect the creation.
    UniqueFd dir(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) throwSys("open", base, errno);
    fs::path at = base;
    for (; a != anchor.end(); ++a) {
        at /= *a;
        // O_PATH is enough to serve as the base of the next openat() and needs no read permission
        // on the directory.
        UniqueFd next(openat(dir.get(), a->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) throwSys("open", at, errno);
        dir = std::move(next);
    }
    std::vector<UniqueFd> created;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        at /= *it;
        // Private until the final bits are set.
        bool made = mkdirat(dir.get(), it->c_str(), 0700) == 0;
        // EEXIST means the name appeared after the check above; it is used if the open below finds
        // a real directory, and its mode is left alone.
        if (!made && errno != EEXIST) throwSys("mkdir", at, errno);
        // fchmod() fails on an O_PATH descriptor, so a directory made here is opened for reading
        // instead.
        int flags = (made ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(openat(dir.get(), it->c_str(), flags));
        if (!next.valid()) throwSys("open", at, errno);
        if (made) {
            // dir gives up each descriptor as it moves down a level; this duplicate stays open for
            // the final fchmod().
            UniqueFd keep(fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
            if (!keep.valid()) throwSys("dup", at, errno);
            created.push_back(std::move(keep));
        }
        dir = std::move(next);
    }
    // Innermost first: the outermost new directory stays private until everything below it has its
    // final bits.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (fchmod(it->get(), static_cast<mode_t>(mode) & 07777) != 0) throwSys("chmod", t, errno);
}

void gunzipToFd(const void* data, size_t len, int fd, size_t maxOut) {
    z_stream zs{};
    // 31 is zlib's largest window (15) plus 16, which makes it accept the gzip wrapper only.
    if (inflateInit2(&zs, 31) != Z_OK) throw std::runtime_error("Can't decompress file");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};

    auto in = static_cast<const unsigned char*>(data);
    size_t left = len;
    unsigned char out[16384];
    size_t written = 0;
    for (;;) {
        if (zs.avail_in == 0 && left > 0) {
            // avail_in is an unsigned int, so input longer than UINT_MAX is fed in several pieces.
            size_t chunk = std::min<size_t>(left, UINT_MAX);
            zs.next_in = const_cast<unsigned char*>(in);
            zs.avail_in = static_cast<uInt>(chunk);
            in += chunk;
            left -= chunk;
        }
        zs.next_out = out;
        zs.avail_out = sizeof out;
        int r = inflate(&zs, Z_NO_FLUSH);
        if (r == Z_NEED_DICT || r == Z_STREAM_ERROR || r == Z_DATA_ERROR || r == Z_MEM_ERROR)
            throw std::runtime_error("Error while decompressing file (" + std::to_string(r) + ")");
        const size_t produced = sizeof out - zs.avail_out;
        // written never passes maxOut, so the subtraction cannot wrap. With maxOut 20000, a first
        // full buffer of 16384 leaves 3616; a second one of 5000 throws before it is written, but
        // the first is already in fd.
        if (produced > maxOut - written)
            throw std::runtime_error("Decompressed data exceeds " + std::to_string(maxOut) + " bytes");
        written += produced;
        writeAll(fd, out, produced);
        if (r == Z_STREAM_END) return;
        // All input used and no trailer seen: the stream was cut short.
        if (r == Z_BUF_ERROR || (zs.avail_out != 0 && zs.avail_in == 0 && left == 0))
            throw std::runtime_error("Error while decompressing file (" + std::to_string(Z_BUF_ERROR) + ")");
    }
}

bool setIoPriority(unsigned level) {
    constexpr int kWhoProcess = 1;
    constexpr int kClassBestEffort = 2;
    constexpr int kClassShift = 13;
    long r;
    if (level > 7) {
        r = -1;
        errno = EINVAL;
    } else {
        // The class sits above the level bits: level 4 gives (2 << 13) | 4 = 16388.
        r = syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(getpid()),
                    (kClassBestEffort << kClassShift) | static_cast<int>(level));
    }
    if (r != 0) {
        QV_LOG(Log::WARNING, Log::Category::Util, "Error while setting ioprio values: %s", strerror(errno));
        return false;
    }
    return true;
}

int fillRandomBytes(std::vector<unsigned char>& bytes) {
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
}

uint32_t randomEngine() {
    static std::mt19937 engine([] {
        std::random_device dev("default");
        return dev();
    }());
    // The engine's result type may be wider than 32 bits, but its values are not, so the cast
    // loses nothing.
    return static_cast<uint32_t>(engine());
}

void sortUnique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    // unique() only drops neighbours that are equal, so it depends on the sort before it.
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

int compareVersions(const std::string& a, const std::string& b) {
    std::vector<std::string> pa = versionParts(a), pb = versionParts(b);
    size_t n = std::max(pa.size(), pb.size());
    // Padding with "0" makes "2" equal to "2.0". Parts compare as numbers, so "1.10" is above
    // "1.9", and the first difference decides: later parts are then not parsed and cannot throw.
    pa.resize(n, "0");
    pb.resize(n, "0");
    for (size_t i = 0; i < n; ++i) {
        int x = std::stoi(pa[i]), y = std::stoi(pb[i]);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

}  // namespace common::Util
