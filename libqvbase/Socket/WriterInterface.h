#pragma once

#include <sys/types.h>

#include <cstddef>

struct iovec;

// The side of a ChunkQueue that takes bytes out of it. Each call behaves like
// the POSIX call of the same name and returns the bytes taken (possibly fewer
// than offered), 0 when nothing can be taken now (retry on the next write
// readiness) or -1 after an error the writer has already reported and handled.
class WriterInterface {
public:
    virtual ~WriterInterface() = default;
    virtual ssize_t write(const void* data, size_t length) = 0;
    virtual ssize_t writev(const iovec* vectors, int count) = 0;
    virtual ssize_t sendfile(int fd, off_t offset, size_t count) = 0;
};
