/*
 * Finds translations directly in a mapped file, without building an index in memory. The
 * constructor reads the table positions from the header and checks them, and the lookups rely on
 * those checks. lookup() hashes the id, probes the hash table and yields a string number; entry()
 * turns that same number into the original or the translated text, depending on the table it is
 * given.
 */
#include "Util/I18nFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t magic = 0x950412de;
// The bytes of magic in reverse order, which is what a file of the other byte order shows when
// read natively.
constexpr uint32_t magicSwapped = 0xde120495;
// Seven 4-byte numbers; the last one read starts at 24 and ends at 28.
constexpr uint64_t headerSize = 28;

// Must give the same values as the hash the file's table was built with, or lookups miss. "ab"
// gives 97 * 16 + 98 = 1650. Bits that reach the top four are folded back into bits 4 to 7, so the
// result stays below 2^28.
uint32_t hashpjw(const char* s) {
    uint32_t h = 0;
    for (; *s; ++s) {
        h = (h << 4) + static_cast<unsigned char>(*s);
        uint32_t g = h & 0xf0000000u;
        if (g) h = (h & 0x0fffffffu) ^ (g >> 24);
    }
    return h;
}

}  // namespace

I18nFile::I18nFile(const std::string& path) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) throw std::runtime_error(std::string("open() failed: ") + strerror(errno));
    try {
        struct stat st;
        if (fstat(_fd, &st) != 0) throw std::runtime_error(std::string("fstat() failed: ") + strerror(errno));
        // mmap refuses an empty file, and anything shorter than the header
        // cannot be a catalogue.
        if (uint64_t(st.st_size) < headerSize)
            throw std::runtime_error("magic number not found (invalid translation file?)");
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, _fd, 0);
        if (map == MAP_FAILED) throw std::runtime_error(std::string("mmap() failed: ") + strerror(errno));
        _map = static_cast<const unsigned char*>(map);
        // get4() checks positions against _length, so this has to be set before the header is
        // read.
        _length = uint64_t(st.st_size);

        uint32_t m;
        // Read raw, because get4() needs _swapped, which is only known after this comparison.
        memcpy(&m, _map, 4);
        if (m == magicSwapped)
            _swapped = true;
        else if (m != magic)
            throw std::runtime_error("magic number not found (invalid translation file?)");

        _nStrings = get4(8);
        _origTab = get4(12);
        _transTab = get4(16);
        _hashSize = get4(20);
        _hashTab = get4(24);
        if (_hashSize == 0) throw std::runtime_error("no hash table found");
        // Probing steps by 1 + h % (size - 2), and every table must lie inside
        // the file; refuse anything else rather than read past the mapping.
        uint64_t tableBytes = uint64_t(_nStrings) * 8;
        // The sums are made in 64 bits so that large 32-bit positions cannot wrap round and pass.
        // A size of 2 would make the probe step divide by zero.
        if (_hashSize < 3 || uint64_t(_origTab) + tableBytes > _length ||
            uint64_t(_transTab) + tableBytes > _length ||
            uint64_t(_hashTab) + uint64_t(_hashSize) * 4 > _length)
            throw std::runtime_error("invalid translation file (truncated or damaged)");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the mapping and descriptor are
        // given back here.
        release();
        throw;
    }
}

I18nFile::~I18nFile() {
    release();
}

void I18nFile::release() {
    if (_map) munmap(const_cast<unsigned char*>(_map), _length);
    _map = nullptr;
    _length = 0;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

uint32_t I18nFile::get4(uint64_t pos) const {
    // Testing pos first keeps the subtraction from wrapping. In a file of 100 bytes position 96 is
    // readable and 97 gives 0.
    if (pos > _length || _length - pos < 4) return 0;
    uint32_t v;
    memcpy(&v, _map + pos, 4);
    return _swapped ? __builtin_bswap32(v) : v;
}

const char* I18nFile::entry(uint32_t tablePos, uint32_t i, uint32_t* len) const {
    // Each table entry is a length followed by a position: entry 3 has them at tablePos + 24 and
    // tablePos + 28.
    uint64_t at = uint64_t(tablePos) + uint64_t(i) * 8;
    uint32_t l = get4(at);
    uint64_t pos = get4(at + 4);
    // The string and its terminating NUL must be inside the file.
    if (pos + l >= _length || _map[pos + l] != '\0') return nullptr;
    *len = l;
    return reinterpret_cast<const char*>(_map + pos);
}

int64_t I18nFile::lookup(const char* id, const char* plural) const {
    const uint32_t h = hashpjw(id);
    const uint32_t first = h % _hashSize;
    // The step is at least 1. With hash 1650 and size 11, first is 0 and step is 4, so slots 0, 4,
    // 8 and 1 are tried in turn.
    const uint32_t step = 1 + h % (_hashSize - 2);
    uint32_t i = first;
    do {
        uint32_t k = get4(uint64_t(_hashTab) + uint64_t(i) * 4);
        // Slots hold the string number plus one, so 0 means empty and ends the search. A table
        // without empty slots ends it when the probe returns to first.
        if (k == 0) return -1;
        --k;
        uint32_t len;
        const char* orig = k < _nStrings ? entry(_origTab, k, &len) : nullptr;
        if (orig && strcmp(orig, id) == 0) {
            if (!plural) return k;
            // A plural original is stored as "file", NUL, "files": len is 10, singLen is 4 and the
            // plural starts at 5.
            size_t singLen = strlen(orig);
            if (singLen < len && strcmp(orig + singLen + 1, plural) == 0) return k;
        }
        i = uint32_t((uint64_t(i) + step) % _hashSize);
    } while (i != first);
    return -1;
}

const char* I18nFile::gettext(const char* id) const {
    int64_t k = lookup(id, nullptr);
    if (k < 0) return id;
    uint32_t len;
    const char* t = entry(_transTab, uint32_t(k), &len);
    return t ? t : id;
}

const char* I18nFile::ngettext(const char* singular, const char* plural, int count) const {
    const char* fallback = count == 1 ? singular : plural;
    int64_t k = lookup(singular, plural);
    if (k < 0) return fallback;
    uint32_t len;
    const char* t = entry(_transTab, uint32_t(k), &len);
    if (!t) return fallback;
    if (count == 1) return t;
    size_t firstLen = strlen(t);
    // Forms are separated by a NUL. For "Datei", NUL, "Dateien" len is 13 and firstLen is 5, so
    // the second form starts at 6; with a single form both lengths are equal and that form serves
    // every count.
    return len > firstLen ? t + firstLen + 1 : t;
}
