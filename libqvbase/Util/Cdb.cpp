/*
 * Looks keys up in a constant database file that is mapped read-only. find() holds the lock while
 * it re-opens the file if it has changed, then lets findNext() walk the hash table and match()
 * compare keys, with file offsets checked against the mapping's length. The result is a view into
 * the mapping, not a copy, so replaced mappings are kept until the destructor. getOverride() is a
 * separate path that find() does not consult: the caller has to ask it for a file standing in for
 * an entry.
 */
#include "Util/Cdb.h"

#include "Util/Log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Room for 256 entries of 8 bytes. findNext() picks one by the hash's low byte, so the last ends
// exactly at 2048.
constexpr uint64_t headerSize = 2048;

uint32_t unpack(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t cdbHash(const char* key, uint32_t len) {
    uint32_t h = 5381;
    for (uint32_t i = 0; i < len; ++i) h = (h * 33) ^ uint32_t(static_cast<unsigned char>(key[i]));
    return h;
}

// Keys name files below the override directory: nothing may climb out of
// it or reach a dot file.
bool overrideKeyAllowed(const std::string& key) {
    if (key.empty() || key[0] == '/' || key[0] == '.') return false;
    // A path component that starts with a dot is refused: "a/.b/c" fails, while "a.b/c" passes.
    if (key.find("/../") != std::string::npos || key.find("/.") != std::string::npos) return false;
    if (key.size() >= 3 && key.compare(key.size() - 3, 3, "/..") == 0) return false;
    if (key.compare(0, 3, "../") == 0 || key == "..") return false;
    return true;
}

}  // namespace

Cdb::Cdb(std::string path) : _path(std::move(path)) {
    open();
    std::string dir = _path + ".d";
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "Enabling override directory: " + dir);
        _override = true;
    }
}

Cdb::~Cdb() {
    if (_map) munmap(const_cast<unsigned char*>(_map), _length);
    if (_fd >= 0) ::close(_fd);
    for (const auto& [map, length] : _retired) munmap(const_cast<unsigned char*>(map), length);
}

void Cdb::close() {
    // Kept mapped because views returned by find() may still point into it. Each re-opening thus
    // holds on to the old file's address space until destruction.
    if (_map) _retired.emplace_back(_map, _length);
    _map = nullptr;
    _length = 0;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

void Cdb::open() {
    // Closing first means that a failure below leaves _fd at -1, which makes the next find() try
    // again.
    close();
    int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Can't open " + _path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("fstat(" + _path + ") failed: " + strerror(err));
    }
    if (uint64_t(st.st_size) < headerSize) {
        ::close(fd);
        throw std::runtime_error("CDB file " + _path + " too small (" + std::to_string(st.st_size) +
                                 " bytes, minimum 2048)");
    }
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("mmap(" + _path + ") failed: " + strerror(err));
    }
    _fd = fd;
    _map = static_cast<const unsigned char*>(map);
    _length = uint64_t(st.st_size);
    // Taken from the open descriptor, so these values describe the mapped file even if the path
    // has been replaced meanwhile.
    _mtime = st.st_mtime;
    _dev = st.st_dev;
    _ino = st.st_ino;
}

bool Cdb::read(void* dst, uint64_t len, uint64_t pos) const {
    // Compares by subtraction because pos + len could overflow, and the first test keeps the
    // subtraction from wrapping. With 100 bytes, 4 at position 98 fail since 4 > 2.
    if (pos > _length || len > _length - pos) return false;
    memcpy(dst, _map + pos, len);
    return true;
}

int Cdb::match(const char* key, uint32_t len, uint64_t pos) const {
    unsigned char buf[32];
    while (len > 0) {
        uint32_t n = len < sizeof buf ? len : uint32_t(sizeof buf);
        if (!read(buf, n, pos)) return -1;
        if (memcmp(buf, key, n) != 0) return 0;
        pos += n;
        key += n;
        len -= n;
    }
    return 1;
}

int Cdb::findNext(key_t* k) const {
    unsigned char buf[8];
    // loop counts the slots visited: 0 starts a search, and a later call with the same k goes on
    // after the previous match.
    if (k->loop == 0) {
        uint32_t h = cdbHash(k->key, k->klen);
        if (!read(buf, 8, uint64_t(h & 255) * 8)) return -1;
        k->hslots = unpack(buf + 4);
        if (k->hslots == 0) return 0;
        k->hpos = unpack(buf);
        k->hash = h;
        uint64_t end = uint64_t(k->hpos) + uint64_t(k->hslots) * 8;
        if (end > _length || end > UINT32_MAX) return -1;
        // The hash's low byte chose the table and the rest picks the first slot: "a" hashes to
        // 177604, so it uses entry 196 and, with 4 slots, starts at 693 % 4 = 1.
        k->kpos = uint32_t(k->hpos + uint64_t((h >> 8) % k->hslots) * 8);
    }
    const uint64_t tableEnd = uint64_t(k->hpos) + uint64_t(k->hslots) * 8;
    while (k->loop < k->hslots) {
        if (!read(buf, 8, k->kpos)) return -1;
        uint32_t pos = unpack(buf + 4);
        // Offset 0 lies in the header, where no record can be, so it marks an empty slot and ends
        // the search.
        if (pos == 0) return 0;
        uint32_t slotHash = unpack(buf);
        // Advances before comparing, so a resumed call starts past this slot. The step wraps: in a
        // table of 4 slots at 3000, 3024 is followed by 3000.
        ++k->loop;
        uint64_t next = uint64_t(k->kpos) + 8;
        k->kpos = next >= tableEnd ? k->hpos : uint32_t(next);
        if (slotHash != k->hash) continue;
        if (!read(buf, 8, pos)) return -1;
        if (unpack(buf) != k->klen) continue;
        int m = match(k->key, k->klen, uint64_t(pos) + 8);
        if (m < 0) return -1;
        if (m == 1) {
            uint64_t dpos = uint64_t(pos) + 8 + k->klen;
            uint32_t dlen = unpack(buf + 4);
            // The value must lie inside the mapping before anyone reads it.
            if (dpos > _length || dlen > _length - dpos) return -1;
            k->dpos = uint32_t(dpos);
            k->dlen = dlen;
            return 1;
        }
    }
    return 0;
}

// The view stays valid until this object is destroyed. A missing key gives a view with null data,
// whereas an entry with an empty value gives size 0 and non-null data. Throws when the file can't
// be opened or checked, or when an offset leads outside it.
std::string_view Cdb::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(_mtx);
    if (_fd < 0) {
        open();  // an earlier re-opening failed; try again
    } else {
        // Build tools replace the file by renaming a new one over it, which the
        // open descriptor never shows, so the path is checked; only when the
        // path is gone does the open file itself count.
        struct stat st;
        bool replaced = false;
        if (stat(_path.c_str(), &st) == 0) {
            replaced = st.st_dev != _dev || st.st_ino != _ino;
        } else if (fstat(_fd, &st) != 0) {
            throw std::runtime_error("fstat(" + _path + ") failed: " + strerror(errno));
        }
        if (replaced || st.st_mtime != _mtime || uint64_t(st.st_size) != _length) {
            QV_LOG(Log::WARNING, Log::Category::Default, "CDB file '%s' has changed - re-opening...",
                   _path.c_str());
            open();
        }
    }
    if (key.size() > UINT32_MAX) return {};
    key_t k;
    k.key = key.data();
    k.klen = uint32_t(key.size());
    int rc = findNext(&k);
    if (rc < 0) throw std::runtime_error("CDB error while searching for key " + key);
    if (rc == 0) return {};
    return std::string_view(reinterpret_cast<const char*>(_map) + k.dpos, k.dlen);
}

// Returns a stream that is not open when there is no usable override, so callers must test it
// before reading.
std::ifstream Cdb::getOverride(const std::string& key) const {
    std::ifstream in;
    if (!_override || !overrideKeyAllowed(key)) return in;
    // A directory would open as an empty stream and a FIFO would block: only
    // a regular file stands in for the entry. The override directory is the
    // administrator's, so nobody swaps the name between the two steps.
    const std::string path = _path + ".d/" + key;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return in;
    in.open(path, std::ios::in | std::ios::binary);
    return in;
}
