/*
 * Holds outgoing data as an ordered list of chunks and writes it out piece by piece. The add calls
 * append, send() writes from the front, remembers how far a partly written chunk got and releases
 * finished ones, and compress() swaps the content for one deflated chunk. One mutex guards the
 * chunks and the count of unsent bytes, which setBytes() mirrors into up to two outside counters.
 * Taking a chunk off the list frees nothing by itself: release() must be called on exactly one
 * copy, because copies share the same pointer.
 */
#include "Socket/ChunkQueue.h"

#include "Socket/WriterInterface.h"
#include "Util/Log.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// Bounds the array on send()'s stack; further chunks wait for the next call.
constexpr int MAX_VECTORS = 32;
// The most one send() takes from a file: 5000 bytes need at least three calls, of 2048, 2048 and
// 904.
constexpr size_t MAX_SENDFILE = 2048;

void warn(const char* msg) {
    QV_LOG(Log::WARNING, Log::Category::Socket, msg);
}

}  // namespace

// The full size, including what was already sent. A notice counts 0 because addNotice() sets its
// length so.
size_t ChunkQueue::Chunk::total() const {
    switch (kind) {
        case STRING:
            return str->size();
        case VECTOR:
            return vec->size();
        default:
            return length;
    }
}

// Frees what the chunk owns; MEMORY is borrowed and left alone. Pointers and descriptor are reset,
// so a repeated call on the same chunk does nothing.
void ChunkQueue::Chunk::release() {
    switch (kind) {
        case STRING:
            delete str;
            str = nullptr;
            break;
        case VECTOR:
            delete vec;
            vec = nullptr;
            break;
        case FILE_RANGE:
            if (fd >= 0) ::close(fd);
            fd = -1;
            break;
        case NOTICE:
            if (notice) {
                // The pointer is cleared before the call, so the notice runs at most once, and the
                // function object is freed even if it throws.
                const std::unique_ptr<std::function<void()>> done(std::exchange(notice, nullptr));
                if (*done) (*done)();
            }
            break;
        case MEMORY:
            break;
    }
}

ChunkQueue::~ChunkQueue() {
    clear();
}

// No path ever holds two queues' mutexes at once: chunks leave the source
// under its lock and join the target under the target's, so two threads
// moving chunks between the same queues in opposite directions cannot
// deadlock.
std::deque<ChunkQueue::Chunk> ChunkQueue::takeAll(size_t* pending) {
    std::deque<Chunk> taken;
    std::lock_guard<std::mutex> lock(_mutex);
    taken.swap(_chunks);
    if (pending) *pending = _bytes;
    setBytes(0);
    return taken;
}

// The caller holds _mutex. The counters receive the difference, not the value, so they can sum
// several queues: going from 500 to 200 subtracts 300. Comparing first keeps the unsigned
// difference from wrapping.
void ChunkQueue::setBytes(size_t bytes) {
    for (const Tally& tally : _tallies) {
        if (!tally) continue;
        if (bytes >= _bytes)
            tally->fetch_add(bytes - _bytes, std::memory_order_relaxed);
        else
            tally->fetch_sub(_bytes - bytes, std::memory_order_relaxed);
    }
    _bytes = bytes;
}

void ChunkQueue::tallyInto(Tally first, Tally second) {
    std::lock_guard<std::mutex> lock(_mutex);
    const size_t bytes = _bytes;
    // Setting 0 takes this queue's bytes off the old counters, and the call below adds them to the
    // new ones. With 300 bytes pending, the old lose 300 and the new gain 300.
    setBytes(0);
    _tallies[0] = std::move(first);
    _tallies[1] = std::move(second);
    setBytes(bytes);
}

ChunkQueue::ChunkQueue(ChunkQueue&& other) {
    // Nobody else can see a queue under construction: only the source's lock.
    // It has no tallies yet.
    _chunks = other.takeAll(&_bytes);
}

// Each queue keeps its own counters; only chunks and bytes move. The old chunks are released after
// the unlock, so a notice among them may use this queue.
ChunkQueue& ChunkQueue::operator=(ChunkQueue&& other) {
    if (this == &other) return *this;
    size_t bytes = 0;
    std::deque<Chunk> incoming = other.takeAll(&bytes);
    {
        std::lock_guard<std::mutex> dst(_mutex);
        incoming.swap(_chunks);
        setBytes(bytes);
    }
    // What this queue held before.
    for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) it->release();
    return *this;
}

size_t ChunkQueue::addChunk(Chunk c, bool front) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (front)
        _chunks.push_front(c);
    else
        _chunks.push_back(c);
    setBytes(_bytes + c.total());
    // Still under the lock: total() reads through the pointer now shared with the queued copy,
    // which a concurrent send() could otherwise have deleted.
    return c.total();
}

// Takes ownership of str, which release() deletes.
size_t ChunkQueue::add(std::string* str) {
    Chunk c{};
    c.kind = STRING;
    c.str = str;
    return addChunk(c);
}

size_t ChunkQueue::add(const std::string& str) {
    return add(new std::string(str));
}

size_t ChunkQueue::add(std::vector<uint8_t>* vec) {
    Chunk c{};
    c.kind = VECTOR;
    c.vec = vec;
    return addChunk(c);
}

// Nothing is copied or freed: data must stay valid until the chunk has been sent or dropped.
size_t ChunkQueue::add(const void* data, size_t length) {
    Chunk c{};
    c.kind = MEMORY;
    c.mem = static_cast<const uint8_t*>(data);
    c.length = length;
    return addChunk(c);
}

// The queue takes over fd and closes it on release.
size_t ChunkQueue::add(int fd, size_t length) {
    // The plain socket streams from the descriptor's own position.
    ::lseek(fd, 0, SEEK_SET);
    Chunk c{};
    c.kind = FILE_RANGE;
    c.fd = fd;
    c.length = length;
    return addChunk(c);
}

// Returns the number of unsent bytes moved. In between, the chunks are in neither queue, so a
// reader may briefly see both without them.
size_t ChunkQueue::add(ChunkQueue& other) {
    if (&other == this) return 0;
    size_t pending = 0;
    std::deque<Chunk> moved = other.takeAll(&pending);
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& c : moved) _chunks.push_back(c);
    setBytes(_bytes + pending);
    return pending;
}

// Adds a callback that runs once everything queued ahead of it has gone. On an empty queue it
// waits for the next send(); clear() runs it too.
void ChunkQueue::addNotice(std::function<void()> done) {
    Chunk c{};
    c.kind = NOTICE;
    c.notice = new std::function<void()>(std::move(done));
    c.length = 0;
    addChunk(c);
}

// For use before sending starts: if the front chunk is partly written, str would land between its
// two halves.
void ChunkQueue::prepend(std::string* str) {
    Chunk c{};
    c.kind = STRING;
    c.str = str;
    addChunk(c, true);
}

void ChunkQueue::prepend(const std::string& str) {
    prepend(new std::string(str));
}

void ChunkQueue::clear() {
    std::deque<Chunk> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_chunks);
        setBytes(0);
    }
    // Outside the lock, since releasing a notice runs foreign code that may call this queue.
    for (auto it = old.rbegin(); it != old.rend(); ++it) it->release();
}

void ChunkQueue::dropBytes() {
    std::deque<Chunk> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_chunks);
        for (Chunk& c : old) {
            if (c.kind != NOTICE) continue;
            // Notices stay queued in their order. Clearing the pointer in the old copy keeps the
            // release below from running them early.
            _chunks.push_back(c);
            c.notice = nullptr;
        }
        setBytes(0);
    }
    for (auto it = old.rbegin(); it != old.rend(); ++it) it->release();
}

bool ChunkQueue::empty() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _chunks.empty();
}

// Appends the unsent bytes and leaves the queue as it is.
void ChunkQueue::copyTo(std::string& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    out.reserve(out.size() + _bytes);
    for (const Chunk& c : _chunks) {
        switch (c.kind) {
            case STRING:
                out.append(*c.str, c.sent, std::string::npos);
                break;
            case VECTOR:
                out.append(reinterpret_cast<const char*>(c.vec->data()) + c.sent, c.vec->size() - c.sent);
                break;
            case MEMORY:
                out.append(reinterpret_cast<const char*>(c.mem) + c.sent, c.length - c.sent);
                break;
            case FILE_RANGE: {
                size_t at = c.sent;
                while (at < c.length) {
                    char buffer[1 << 14];
                    // pread() takes an explicit offset and does not move the descriptor's own
                    // position.
                    const ssize_t n =
                        ::pread(c.fd, buffer, std::min(sizeof buffer, c.length - at), off_t(at));
                    // A file shorter than its queued length ends here as well, with n at 0; out
                    // keeps what was appended so far.
                    if (n <= 0) throw std::runtime_error("A queued file range could not be read");
                    out.append(buffer, size_t(n));
                    at += size_t(n);
                }
                break;
            }
            case NOTICE:
                break;
        }
    }
}

size_t ChunkQueue::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return size_noMutex();
}

// The caller holds _mutex; size() would lock it a second time.
size_t ChunkQueue::size_noMutex() const {
    return _bytes;
}

bool ChunkQueue::isCompressable() const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& c : _chunks)
        if (c.kind == FILE_RANGE) return false;
    return true;
}

// The caller holds _mutex, so a notice released here must not call back into this queue. The byte
// count needs no change, as nothing was left to send.
void ChunkQueue::dropExhaustedFront() {
    // A finished chunk at the front (a zero-length one, say) must not stall
    // everything behind it.
    while (!_chunks.empty() && _chunks.front().remaining() == 0) {
        _chunks.front().release();
        _chunks.pop_front();
    }
}

ssize_t ChunkQueue::send(WriterInterface& writer) {
    std::lock_guard<std::mutex> lock(_mutex);
    dropExhaustedFront();
    if (_chunks.empty()) {
        // An empty queue answers like a writer that cannot take more for now.
        errno = EAGAIN;
        return -1;
    }

    iovec vec[MAX_VECTORS];
    int count = 0;
    for (auto& c : _chunks) {
        if (c.remaining() == 0) continue;
        // A file range cannot join the vector. The data ahead of it goes out first, and the range
        // has its turn once it is at the front.
        if (c.kind == FILE_RANGE) break;
        const uint8_t* base = c.kind == STRING   ? reinterpret_cast<const uint8_t*>(c.str->data())
                              : c.kind == VECTOR ? c.vec->data()
                                                 : c.mem;
        vec[count].iov_base = const_cast<uint8_t*>(base + c.sent);
        vec[count].iov_len = c.remaining();
        if (++count == MAX_VECTORS) break;
    }

    ssize_t res;
    if (count > 0) {
        res = writer.writev(vec, count);
    } else if (_chunks.front().kind == FILE_RANGE) {
        Chunk& f = _chunks.front();
        size_t n = f.remaining() < MAX_SENDFILE ? f.remaining() : MAX_SENDFILE;
        res = writer.sendfile(f.fd, static_cast<off_t>(f.sent), n);
    } else {
        errno = EAGAIN;
        return -1;
    }

    // A failed write consumes nothing. With chunks of 100 and 50 bytes and 120 written, the first
    // is released, the second gets sent = 20, and the byte count falls by 120.
    size_t left = res > 0 ? static_cast<size_t>(res) : 0;
    while (left > 0 && !_chunks.empty()) {
        Chunk& c = _chunks.front();
        size_t rem = c.remaining();
        if (left < rem) {
            c.sent += left;
            setBytes(_bytes - left);
            break;
        }
        c.release();
        _chunks.pop_front();
        setBytes(_bytes - rem);
        left -= rem;
    }
    // A notice right behind what was just written is due now, not at the
    // next write, which may never come.
    dropExhaustedFront();
    return res;
}

// Replaces the unsent content with a 10-byte header, a raw deflate stream and an 8-byte trailer.
// On false the chunks are untouched and can still go out uncompressed.
bool ChunkQueue::compress() {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        warn("Error while initializing zlib structure");
        return false;
    }

    std::unique_lock<std::mutex> lock(_mutex);
    size_t n = size_noMutex();
    // Sized up front so the output never has to grow: 1000 bytes give 1130, of which 18 are kept
    // for header and trailer and 1112 are left to deflate.
    auto out = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(double(n) * 1.1 + 12 + 10 + 8), 0);
    static const uint8_t header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    std::memcpy(out->data(), header, sizeof header);
    zs.next_out = out->data() + 10;
    zs.avail_out = static_cast<uInt>(out->size() - 18);

    // Every failure between here and the end of the stream must pass through this, or zlib's state
    // leaks.
    auto giveUp = [&](const char* msg) {
        if (msg) warn(msg);
        deflateEnd(&zs);
        return false;
    };

    uLong crc = crc32(0L, Z_NULL, 0);
    for (auto& c : _chunks) {
        if (c.kind == FILE_RANGE) return giveUp(nullptr);
        size_t rem = c.remaining();
        if (rem == 0) continue;
        const uint8_t* base = c.kind == STRING   ? reinterpret_cast<const uint8_t*>(c.str->data())
                              : c.kind == VECTOR ? c.vec->data()
                                                 : c.mem;
        base += c.sent;
        while (rem > 0) {
            // zlib counts input in uInt, so a larger chunk is fed in steps of at most 1 GiB.
            uInt step = rem > (1u << 30) ? (1u << 30) : static_cast<uInt>(rem);
            crc = crc32(crc, base, step);
            zs.next_in = const_cast<Bytef*>(base);
            zs.avail_in = step;
            if (deflate(&zs, Z_NO_FLUSH) != Z_OK) return giveUp("Error while compressing output");
            base += step;
            rem -= step;
        }
    }
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return giveUp("Error while flushing compression buffers");

    size_t produced = zs.total_out;
    uint8_t* trailer = out->data() + 10 + produced;
    // Checksum and input length follow as four bytes each, lowest byte first; the length is kept
    // modulo 2^32.
    uint32_t total = static_cast<uint32_t>(zs.total_in);
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<uint8_t>(crc >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    out->resize(10 + produced + 8);
    if (deflateEnd(&zs) != Z_OK) {
        warn("Error while finishing compression");
        return false;
    }
    // clear() and add() lock the mutex themselves, so it has to be free by then.
    lock.unlock();

    clear();
    add(out.release());
    return true;
}
