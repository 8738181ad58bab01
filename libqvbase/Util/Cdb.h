#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

// Read-only constant database (cdb) over a private memory mapping of the
// whole file. Single entries may be replaced by plain files in an override
// directory named after the file plus ".d".
class Cdb {
public:
    // State of one search; a new search starts with loop == 0.
    struct key_t {
        const char* key = nullptr;
        uint32_t klen = 0;
        uint32_t loop = 0;  // slots probed so far
        uint32_t hash = 0;
        uint32_t kpos = 0;    // next slot to probe
        uint32_t hpos = 0;    // the key's hash table
        uint32_t hslots = 0;  // and its number of slots
        uint32_t dpos = 0;    // value of the hit
        uint32_t dlen = 0;
    };

    // Opens the file; throws as open() does.
    explicit Cdb(std::string path);
    ~Cdb();
    Cdb(const Cdb&) = delete;
    Cdb& operator=(const Cdb&) = delete;

    // (Re-)opens, checks and maps the file. Throws "Can't open <path>: ...",
    // "fstat(<path>) failed: ...", "CDB file <path> too small (...)" or
    // "mmap(<path>) failed: ...". Not locked: only find() calls it later.
    void open();

    // The value of key as a view into the mapping: data() is null when the
    // key is absent, non-null (possibly with size 0) when present. Re-opens
    // the file first when its size or modification time changed or another
    // file was put in its place. A re-opening keeps the old mapping, so a
    // view stays readable, also while another thread re-opens, until
    // CdbCache::clearCache or the object's destruction.
    // Throws the open() errors and "CDB error while searching for key <key>"
    // for a damaged file. Any thread.
    std::string_view find(const std::string& key);

    // Modification time recorded at the last opening. Any thread.
    time_t mtime() const { return _mtime; }

    // A stream on <path>.d/<key> when the override directory existed at
    // construction, the key stays inside it without naming a dot file and
    // names a regular file (or a link to one); otherwise a stream that is not
    // open. Any thread.
    std::ifstream getOverride(const std::string& key) const;

    // One step of the search: 1 found (dpos/dlen set), 0 not found, -1 a
    // read outside the mapping. Not locked: call it only while no other
    // thread can run find() on this object, since a re-opening replaces the
    // mapping it reads.
    int findNext(key_t* k) const;

    // Destruction: by the owner (CdbCache::clearCache or the creator) once no
    // other thread can call find() and no view handed out is read any more.

private:
    // Closes the descriptor and retires the mapping (see _retired).
    void close();
    bool read(void* dst, uint64_t len, uint64_t pos) const;
    int match(const char* key, uint32_t len, uint64_t pos) const;

    std::mutex _mtx;  // serialises find() and its re-opening
    int _fd = -1;
    const unsigned char* _map = nullptr;
    uint64_t _length = 0;
    time_t _mtime = 0;
    dev_t _dev = 0;  // identity of the mapped file, to notice a replacement
    ino_t _ino = 0;
    std::string _path;
    bool _override = false;
    // Mappings replaced by a re-opening: views into them may still be read by
    // the threads that got them, so they are unmapped only with the object.
    // A file changes seldom (a rebuild of static content), so this stays small.
    std::vector<std::pair<const unsigned char*, uint64_t>> _retired;
};
