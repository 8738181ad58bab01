#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class WriterInterface;

// The output buffer of the I/O layer: an ordered list of chunks that own a
// heap string or byte vector, borrow caller memory, or name a file streamed
// with sendfile. Payloads are not copied (except by the const string& forms).
//
// Filled on any thread and drained on the event-loop thread: every operation
// but size_noMutex() takes the queue's own (non-recursive) mutex.
class ChunkQueue {
public:
    enum Kind : int32_t { STRING = 0, VECTOR = 1, MEMORY = 2, FILE_RANGE = 3, NOTICE = 4 };

    struct Chunk {
        Kind kind;
        union {
            std::string* str;
            std::vector<uint8_t>* vec;
            const uint8_t* mem;
            int fd;
            std::function<void()>* notice;
        };
        size_t length;  // MEMORY and FILE_RANGE only
        size_t sent;

        size_t total() const;
        size_t remaining() const { return total() - sent; }
        // Deletes an owned container, closes the descriptor or makes the
        // notice's call.
        void release();
    };

    ChunkQueue() = default;
    ~ChunkQueue();
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;
    // The source is left empty. Like add(ChunkQueue&), never holds both
    // queues' mutexes at once.
    ChunkQueue(ChunkQueue&& other);
    ChunkQueue& operator=(ChunkQueue&& other);

    // Takes ownership of str. Returns its length.
    size_t add(std::string* str);
    // Queues a heap copy of str.
    size_t add(const std::string& str);
    // Takes ownership of vec. Returns its size.
    size_t add(std::vector<uint8_t>* vec);
    // Borrows data: it must stay valid and unchanged until sent or cleared.
    size_t add(const void* data, size_t length);
    // Takes ownership of fd and queues its first length bytes, sent from file
    // offset 0: the descriptor is rewound here, and nothing but the queue's
    // writer may read from it until the chunk is done.
    size_t add(int fd, size_t length);
    // Queues no bytes but a call made once the chunk leaves the queue: when
    // everything queued before it has been written, or when the queue is
    // cleared, compressed or destroyed with it unsent. Lets a producer tell
    // that its earlier output is gone before it makes more. The call runs on
    // whichever thread drops the chunk, possibly under the queue's mutex: it
    // must only note the fact (an atomic, say), never throw and never touch
    // the queue.
    void addNotice(std::function<void()> done);
    // Moves every chunk of other (with its progress) behind ours; other is left
    // empty. Returns the bytes still to send in other, measured before the
    // move. Takes other's mutex and then ours, one after the other.
    size_t add(ChunkQueue& other);

    void prepend(std::string* str);
    void prepend(const std::string& str);

    // Releases everything: owned buffers deleted, descriptors closed.
    void clear();
    // Releases every chunk but the notices, which stay, in their order and
    // not called, for whoever queues the same bytes from elsewhere.
    void dropBytes();
    // True when no chunk at all is held (exhausted chunks count as held).
    bool empty() const;
    // Bytes still to send, file ranges included.
    size_t size() const;
    // Appends the bytes still to send to out, leaving the queue as it was
    // (notices are not called). Throws std::runtime_error when a file range
    // cannot be read whole.
    void copyTo(std::string& out) const;
    // size() for callers that already hold the mutex.
    size_t size_noMutex() const;
    // Counters that follow size(): every change of the bytes still to send
    // is added to each, so that many queues' sum is known without walking
    // them. The bytes held now leave the old counters and join the new.
    typedef std::shared_ptr<std::atomic<size_t>> Tally;
    void tallyInto(Tally first, Tally second = nullptr);
    // False once any file range was queued, even a finished one.
    bool isCompressable() const;
    // Replaces the content by one gzip member of the unsent bytes. False (queue
    // unchanged, problem logged) with a file range queued or when zlib fails.
    // Meant for a queue only one thread uses at the time.
    bool compress();
    // One call of the writer: writev of up to 32 memory chunks, or sendfile of
    // at most 2048 bytes of a file range at the front. Drops what was written
    // and returns the writer's result; -1 with errno EAGAIN when there is
    // nothing to send.
    ssize_t send(WriterInterface& writer);

private:
    size_t addChunk(Chunk c, bool front = false);
    // Empties the queue under its mutex and returns the chunks; *pending gets
    // the bytes they still had to send.
    std::deque<Chunk> takeAll(size_t* pending);
    // Sets _bytes and moves the tallies with it; caller holds _mutex.
    void setBytes(size_t bytes);
    void dropExhaustedFront();

    std::deque<Chunk> _chunks;
    // Bytes still to send over all chunks: owned containers do not change
    // once queued, so the sum is kept instead of walking the chunks.
    size_t _bytes = 0;
    Tally _tallies[2];
    mutable std::mutex _mutex;
};
